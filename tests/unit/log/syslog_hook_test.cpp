/*
 * Checks that log entries reach a Unix datagram socket in syslog form, first through the hook
 * alone and then through a logger from HookLoggerFactory. FakeSyslog binds a socket at a temporary
 * path that hookService is told to use, so a fired entry waits in the socket's queue until Receive
 * reads it. If nothing is bound at the path, creating the hook or the logger must already fail.
 */
#include "log/syslog_hook.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "log/hook_service.h"
#include "log/log_factory.h"
#include "log/log_format.h"
#include "log_test_support.h"

namespace brev {
namespace {

using logtest::In;
using logtest::LocalTime;
using logtest::RecordedOutputs;
using logtest::TempDir;
using testing::ScopedConfig;

// A datagram socket standing in for the system logger.
class FakeSyslog {
 public:
  explicit FakeSyslog(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array, so a longer path is cut; the zeroed last byte keeps it
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~FakeSyslog() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Takes one datagram without waiting. A local datagram is queued when the sender's call returns,
  // so an empty result means that nothing was sent; more than 4096 bytes would be cut.
  std::string Receive() {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SyslogHookTest, SendsTerminalTextWithSeverityTagAndPid) {
  TempDir dir;
  FakeSyslog syslog(In(dir, "log"));
  ASSERT_TRUE(syslog.bound());
  auto hook = hookService(In(dir, "log")).NewSyslogHook();
  ASSERT_TRUE(hook) << hook.error().message();

  struct Case {
    LogLevel level;
    int priority;
  };
  // A syslog priority is facility times 8 plus severity, so these values mean facility 0. Panic
  // and Fatal share 2, and Debug and Trace share 7.
  const Case cases[] = {{LogLevel::Panic, 2},   {LogLevel::Fatal, 2}, {LogLevel::Error, 3},
                        {LogLevel::Warning, 4}, {LogLevel::Info, 6},  {LogLevel::Debug, 7},
                        {LogLevel::Trace, 7}};
  auto when = LocalTime(2024, 3, 5, 7, 8, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    LogEntry entry{when, c.level, "k3s is ready"};
    ASSERT_TRUE((*hook)->Fire(entry));
    // The day is padded with a space to two columns, hence the double space in "Mar  5".
    EXPECT_EQ(syslog.Receive(),
              fmt::format("<{}>Mar  5 07:08:09 {}[{}]: {}", c.priority,
                          program_invocation_short_name, ::getpid(), FormatTerminalLine(entry)));
  }
  EXPECT_EQ((*hook)->Levels(), LevelsUpTo(LogLevel::Trace));
}

TEST(SyslogHookTest, UnreachableSystemLogIsAConnectionError) {
  TempDir dir;
  auto hook = hookService(In(dir, "nothing-here")).NewSyslogHook();
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error().message(),
            "dial unix " + (In(dir, "nothing-here")) + ": No such file or directory");
}

TEST(SyslogHookTest, LoggerIsNotBuiltWithoutTheSystemLog) {
  ScopedConfig config;
  TempDir dir;
  // The factory takes no socket path, so the service it uses is replaced for the length of this
  // scope.
  ScopedService<HookService, hookService> hooks(
      std::make_unique<hookService>(In(dir, "nothing-here")));
  Config().Log.Path = "";
  Config().Log.Syslog = true;
  RecordedOutputs outputs;
  auto logger = HookLoggerFactory(outputs.Outputs()).Build();
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().message(),
            "dial unix " + (In(dir, "nothing-here")) + ": No such file or directory");
}

TEST(SyslogHookTest, LoggerSendsEveryLevelToTheSystemLog) {
  ScopedConfig config;
  TempDir dir;
  FakeSyslog syslog(In(dir, "log"));
  ASSERT_TRUE(syslog.bound());
  ScopedService<HookService, hookService> hooks(std::make_unique<hookService>(In(dir, "log")));
  Config().Log.Path = "";
  Config().Log.Syslog = true;
  Config().Setting.Silent = true;
  RecordedOutputs outputs;
  auto logger = HookLoggerFactory(outputs.Outputs()).Build();
  ASSERT_TRUE(logger) << logger.error().message();
  (*logger)->Debug("detail");
  // The time is the fixed clock of RecordedOutputs, and 7 is the priority of Debug. Silent keeps
  // the line off the terminal output but not out of the system log.
  EXPECT_NE(syslog.Receive().find("<7>Mar  5 07:08:09 "), std::string::npos);
  EXPECT_EQ(outputs.out, "");
}

}  // namespace
}  // namespace brev
