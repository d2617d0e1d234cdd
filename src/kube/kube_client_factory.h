#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"
#include "kube/api_client.h"
#include "kube/kube_client.h"
#include "kube/rest_config.h"

namespace brev {

// Builds cluster clients. One process-wide instance (GetKubeClientFactory),
// replaceable through Services.
class KubeClientFactory {
 public:
  virtual ~KubeClientFactory() = default;
  // Connection settings from a kubeconfig file; `server` overrides its
  // address when not empty.
  virtual Result<RestConfig> BuildConfigFromFlags(const std::string& server,
                                                  const std::string& kubeconfigPath) = 0;
  virtual Result<std::shared_ptr<ApiClient>> NewClientsetForConfig(const RestConfig& config) = 0;
  // A client for the kubeconfig at `kubeconfigPath` (or the in-cluster
  // identity when running in a pod).
  virtual Result<std::shared_ptr<KubeClient>> NewKubeClient(const std::string& kubeconfigPath) = 0;
  // Wraps `clientSet`; when null, builds one from Setting.KubeConfig.
  virtual Result<std::shared_ptr<KubeClient>> NewKubeClientFromClientSet(
      std::shared_ptr<ApiClient> clientSet) = 0;
};

template <>
struct DefaultService<KubeClientFactory> {
  static std::unique_ptr<KubeClientFactory> Make();
};

KubeClientFactory& GetKubeClientFactory();

// Turns a kubeconfig path into an API client: the in-cluster configuration
// when the process runs in a pod with a service-account identity, else the
// kubeconfig file.
Result<std::shared_ptr<ApiClient>> GetK8sClientWithConfig(const std::string& kubeconfigPath);

// The process-wide function the factory uses to make API clients; set to
// GetK8sClientWithConfig, replaceable for tests.
using K8sClientGetter = std::function<Result<std::shared_ptr<ApiClient>>(const std::string&)>;
K8sClientGetter& K8sClientFunction();

}  // namespace brev
