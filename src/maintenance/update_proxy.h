#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "kube/service_proxy.h"

namespace brev {

// The body of "update proxy-config" after the prologue: copies the host's
// proxy values (Brev.ProxyValues) into every "brev-proxy-config" config
// map, then offers to restart the appliance at `target`.
Result<void> UpdateProxyConfig(const proxy::ApplianceTarget& target);

// A registry address as the registries file needs it, "host[:port][/path]":
// surrounding blanks, an "https://" and trailing slashes are dropped; an
// "http://" address, an empty one, and one whose host, port or path holds
// anything else (quotes, blanks, YAML or URL syntax) are refused with a
// message saying why.
Result<std::string> NormaliseRegistryAddress(std::string_view address);

// The body of "update security" after the prologue: writes the rendered
// registries document for the normalised registry address to
// `registriesFile` (mode 0600), keeping the file it replaces as
// "<registriesFile>.previous", then restarts k3s through `restartK3s`. A
// failed restart names the command's log file and the kept file.
Result<void> UpdateSecurity(const std::string& registriesFile,
                            const std::function<Result<void>()>& restartK3s);

}  // namespace brev
