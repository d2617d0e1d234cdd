#pragma once

#include "cli/command.h"
#include "common/error.h"

namespace brev {

// Binds the preflight command's flags to their store keys: region,
// cloud-api-base-url, devstack, install-dir, registry, then api-url when it
// is not empty (so it wins over cloud-api-base-url), then use-bundle.
Result<void> bindPreflightCommandLineFlags(const Command& cmd);

}  // namespace brev
