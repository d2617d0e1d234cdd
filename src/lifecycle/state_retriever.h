#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "common/error.h"
#include "common/services.h"
#include "kube/service_proxy.h"

namespace brev {

// Asks the installed appliance whether it may be removed.
class StateRetrieverService {
 public:
  virtual ~StateRetrieverService() = default;
  // "TERMINATED" when no appliance namespace is active; "VERSION-2" when
  // the current layout runs in namespace "tarnwick" (it cannot say, so it
  // must be forced); otherwise the older layout's status service's answer.
  // `target` names the cluster and, in development mode, the namespace.
  virtual Result<std::string> GetActiveState(const proxy::ApplianceTarget& target) = 0;
};

class DefaultStateRetriever : public StateRetrieverService {
 public:
  Result<std::string> GetActiveState(const proxy::ApplianceTarget& target) override;
};

// Where uninstall asks: Setting.KubeConfig, or in development mode
// (Setting.Development) the command's "brev-kubeconfig" flag when given and
// its "namespace" flag as the namespace override.
Result<proxy::ApplianceTarget> UninstallTarget(const Command& cmd);

// GET "/activestate" of the service `serviceName` (port "service-port",
// plain HTTP) in `nameSpace` through the API server's service proxy, ended
// early when `ctx` ends: the answer's body on status 200, otherwise
// "failed getting active state".
Result<std::string> AskActiveState(std::shared_ptr<ApiClient> client, const std::string& nameSpace,
                                   const std::string& serviceName, const Context* ctx = nullptr);

template <>
struct DefaultService<StateRetrieverService> {
  static std::unique_ptr<StateRetrieverService> Make() {
    return std::make_unique<DefaultStateRetriever>();
  }
};

}  // namespace brev
