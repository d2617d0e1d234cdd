#include "log/syslog_hook.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "log/log_format.h"

namespace brev {
namespace {

// Severities of RFC 5424; the facility is 0, so they are the priority.
int severity(LogLevel level) {
  switch (level) {
    case LogLevel::Panic:
    case LogLevel::Fatal: return 2;
    case LogLevel::Error: return 3;
    case LogLevel::Warning: return 4;
    case LogLevel::Info: return 6;
    case LogLevel::Debug:
    case LogLevel::Trace: return 7;
  }
  return 6;
}

// The traditional local syslog time stamp, "Jan  2 15:04:05".
std::string syslogTimestamp(std::chrono::system_clock::time_point time) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}", kMonths[local.tm_mon], local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

// Returns a connected socket of `type`, or -1 with errno set.
int connectUnix(const std::string& path, int type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<SyslogHook>> SyslogHook::Dial(std::string socketPath, std::string tag) {
  std::unique_ptr<SyslogHook> hook(new SyslogHook(std::move(socketPath), std::move(tag)));
  BREV_CHECK(hook->connect());
  return hook;
}

SyslogHook::~SyslogHook() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> SyslogHook::connect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = connectUnix(path_, SOCK_DGRAM);
  // Some system loggers listen on a stream socket instead.
  if (fd_ < 0 && errno == EPROTOTYPE) fd_ = connectUnix(path_, SOCK_STREAM);
  if (fd_ < 0) return Fail(SystemError("dial unix", path_, errno));
  return {};
}

Result<void> SyslogHook::send(const std::string& message) {
  // MSG_NOSIGNAL: a system logger that went away must not end the tool.
  ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
  if (n < 0 || static_cast<std::size_t>(n) != message.size()) {
    return Fail(SystemError("write", path_, n < 0 ? errno : EIO));
  }
  return {};
}

Result<void> SyslogHook::Fire(const LogEntry& entry) {
  std::string text = FormatTerminalLine(entry);
  std::string message = fmt::format("<{}>{} {}[{}]: {}", severity(entry.Level),
                                    syslogTimestamp(entry.Time), tag_, ::getpid(), text);
  if (message.back() != '\n') message += '\n';
  if (fd_ >= 0 && send(message)) return {};
  // The system logger may have restarted: reconnect once.
  BREV_CHECK(connect());
  return send(message);
}

}  // namespace brev
