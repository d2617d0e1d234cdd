/*
 * Passes each log entry through a list of hooks under one mutex, stopping at the first hook that
 * fails. LogOutputs supplies the clock and the terminal writers, and Process connects them to the
 * real ones.
 */
#include "log/hook_logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace brev {
namespace {

// The writer keeps the stream and name as bare pointers, so both must outlive it. Flushing each
// text makes it visible at once and lets a failed write surface here.
LogWriter streamWriter(std::FILE* stream, const char* name) {
  return [stream, name](std::string_view text) -> Result<void> {
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
        std::fflush(stream) != 0) {
      return Fail(SystemError("write", name, errno));
    }
    return {};
  };
}

}  // namespace

LogOutputs LogOutputs::Process() {
  return LogOutputs{
      [] { return std::chrono::system_clock::now(); },
      streamWriter(stdout, "/dev/stdout"),
      streamWriter(stderr, "/dev/stderr"),
  };
}

hookLogger::hookLogger(std::vector<std::unique_ptr<LogHook>> hooks, std::FILE* logFile,
                       LogOutputs outputs)
    : hooks_(std::move(hooks)), logFile_(logFile), outputs_(std::move(outputs)) {}

void hookLogger::Log(LogLevel level, std::string_view message) {
  // The mutex is not recursive, so a hook must not log through this same logger from Fire.
  std::lock_guard lock(mutex_);
  // The time is taken once, under the lock, so all hooks see the same timestamp for an entry.
  LogEntry entry{outputs_.Now(), level, std::string(message)};
  for (auto& hook : hooks_) {
    auto levels = hook->Levels();
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) continue;
    if (auto fired = hook->Fire(entry); !fired) {
      // Nowhere better to report it; the operator still sees why a line
      // is missing.
      (void)outputs_.Stderr(fmt::format("Failed to fire hook: {}\n", fired.error().message()));
      return;
    }
  }
}

}  // namespace brev
