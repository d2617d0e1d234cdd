#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace brev {

// The body of "img-verify" after the prologue. Without arguments it
// reports the admission controller's mode; with "true" (enforce) or
// "false" (detection mode) it sets DETECTION_MODE in config map
// "connaisseur-env" and restarts deployment "connaisseur". Further
// arguments are ignored.
Result<void> ConfigureImageVerification(const std::vector<std::string>& args);

}  // namespace brev
