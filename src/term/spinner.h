#pragma once

#include <memory>

#include "common/services.h"

namespace brev {

// A one-line animation on its own thread while a single step runs. Does
// nothing while Setting.Silent is true (read on each call).
class SpinnerService {
 public:
  virtual ~SpinnerService() = default;
  virtual bool IsRunning() = 0;
  // Starts a new spinner; callers ask IsRunning first. Returns `running`.
  virtual bool StartSpinner() = 0;
  // Stops the spinner and erases what it drew. Returns `running` (false).
  virtual bool StopSpinner() = 0;
};

template <>
struct DefaultService<SpinnerService> {
  static std::unique_ptr<SpinnerService> Make();
};

// StopSpinner of the process-wide spinner.
bool StopSpinner();

}  // namespace brev
