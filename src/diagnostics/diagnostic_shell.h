#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "log/logger.h"

namespace brev {

// While it exists, holds back every line logged through the process-wide
// logger (which it stands in for); Release() or its end puts the logger
// back and hands the held lines to it in order.
class HeldLogLines : public Logger {
 public:
  HeldLogLines();
  ~HeldLogLines() override;
  HeldLogLines(const HeldLogLines&) = delete;
  HeldLogLines& operator=(const HeldLogLines&) = delete;

  void Log(LogLevel level, std::string_view message) override;
  std::FILE* GetLogFileHandler() override;
  void Release();

 private:
  std::shared_ptr<Logger> target_;
  std::mutex mutex_;
  bool released_ = false;
  std::vector<std::pair<LogLevel, std::string>> held_;
};

// `diag exec` after its prologue: starts the diagnostic tools, opens
// "/bin/bash" in their pod with the terminal in raw mode, and on every way
// out after a successful start (the shell's end, a signal, the terminal
// closing) restores the terminal first and then removes the tools'
// namespace. Lines logged while the terminal is raw are written once it is
// restored. Returns the start's or the shell's error; a session ended by a
// signal is an error naming the signal.
Result<void> RunDiagnosticShell();

}  // namespace brev
