#pragma once

#include <string>

#include "common/error.h"

namespace brev {

// How far an install or recover got with its code when it failed.
enum class CodeState {
  NotSent,  // nothing was sent to the cloud: the code is still good
  Refused,  // the cloud was asked but gave no bootstrap objects
  Spent,    // the cloud answered; its answer is kept for a resume
};

// `cause` followed by what the operator can do next for `commandName`
// ("install" or "recover") in `state`, and the run's log file (its full
// path, when the log has been started).
Error WithNextStep(const Error& cause, const std::string& commandName, CodeState state);

}  // namespace brev
