#pragma once

#include <string>

#include "common/error.h"

namespace brev {

// The hidden "logging" command's work once its flags are read and checked:
// sends {"logLevel": level, "useTimestamps": timestamps} to the running
// appliance's log-configuration endpoint through the service proxy and
// prints the appliance's answer on standard output.
Result<void> ApplyLogConfiguration(const std::string& level, bool timestamps);

// "debug", "info", "warn" or "error", exactly; otherwise
// "'<level>' is not a valid log level".
Result<void> validateLogLevel(const std::string& level);

}  // namespace brev
