/*
 * Finds the appliance in a cluster and builds requests that reach its services through the API
 * server's service proxy. buildClientRequest runs the whole chain: FindRunningAppliance creates an
 * API client and looks through the namespaces, then NewServiceRequest uses that same client to
 * obtain a token and fill in a ProxyRequest. The caller adds suffix and body and calls Do. The
 * namespace found is also stored in the process-wide configuration, so building a request has an
 * effect beyond its result.
 */
#include "kube/service_proxy.h"

#include <cstdint>
#include <map>
#include <vector>

#include "common/json_depth.h"
#include "common/scope_guard.h"
#include "common/secure_memory.h"
#include "config/appliance_names.h"
#include "config/configuration.h"
#include "kube/api_error.h"
#include "kube/kube_client_factory.h"

namespace brev {
namespace proxy {
namespace {

// The lifetime runs from when the request is built, not from when it is sent, and nothing here
// renews the token. Build a new request rather than keeping one around.
constexpr int kTokenSeconds = 600;
constexpr const char* kTokenHeader = "brev-auth-header";

// An answer parsed into this type leaves no copy of its texts in freed
// memory: its strings and the parser's text buffer zero what they drop.
using WipedJson = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t,
                                       std::uint64_t, double, ZeroingAlloc>;

// The token goes straight from the answer into guarded memory; the answer's
// body and its parsed copy are wiped, whatever the outcome.
Result<SecureBytes> requestToken(ApiClient& client) {
  RestRequest request;
  request.method = "POST";
  request.path =
      ResourcePath("v1", appliance::kNamespace, "serviceaccounts", appliance::kName) + "/token";
  request.headers.emplace_back("Content-Type", "application/json");
  // The extra braces around the audience make it a one-element JSON array; the API expects a list
  // there, not a string.
  request.body =
      Json{{"apiVersion", "authentication.k8s.io/v1"},
           {"kind", "TokenRequest"},
           {"spec",
            {{"audiences", {appliance::kTokenAudience}}, {"expirationSeconds", kTokenSeconds}}}}
          .dump();
  request.sensitiveAnswer = true;
  RestResponse response = BREV_TRY(client.Transport().Do(request));
  // Set up before the status check so that the error returns below wipe the body too. The error
  // text is built first, while the body is still intact.
  ScopeExit wipeBody([&response] { SecureZero(response.body); });
  if (response.status < 200 || response.status >= 300) {
    return Fail(ApiErrorFromResponse(request, response));
  }
  BREV_CHECK(CheckJsonDepth(response.body));
  // With exceptions off, bad JSON yields a discarded value, tested below. An empty body is read as
  // an empty object, so it is not reported as a decoding failure.
  WipedJson answer =
      response.body.empty() ? WipedJson::object() : WipedJson::parse(response.body, nullptr, false);
  if (answer.is_discarded()) {
    return Failf(
        "failed to decode the answer to {} {} (HTTP {}): the server did not answer with JSON",
        request.method, request.path, response.status);
  }
  const WipedJson* text = BREV_TRY(
      TextNode(answer, "/status/token", "failed to decode the token for service account tarnwick"));
  SecureBytes token;
  // The view hands the text over without an ordinary std::string in between, which would leave an
  // unwiped copy. A null node leaves the token empty, so a missing and an empty token end in the
  // same error.
  if (text != nullptr) token = SecureBytes(std::string_view(text->get_ref<const WipedString&>()));
  if (token.empty()) return Fail("token request for service account tarnwick returned no token");
  return token;
}

}  // namespace

ProxyRequest::~ProxyRequest() {
  for (auto& [name, value] : headers_) SecureZero(value);
  SecureZero(body_);
}

// The old text is zeroed first because assignment alone could free its buffer with the contents
// still in it.
ProxyRequest& ProxyRequest::Body(std::string body) {
  SecureZero(body_);
  body_ = std::move(body);
  return *this;
}

// Replaces a header of the same name, else appends one. Names are compared exactly, so
// "Content-Type" does not replace the "Content-type" set by NewServiceRequest but is sent beside
// it.
ProxyRequest& ProxyRequest::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers_) {
    if (n == name) {
      SecureZero(v);
      v = std::move(value);
      return *this;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Only the secret headers are searched for a match; a name also given to SetHeader is sent twice.
ProxyRequest& ProxyRequest::SetSecretHeader(std::string name, SecureBytes value) {
  for (auto& [n, v] : secretHeaders_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  secretHeaders_.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string ProxyRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers_) {
    if (n == name) return v;
  }
  for (const auto& [n, v] : secretHeaders_) {
    if (n == name) return std::string(v.view());
  }
  return "";
}

// Empty parts are left out together with their slash, and a suffix without a leading slash gets
// one: "v1/x" and "/v1/x" both end in "/proxy/v1/x" after the subresource "proxy". The suffix is
// not escaped, so it can carry a query.
std::string ProxyRequest::Path() const {
  std::string path = "/api/v1";
  if (!nameSpace_.empty()) path += "/namespaces/" + EscapeQuery(nameSpace_);
  if (!resource_.empty()) path += "/" + resource_;
  if (!name_.empty()) path += "/" + name_;
  if (!subResource_.empty()) path += "/" + subResource_;
  if (!suffix_.empty() && suffix_.front() != '/') path += "/";
  return path + suffix_;
}

// Works on copies of the headers and body, so the object itself is unchanged and can be sent
// again.
Result<RestResponse> ProxyRequest::Do(const Context* ctx) const {
  RestRequest request;
  request.method = method_;
  request.path = Path();
  request.headers = headers_;
  // The transport takes plain strings: the secret values live there only
  // for the exchange and are wiped below.
  for (const auto& [name, value] : secretHeaders_) {
    request.headers.emplace_back(name, std::string(value.view()));
  }
  request.body = body_;
  request.context = ctx;
  // The result is held rather than unwrapped with BREV_TRY, because an early return on failure
  // would skip the wiping below.
  auto response = client_->Transport().Do(request);
  for (auto& [name, value] : request.headers) SecureZero(value);
  SecureZero(request.body);
  return response;
}

ApplianceTarget SettingsTarget() {
  return {Config().Setting.KubeConfig, "", Config().Setting.Development};
}

Result<std::shared_ptr<ApiClient>> ApplianceApiClient(const ApplianceTarget& target) {
  auto& factory = GetKubeClientFactory();
  RestConfig config = BREV_TRY(factory.BuildConfigFromFlags("", target.kubeconfig));
  return factory.NewClientsetForConfig(config);
}

Result<std::shared_ptr<KubeClient>> ApplianceKubeClient(const ApplianceTarget& target,
                                                        std::shared_ptr<ApiClient> apiClient) {
  // A client set already held wins over both arguments: neither the target's kubeconfig nor the
  // given apiClient is looked at.
  if (Config().Setting.ClientSet) return Config().Setting.ClientSet;
  auto& factory = GetKubeClientFactory();
  // Without a client to reuse, the factory's own way: inside a pod that is
  // the pod's identity rather than the kubeconfig.
  if (!apiClient) return factory.NewKubeClient(target.kubeconfig);
  return factory.NewKubeClientFromClientSet(std::move(apiClient));
}

Result<RunningAppliance> FindRunningAppliance(const ApplianceTarget& target,
                                              const std::string& defaultService) {
  RunningAppliance found;
  found.apiClient = BREV_TRY(ApplianceApiClient(target));
  found.running =
      BREV_TRY(loadRunningNamespace(*found.apiClient, target, defaultService, appliance::kName));
  return found;
}

Result<RunningNamespace> loadRunningNamespace(ApiClient& client, const ApplianceTarget& target,
                                              const std::string& defaultService,
                                              const std::string& runningService) {
  // Listing instead of asking for the one namespace makes a missing appliance an ordinary result
  // rather than a NotFound error.
  Json list = BREV_TRY(client.Get("/api/v1/namespaces"));
  // Start from the "not running" answer; only an active namespace replaces it. One that is
  // "Terminating", say, leaves it in place.
  RunningNamespace found{"", defaultService};
  if (list.contains("items") && list["items"].is_array()) {
    for (const auto& ns : list["items"]) {
      if (TextField(ns, "/metadata/name", "").value_or("") != appliance::kNamespace) {
        continue;
      }
      if (TextField(ns, "/status/phase", "").value_or("") == "Active") {
        found = {appliance::kNamespace, runningService};
      }
      // Namespace names are unique in a cluster, so no later entry can match.
      break;
    }
  }
  // In development mode, "dev" with no active appliance gives {"dev", defaultService}; with an
  // active one it gives {"dev", runningService}.
  if (target.development && !target.nameSpace.empty()) found.nameSpace = target.nameSpace;
  return found;
}

Result<ProxyRequest> getClientRequest(const std::string& method,
                                      std::shared_ptr<ApiClient> client) {
  if (method != "GET" && method != "POST") return Fail("unsupported http method");
  return ProxyRequest(std::move(client), method);
}

Result<ProxyRequest> NewServiceRequest(std::shared_ptr<ApiClient> client, const std::string& method,
                                       const RunningNamespace& running) {
  // The method is checked first, so an unsupported one does not cost a token. The client is passed
  // as a copy because it is needed again on the next line.
  ProxyRequest request = BREV_TRY(getClientRequest(method, client));
  // Always the appliance's own account, whichever namespace was chosen.
  SecureBytes token = BREV_TRY(requestToken(*client));
  // The name has the service proxy's scheme:service:port form. Only the service name is escaped,
  // which keeps the two separating colons intact; Path() adds no escaping of its own to this part.
  request.SetHeader("Accept", "application/json")
      .SetHeader("Content-type", "application/json")
      .Namespace(running.nameSpace)
      .Resource("services")
      .Name("https:" + EscapeQuery(running.serviceName) + ":http")
      .SetSecretHeader(kTokenHeader, std::move(token))
      .SubResource("proxy");
  return request;
}

Result<ProxyRequest> buildClientRequest(const ApplianceTarget& target, const std::string& method) {
  RunningAppliance found = BREV_TRY(FindRunningAppliance(target, appliance::kCryptoService));
  // Written before the token is requested, so the new value stays even when NewServiceRequest then
  // fails.
  Config().Kubernetes.Namespace = found.running.nameSpace;
  return NewServiceRequest(std::move(found.apiClient), method, found.running);
}

}  // namespace proxy
}  // namespace brev
