#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_config.h"
#include "log/logger.h"
#include "term/terminal_output.h"

namespace brev::testing {

// Captures every byte written to the terminal.
class CaptureOutput : public TerminalOutput {
 public:
  Result<void> Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    return {};
  }
  bool IsTerminal() override { return terminal; }
  int Columns() override { return columns; }

  // Returns what was written since the last call.
  std::string Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(bytes_, std::string());
  }

  bool terminal = true;
  int columns = 30;

 private:
  std::mutex mutex_;
  std::string bytes_;
};

// A fresh configuration with Setting.Silent as given, for one test.
class ScopedSilent {
 public:
  explicit ScopedSilent(bool silent) { Config().Setting.Silent = silent; }

 private:
  ScopedConfig config_;
};

}  // namespace brev::testing
