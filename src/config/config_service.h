#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"
#include "config/configuration.h"

namespace brev {

// Fills the process-wide Configuration for the command about to run, once
// per process, after the command's flags are bound to the store.
class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // `commandName` is the running command's name ("install", "k3s",
  // "proxy-config", "exec", ...). On error the record may be partly filled.
  virtual Result<void> InitConfig(const std::string& commandName) = 0;
};

class DefaultConfigService : public ConfigService {
 public:
  Result<void> InitConfig(const std::string& commandName) override;
};

template <>
struct DefaultService<ConfigService> {
  static std::unique_ptr<ConfigService> Make() { return std::make_unique<DefaultConfigService>(); }
};

// Prepares the store for `workingDirectory` (environment lookup, the
// support-bundle default, the configuration file) and decodes it into
// `config`. An unreadable file is reported on standard output and skipped.
Result<void> setUpConfigStore(const std::string& workingDirectory, Configuration& config);

// The range named by the store key `variable` (environment or file), or
// `defaultRange` when empty; must be CIDR notation. Returned unchanged.
Result<std::string> getK3sCIDRFor(const std::string& variable, const std::string& defaultRange);

// The local address the routing table would use towards the outside, or
// "0.0.0.0" when none can be determined. Sends nothing.
std::string getPrimaryNetAddr();

// http_proxy, https_proxy and no_proxy from the environment (lower-case
// name first, even when empty), with the cluster ranges always added to
// no_proxy.
std::map<std::string, std::string> getProxyValues(const std::string& clusterCIDR,
                                                  const std::string& serviceCIDR);

// The k3s registries file that sends every pull to `registryHost`.
std::string RenderRegistriesTemplate(const std::string& registryHost);

// True when `text` is an IPv4 or IPv6 range in CIDR notation; otherwise
// the reason in `error`.
bool ParseCIDR(const std::string& text, std::string* error);

}  // namespace brev
