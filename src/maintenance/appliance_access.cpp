/*
 * Builds cluster clients for the maintenance commands: a kubeconfig path becomes connection
 * settings, and those become an API client that is either wrapped in a KubeClient or used to look
 * up the running appliance.
 */
#include "maintenance/appliance_access.h"

#include "config/appliance_names.h"
#include "config/configuration.h"
#include "kube/kube_client_factory.h"

namespace brev {

Result<std::shared_ptr<ApiClient>> ApplianceApiClient() {
  auto& factory = GetKubeClientFactory();
  RestConfig config = BREV_TRY(factory.BuildConfigFromFlags("", Config().Setting.KubeConfig));
  return factory.NewClientsetForConfig(config);
}

Result<std::shared_ptr<KubeClient>> ApplianceKubeClient(std::shared_ptr<ApiClient> apiClient) {
  // A client already held wins, and apiClient is then ignored.
  if (Config().Setting.ClientSet) return Config().Setting.ClientSet;
  return GetKubeClientFactory().NewKubeClientFromClientSet(std::move(apiClient));
}

Result<RunningAppliance> FindRunningAppliance(const proxy::ApplianceTarget& target,
                                              const std::string& defaultService) {
  RunningAppliance found;
  auto& factory = GetKubeClientFactory();
  // Uses the target's own kubeconfig, not the one in Config(). An error at any step returns early,
  // so no half-filled result gets out.
  RestConfig config = BREV_TRY(factory.BuildConfigFromFlags("", target.kubeconfig));
  found.apiClient = BREV_TRY(factory.NewClientsetForConfig(config));
  found.running = BREV_TRY(
      proxy::loadRunningNamespace(*found.apiClient, target, defaultService, appliance::kName));
  return found;
}

}  // namespace brev
