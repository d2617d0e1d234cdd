#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace brev {

// The hidden "logging" command's work once its flags are read and checked:
// sends {"logLevel": level, "useTimestamps": timestamps} to the running
// appliance's log-configuration endpoint through the service proxy and
// prints the appliance's answer on standard output.
Result<void> ApplyLogConfiguration(const std::string& level, bool timestamps);

// `text` with everything that could steer a terminal written out as an
// escape: control characters (all but line feed and tab; a carriage return
// as \r, others as \xNN), C1 controls as \uNNNN and bytes that are not
// UTF-8 as \xNN. Printable text, UTF-8 included, is unchanged.
std::string EscapeForTerminal(std::string_view text);

// "debug", "info", "warn" or "error", exactly; otherwise
// "'<level>' is not a valid log level".
Result<void> validateLogLevel(const std::string& level);

}  // namespace brev
