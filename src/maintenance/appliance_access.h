#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "kube/api_client.h"
#include "kube/kube_client.h"
#include "kube/service_proxy.h"

namespace brev {

// The API client of the maintenance commands: connection settings from
// Setting.KubeConfig (no server override) through the cluster-client
// factory.
Result<std::shared_ptr<ApiClient>> ApplianceApiClient();

// Setting.ClientSet when the process already holds a cluster client,
// otherwise a new one over `apiClient` (or, when that is null, over
// Setting.KubeConfig) from the cluster-client factory.
Result<std::shared_ptr<KubeClient>> ApplianceKubeClient(std::shared_ptr<ApiClient> apiClient);

// The running appliance as the maintenance commands look for it: the
// service proxy's lookup (proxy::loadRunningNamespace, running service
// "tarnwick") over a new API client for `target`. The API client is handed
// back for reuse.
struct RunningAppliance {
  std::shared_ptr<ApiClient> apiClient;
  proxy::RunningNamespace running;
};
Result<RunningAppliance> FindRunningAppliance(const proxy::ApplianceTarget& target,
                                              const std::string& defaultService);

}  // namespace brev
