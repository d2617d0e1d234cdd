#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/secure_memory.h"
#include "kube/api_client.h"
#include "kube/kube_client.h"

namespace brev {
// The one path to the appliance's own services: every command that talks to
// them finds the running appliance and builds its request here.
namespace proxy {

// A request on the API server's core group (version v1), built up part by
// part and then sent: [/namespaces/N]/R/NAME/SUB followed by the suffix.
// Header values and the body are never logged (one header carries a
// service-account token, a body may carry a passphrase) and are zeroed when
// the request dies.
class ProxyRequest {
 public:
  ProxyRequest(std::shared_ptr<ApiClient> client, std::string method)
      : client_(std::move(client)), method_(std::move(method)) {}
  ~ProxyRequest();
  ProxyRequest(ProxyRequest&&) = default;
  ProxyRequest& operator=(ProxyRequest&&) = default;

  ProxyRequest& SetHeader(std::string name, std::string value);
  // A header whose value is a secret: kept in guarded memory, sent after the
  // plain headers.
  ProxyRequest& SetSecretHeader(std::string name, SecureBytes value);
  ProxyRequest& Namespace(std::string nameSpace) {
    nameSpace_ = std::move(nameSpace);
    return *this;
  }
  ProxyRequest& Resource(std::string resource) {
    resource_ = std::move(resource);
    return *this;
  }
  ProxyRequest& Name(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  ProxyRequest& SubResource(std::string sub) {
    subResource_ = std::move(sub);
    return *this;
  }
  // The path after the subresource, e.g. "/v1/encryptionkeys".
  ProxyRequest& Suffix(std::string suffix) {
    suffix_ = std::move(suffix);
    return *this;
  }
  ProxyRequest& Body(std::string body);

  const std::string& Method() const { return method_; }
  // "/api/v1/namespaces/N/services/https:S:http/proxy/x"; no namespace
  // segment when the namespace is empty. The namespace is percent-encoded
  // (it may come from a flag); the other parts are taken as given.
  std::string Path() const;
  // The header's value, or "" (tests).
  std::string Header(const std::string& name) const;

  // Sends the request. Any HTTP status is an answer (status and body); only
  // a failed exchange is an error.
  Result<RestResponse> Do(const Context* ctx = nullptr) const;

 private:
  std::shared_ptr<ApiClient> client_;
  std::string method_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, SecureBytes>> secretHeaders_;
  std::string nameSpace_;
  std::string resource_;
  std::string name_;
  std::string subResource_;
  std::string suffix_;
  std::string body_;
};

// Where a command looks for the appliance, as read from its flags or the
// settings: the kubeconfig to connect with and, in development mode only, a
// namespace that replaces the one found (ignored when empty).
struct ApplianceTarget {
  std::string kubeconfig;
  std::string nameSpace;
  bool development = false;
};

// The installed appliance as the settings name it: Setting.KubeConfig and
// Setting.Development, with no namespace override.
ApplianceTarget SettingsTarget();

struct RunningNamespace {
  std::string nameSpace;  // "" when no active appliance and no override
  std::string serviceName;
};

// The one way to reach the appliance's cluster: a new API client for
// `target.kubeconfig` (no server override) from the cluster-client factory.
Result<std::shared_ptr<ApiClient>> ApplianceApiClient(const ApplianceTarget& target);

// Setting.ClientSet when the process already holds a cluster client,
// otherwise a new one from the factory over `apiClient`, or over a new
// ApplianceApiClient(target) when `apiClient` is null.
Result<std::shared_ptr<KubeClient>> ApplianceKubeClient(const ApplianceTarget& target,
                                                        std::shared_ptr<ApiClient> apiClient = {});

// Finds the running appliance: namespace "tarnwick" when it is listed and
// "Active" (with `runningService`), else no namespace and `defaultService`.
// In development mode a non-empty `target.nameSpace` replaces the
// namespace; the service found stays.
Result<RunningNamespace> loadRunningNamespace(ApiClient& client, const ApplianceTarget& target,
                                              const std::string& defaultService,
                                              const std::string& runningService);

// The running appliance (loadRunningNamespace, running service "tarnwick")
// over a new ApplianceApiClient(target), which is handed back for reuse.
struct RunningAppliance {
  std::shared_ptr<ApiClient> apiClient;
  RunningNamespace running;
};
Result<RunningAppliance> FindRunningAppliance(const ApplianceTarget& target,
                                              const std::string& defaultService);

// A fresh request of `method` ("GET" or "POST", exactly) on the client;
// anything else is "unsupported http method".
Result<ProxyRequest> getClientRequest(const std::string& method, std::shared_ptr<ApiClient> client);

// A request of `method` ("GET" or "POST") through the service proxy to the
// service `running.serviceName` in `running.nameSpace` (percent-encoded),
// port name "http", scheme "https", with JSON "Accept" and "Content-type"
// and a fresh 600-second token of service account "tarnwick" (namespace
// "tarnwick", audience "brevctl-caller") in "brev-auth-header". The
// caller adds the suffix and body and sends it.
Result<ProxyRequest> NewServiceRequest(std::shared_ptr<ApiClient> client, const std::string& method,
                                       const RunningNamespace& running);

// NewServiceRequest to the appliance's crypto service (or the running
// appliance's own service) over a new API client for `target.kubeconfig`,
// with `target`'s namespace override. Writes the namespace found into
// Kubernetes.Namespace, also when empty.
Result<ProxyRequest> buildClientRequest(const ApplianceTarget& target, const std::string& method);

}  // namespace proxy
}  // namespace brev
