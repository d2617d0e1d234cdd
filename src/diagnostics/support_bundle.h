#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "diagnostics/collector.h"

namespace brev {

// The support bundle after the command's prologue: checks for an
// installation, builds the collectors (container logs only when a cluster
// client can be made), runs them together and writes the archive (mode
// 0600) into Setting.SupportBundleDirectory. Failures of single sources
// are logged and skipped; the archive's path is returned, or, when it
// could not be written, the error (after logging "Unable to create support
// bundle: ..."). Everything in the making sits in a private directory
// beside the archive that is removed on every way out, SIGINT, SIGTERM
// and SIGHUP included.
Result<std::string> CollectSupportBundle();

}  // namespace brev
