#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap_objects.h"
#include "common/error.h"
#include "kube/api_client.h"
#include "kube/kube_client.h"
#include "kube/resource_builder.h"

// Creating the bootstrap objects in the cluster, one by one and in order,
// and waiting until the appliance runs.
namespace brev {

// Yields a fresh resource builder for each object.
class BuilderFactory {
 public:
  virtual ~BuilderFactory() = default;
  virtual Result<ResourceBuilder> New() = 0;
};

// Builders bound to the cluster of one kubeconfig file. The file is read
// when the first builder is asked for, so a broken kubeconfig fails the
// first creation rather than the set-up.
class ClientConfigBuilder : public BuilderFactory {
 public:
  explicit ClientConfigBuilder(std::string kubeconfigPath)
      : kubeconfigPath_(std::move(kubeconfigPath)) {}
  Result<ResourceBuilder> New() override;

 private:
  std::string kubeconfigPath_;
  std::shared_ptr<ApiClient> client_;
};

// Reads the JSON array `objects` element by element without decoding it as
// a whole and hands each element that is a JSON object, as its text, to
// `visit`, in array order; other elements (numbers, texts, null) are
// skipped. Stops at the first error of `visit`. Malformed JSON is an error.
Result<void> ForEachBootstrapObject(std::string_view objects,
                                    const std::function<Result<void>(std::string_view)>& visit);

// Creates the one object in `objectJson` with a plain create, advancing the
// progress bar on success and clearing it on failure. An object that
// already exists (answered "AlreadyExists") counts as created and is left
// as it is: an interrupted installation resumes over what it created.
Result<void> InstallBootstrapManifest(BuilderFactory& factory, std::string_view objectJson);

// When `objectJson` is the admission controller's webhook, waits (without
// a deadline) until the admission controller's deployment is ready, so that
// the webhook never blocks the cluster by pointing at a service that does
// not answer yet. Any other object passes at once.
Result<void> waitForConnaisseur(KubeClient& client, std::string_view objectJson);

// Creates every object of `objects` in array order (elements that are not
// objects are skipped), each after waitForConnaisseur; the first failure
// ends the run and leaves the objects created so far in place.
Result<void> CreateBootstrapObjects(BuilderFactory& factory, KubeClient& client,
                                    std::string_view objects);
Result<void> CreateBootstrapObjects(BuilderFactory& factory, KubeClient& client,
                                    const BootstrapObjects& objects);

// Waits until deployment "tarnwick" in `appNamespace` and its pod are ready.
Result<void> WaitForBootstrapToBeReady(KubeClient& client, const std::string& appNamespace);

// The name of the namespace object (kind compared without letter case)
// whose label "app" is "tarnwick".
Result<std::string> getNamespaceOfApp(const std::string& objects);
Result<std::string> getNamespaceOfApp(const BootstrapObjects& objects);

}  // namespace brev
