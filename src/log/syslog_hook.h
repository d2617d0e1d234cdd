#pragma once

#include <memory>
#include <string>

#include "log/log_hook.h"

namespace brev {

// The local system log's socket.
inline constexpr const char* kSyslogSocket = "/dev/log";

// The local system log: every entry, written as its terminal text in a
// syslog message "<priority>Mmm dd hh:mm:ss tag[pid]: text" with facility
// 0 and the severity of the entry's level (critical for panic and fatal,
// error, warning, informational for info, debug for debug and trace).
class SyslogHook : public LogHook {
 public:
  // Connects to the Unix socket at `socketPath` (datagram, else stream).
  // An unreachable system log is an error here, not at the first entry.
  static Result<std::unique_ptr<SyslogHook>> Dial(std::string socketPath, std::string tag);
  ~SyslogHook() override;
  SyslogHook(const SyslogHook&) = delete;
  SyslogHook& operator=(const SyslogHook&) = delete;

  std::vector<LogLevel> Levels() const override { return LevelsUpTo(LogLevel::Trace); }
  // Sends one message; after a failed send it reconnects once and retries.
  Result<void> Fire(const LogEntry& entry) override;

 private:
  SyslogHook(std::string socketPath, std::string tag)
      : path_(std::move(socketPath)), tag_(std::move(tag)) {}
  Result<void> connect();
  Result<void> send(const std::string& message);

  std::string path_;
  std::string tag_;
  int fd_ = -1;
};

}  // namespace brev
