#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "log/log_hook.h"
#include "log/logger.h"

namespace brev {

// Where the logger takes its time from and writes its terminal lines and
// its own complaints. Process() is the real clock, stdout and stderr.
struct LogOutputs {
  std::function<std::chrono::system_clock::time_point()> Now;
  LogWriter Stdout;
  LogWriter Stderr;

  static LogOutputs Process();
};

// The Logger of the product: each entry goes, in order, to every hook that
// accepts its level. When a hook fails, "Failed to fire hook: <error>" goes
// to Stderr and the later hooks do not see the entry. Entries from several
// threads never interleave.
class hookLogger : public Logger {
 public:
  // `logFile` is the open log file handed out by GetLogFileHandler (owned
  // by one of the hooks), or nullptr.
  hookLogger(std::vector<std::unique_ptr<LogHook>> hooks, std::FILE* logFile, LogOutputs outputs);

  void Log(LogLevel level, std::string_view message) override;
  std::FILE* GetLogFileHandler() override { return logFile_; }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<LogHook>> hooks_;
  std::FILE* logFile_;
  LogOutputs outputs_;
};

}  // namespace brev
