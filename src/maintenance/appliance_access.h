#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "common/error.h"
#include "kube/api_client.h"
#include "kube/kube_client.h"
#include "kube/kube_client_factory.h"

namespace brev {

// The API client of the maintenance commands: connection settings from
// Setting.KubeConfig (no server override) through the cluster-client
// factory.
Result<std::shared_ptr<ApiClient>> ApplianceApiClient();

// Setting.ClientSet when the process already holds a cluster client,
// otherwise a new one over `apiClient` (or, when that is null, over
// Setting.KubeConfig) from the cluster-client factory.
Result<std::shared_ptr<KubeClient>> ApplianceKubeClient(std::shared_ptr<ApiClient> apiClient);

// Where the running appliance's service is: namespace "tarnwick" and the
// service "tarnwick" while that namespace is active, otherwise no
// namespace and `defaultService`. In development mode a non-empty
// "namespace" flag of `cmd` replaces the namespace.
struct RunningAppliance {
  std::string nameSpace;
  std::string service;
};
Result<RunningAppliance> FindRunningAppliance(const std::shared_ptr<ApiClient>& apiClient,
                                              const Command& cmd, bool development,
                                              const std::string& defaultService);

}  // namespace brev

namespace brev {

// A request to an appliance service through the API server's service
// proxy, ready for a body and a path suffix; `client` sends it.
struct ServiceRequest {
  std::shared_ptr<ApiClient> client;
  RestRequest request;
};

// A short-lived token of service account "tarnwick" (namespace
// "tarnwick") for the audience "brevctl-caller", valid 600 seconds.
Result<std::string> RequestApplianceToken(ApiClient& client);

// `method` ("GET" or "POST") to service `service` in `nameSpace` (left out
// of the path when empty) at scheme "https" and port "http", with JSON
// "Accept" and "Content-type" and `token` in "brev-auth-header".
Result<RestRequest> ServiceProxyRequest(const std::string& method, const std::string& nameSpace,
                                        const std::string& service, const std::string& token);

// Sends `request` with `suffix` appended to its path and `body`.
Result<RestResponse> SendServiceRequest(ServiceRequest& request, const std::string& suffix,
                                        const std::string& body);

}  // namespace brev
