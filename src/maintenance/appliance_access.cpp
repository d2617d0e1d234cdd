#include "maintenance/appliance_access.h"

#include "common/secure_memory.h"
#include "config/configuration.h"

namespace brev {

Result<std::shared_ptr<ApiClient>> ApplianceApiClient() {
  auto& factory = GetKubeClientFactory();
  RestConfig config = BREV_TRY(factory.BuildConfigFromFlags("", Config().Setting.KubeConfig));
  return factory.NewClientsetForConfig(config);
}

Result<std::shared_ptr<KubeClient>> ApplianceKubeClient(std::shared_ptr<ApiClient> apiClient) {
  if (Config().Setting.ClientSet) return Config().Setting.ClientSet;
  return GetKubeClientFactory().NewKubeClientFromClientSet(std::move(apiClient));
}

Result<RunningAppliance> FindRunningAppliance(const std::shared_ptr<ApiClient>& apiClient,
                                              const Command& cmd, bool development,
                                              const std::string& defaultService) {
  Json list = BREV_TRY(apiClient->Get("/api/v1/namespaces"));
  RunningAppliance found{"", defaultService};
  for (const auto& ns : list.value("items", Json::array())) {
    if (ns.value("metadata", Json::object()).value("name", "") != "tarnwick") continue;
    if (ns.value("status", Json::object()).value("phase", "") == "Active") {
      found = {"tarnwick", "tarnwick"};
    }
    break;
  }
  if (development) {
    std::string override = BREV_TRY(cmd.FlagValue("namespace"));
    if (!override.empty()) found.nameSpace = override;
  }
  return found;
}

}  // namespace brev

namespace brev {

Result<std::string> RequestApplianceToken(ApiClient& client) {
  Json body = {{"apiVersion", "authentication.k8s.io/v1"},
               {"kind", "TokenRequest"},
               {"spec", {{"audiences", {"brevctl-caller"}}, {"expirationSeconds", 600}}}};
  Json answer =
      BREV_TRY(client.Post("/api/v1/namespaces/tarnwick/serviceaccounts/tarnwick/token", body));
  std::string token = answer.value("status", Json::object()).value("token", "");
  if (token.empty()) return Fail("token request for service account tarnwick returned no token");
  return token;
}

Result<RestRequest> ServiceProxyRequest(const std::string& method, const std::string& nameSpace,
                                        const std::string& service, const std::string& token) {
  if (method != "GET" && method != "POST") return Fail("unsupported http method");
  RestRequest request;
  request.method = method;
  request.path = "/api/v1";
  if (!nameSpace.empty()) request.path += "/namespaces/" + EscapeQuery(nameSpace);
  request.path += "/services/https:" + EscapeQuery(service) + ":http/proxy";
  request.headers = {{"Accept", "application/json"},
                     {"Content-type", "application/json"},
                     {"brev-auth-header", token}};
  return request;
}

Result<RestResponse> SendServiceRequest(ServiceRequest& request, const std::string& suffix,
                                        const std::string& body) {
  RestRequest toSend = request.request;
  toSend.path += suffix;
  toSend.body = body;
  auto response = request.client->Transport().Do(toSend);
  // The body may carry a passphrase.
  SecureZero(toSend.body);
  return response;
}

}  // namespace brev
