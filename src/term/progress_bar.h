#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// A step-counting bar drawn two lines below the log output. Every
// operation does nothing while Setting.Silent is true (read on each call).
class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  // Erases the bar (a step failed).
  virtual Result<void> Clear() = 0;
  // Fills the bar; returns the steps done.
  virtual Result<int64_t> End() = 0;
  virtual Result<int64_t> Increment() = 0;
  // Counts n more steps, never past the total; returns the steps done.
  virtual Result<int64_t> IncrementBy(int64_t n) = 0;
  // Starts a new bar of `total` steps.
  virtual Result<void> InitProgressBar(int64_t total) = 0;
};

template <>
struct DefaultService<ProgressBar> {
  static std::unique_ptr<ProgressBar> Make();
};

}  // namespace brev
