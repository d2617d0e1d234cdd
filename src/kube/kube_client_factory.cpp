/*
 * Chooses where the Kubernetes connection settings come from and builds clients from them. A
 * request for a KubeClient goes through the function held by K8sClientFunction, which by default
 * reads the settings and hands them back to the registered factory to make the ApiClient.
 * Replacing either the function or the factory therefore changes what callers get.
 */
#include "kube/kube_client_factory.h"

#include <sys/stat.h>

#include <cstdlib>

#include "config/configuration.h"
#include "kube/kubeclient.h"

namespace brev {
namespace {

const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// Both signs must be present: with the variable set but no token file, the kubeconfig is used.
bool runsInPod() {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  struct stat st {};
  return host != nullptr && *host != '\0' &&
         ::stat((std::string(kServiceAccountDir) + "/token").c_str(), &st) == 0;
}

class DefaultKubeClientFactory : public KubeClientFactory {
 public:
  Result<RestConfig> BuildConfigFromFlags(const std::string& server,
                                          const std::string& kubeconfigPath) override {
    // The qualified name picks the free function; an unqualified call would find this method and
    // recurse without end.
    return ::brev::BuildConfigFromFlags(server, kubeconfigPath);
  }

  Result<std::shared_ptr<ApiClient>> NewClientsetForConfig(const RestConfig& config) override {
    if (config.server.empty()) return Fail("invalid configuration: no server address");
    return std::make_shared<ApiClient>(config, NewCurlTransport(config));
  }

  Result<std::shared_ptr<KubeClient>> NewKubeClient(const std::string& kubeconfigPath) override {
    auto clientSet = BREV_TRY(K8sClientFunction()(kubeconfigPath));
    return std::shared_ptr<KubeClient>(std::make_shared<Kubeclient>(std::move(clientSet)));
  }

  Result<std::shared_ptr<KubeClient>> NewKubeClientFromClientSet(
      std::shared_ptr<ApiClient> clientSet) override {
    if (!clientSet) clientSet = BREV_TRY(K8sClientFunction()(Config().Setting.KubeConfig));
    return std::shared_ptr<KubeClient>(std::make_shared<Kubeclient>(std::move(clientSet)));
  }
};

}  // namespace

std::unique_ptr<KubeClientFactory> DefaultService<KubeClientFactory>::Make() {
  return std::make_unique<DefaultKubeClientFactory>();
}

KubeClientFactory& GetKubeClientFactory() { return Services::Get<KubeClientFactory>(); }

Result<std::shared_ptr<ApiClient>> GetK8sClientWithConfig(const std::string& kubeconfigPath) {
  // Inside a pod the kubeconfig path is ignored, even when one is given.
  RestConfig config = runsInPod() ? BREV_TRY(InClusterConfig(kServiceAccountDir))
                                  : BREV_TRY(BuildConfigFromFlags("", kubeconfigPath));
  return GetKubeClientFactory().NewClientsetForConfig(config);
}

K8sClientGetter& K8sClientFunction() {
  // Callers get a reference, so assigning to it replaces the getter for later calls.
  static K8sClientGetter getter = GetK8sClientWithConfig;
  return getter;
}

}  // namespace brev
