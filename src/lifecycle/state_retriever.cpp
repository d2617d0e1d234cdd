/*
 * Works out which cluster uninstall should ask and turns what runs there into a state string.
 * UninstallTarget supplies the kubeconfig and namespace, GetActiveState searches with them, and
 * only the older layout leads on to an HTTP request in AskActiveState.
 */
#include "lifecycle/state_retriever.h"

#include "config/appliance_names.h"
#include "config/configuration.h"
#include "kube/service_proxy.h"

namespace brev {

Result<proxy::ApplianceTarget> UninstallTarget(const Command& cmd) {
  proxy::ApplianceTarget target = proxy::SettingsTarget();
  if (!target.development) return target;
  std::string given = BREV_TRY(cmd.FlagValue("brev-kubeconfig"));
  // An empty flag keeps the kubeconfig from the settings, whereas the namespace below is replaced
  // even by an empty value.
  if (!given.empty()) target.kubeconfig = given;
  target.nameSpace = BREV_TRY(cmd.FlagValue("namespace"));
  return target;
}

Result<std::string> DefaultStateRetriever::GetActiveState(const proxy::ApplianceTarget& target) {
  proxy::RunningAppliance found =
      BREV_TRY(proxy::FindRunningAppliance(target, appliance::kStatusService));
  const proxy::RunningNamespace& running = found.running;
  if (running.nameSpace.empty()) return std::string("TERMINATED");
  // Stored in the shared configuration for both layouts; the "TERMINATED" return above leaves the
  // configured namespace as it was.
  Config().Kubernetes.Namespace = running.nameSpace;
  if (running.serviceName == appliance::kName) return std::string("VERSION-2");

  return AskActiveState(found.apiClient, running.nameSpace, running.serviceName);
}

Result<std::string> AskActiveState(std::shared_ptr<ApiClient> client, const std::string& nameSpace,
                                   const std::string& serviceName, const Context* ctx) {
  // The status service answers for itself; it takes no token.
  proxy::ProxyRequest request = BREV_TRY(proxy::getClientRequest("GET", std::move(client)));
  // A service called "status" becomes "http:status:service-port", the scheme:name:port form the
  // Kubernetes service proxy expects.
  request.SetHeader("Accept", "application/json")
      .SetHeader("Content-type", "application/json")
      .Namespace(nameSpace)
      .Resource("services")
      .Name("http:" + serviceName + ":service-port")
      .SubResource("proxy")
      .Suffix("/activestate");
  auto answer = request.Do(ctx);
  if (answer && answer->status == 200) return answer->body;
  return Fail("failed getting active state");
}

}  // namespace brev
