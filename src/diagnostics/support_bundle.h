#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "diagnostics/collector.h"

namespace brev {

// The support bundle after the command's prologue: checks for an
// installation, builds the collectors (container logs only when a cluster
// client can be made), runs them together and writes the archive into
// Setting.SupportBundleDirectory. Every failure is logged and skipped;
// returns the archive's path, or nothing when it could not be written.
std::optional<std::string> CollectSupportBundle();

}  // namespace brev
