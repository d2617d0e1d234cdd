#pragma once

#include <functional>
#include <string>

#include "cli/command.h"
#include "common/error.h"

namespace brev {

// The body of "update proxy-config" after the prologue: copies the host's
// proxy values (Brev.ProxyValues) into every "brev-proxy-config" config
// map, then offers to restart the appliance.
Result<void> UpdateProxyConfig(const Command& cmd);

// The body of "update security" after the prologue: writes the rendered
// registries document to `registriesFile` (mode 0600), then restarts k3s
// through `restartK3s`.
Result<void> UpdateSecurity(const std::string& registriesFile,
                            const std::function<Result<void>()>& restartK3s);

}  // namespace brev
