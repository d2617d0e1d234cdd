#pragma once

#include <string>

#include "common/error.h"
#include "preflight/checks.h"

// Helpers shared by the checks of the catalogue.
namespace brev {

// How a check takes in the firewall detail (the proxy detail's line is
// always appended).
enum class FirewallFold {
  // Connectivity checks: a failed firewall detail turns the verdict into a
  // warning; a detail that did not pass appends its line.
  WarnOnFailure,
  // Connection checks: the line is appended only when neither the detail
  // nor the check passed.
  LineWhenBothNotPassed,
};

// Appends "∘ <message>\n" lines of the details to `result.Details`.
void foldDetails(analyze::Result& result, const DetailResults& details, FirewallFold rule);

// The cloud API host probed by the connectivity checks: "api-<devstack>.<qa
// domain>" for a devstack, else the host name of Brev.CloudAPIBaseURL.
Result<std::string> cloudAPIHost();

// The maker's download host (from the build's download address).
std::string downloadHost();

}  // namespace brev
