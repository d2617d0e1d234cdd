#pragma once

#include <memory>

#include "common/services.h"

namespace brev {

// What the operator sees of a long step: an activity indicator while it
// runs and a count of the steps done. The terminal room draws it; drawing
// never fails a step.
class StepDisplay {
 public:
  virtual ~StepDisplay() = default;
  // Shows the activity indicator unless one is already showing.
  virtual void StepStarted() = 0;
  // Hides the indicator, then counts the step done, or erases the count
  // when the step failed.
  virtual void StepEnded(bool succeeded) = 0;
  // Shows the activity indicator for work that is not a counted step (a
  // wait, the checks, a request) unless one is already showing; true when
  // this call put it up.
  virtual bool ActivityStarted() = 0;
  // Hides the activity indicator.
  virtual void ActivityEnded() = 0;
};

template <>
struct DefaultService<StepDisplay> {
  static std::unique_ptr<StepDisplay> Make();
};

}  // namespace brev
