#pragma once

#include "log/log_hook.h"

namespace brev {

// The operator's terminal: entries of level info and above, in the
// terminal line format, written to `out`.
class TerminalHook : public LogHook {
 public:
  explicit TerminalHook(LogWriter out) : out_(std::move(out)) {}
  std::vector<LogLevel> Levels() const override { return LevelsUpTo(LogLevel::Info); }
  Result<void> Fire(const LogEntry& entry) override;

 private:
  LogWriter out_;
};

}  // namespace brev
