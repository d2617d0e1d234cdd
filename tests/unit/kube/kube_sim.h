#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/sim_process.h"
#include "kube/api_client.h"
#include "kube/rest_config.h"

namespace brev::kube_testing {

// A sim/kube-sim process (see SimProcess). Usable only when the simulator
// exists in the source tree.
class KubeSim {
 public:
  static std::filesystem::path Executable() { return ::brev::testing::SimExecutable("kube-sim"); }
  static bool Available() { return std::filesystem::exists(Executable()); }

  // Starts the simulator; extra arguments such as "--seed", "appliance".
  bool Start(const std::vector<std::string>& extra = {}) {
    return process_.Start(Executable(), extra);
  }
  // Stops the simulator, which closes every open connection.
  void Stop() { process_.Stop(); }

  std::string Kubeconfig() const { return (process_.Dir() / "kubeconfig").string(); }
  const std::filesystem::path& Dir() const { return process_.Dir(); }

  // A raw client for the control interface.
  std::shared_ptr<ApiClient> Control() const {
    auto config = BuildConfigFromFlags("", Kubeconfig());
    if (!config) return nullptr;
    return std::make_shared<ApiClient>(*config, NewCurlTransport(*config));
  }

 private:
  ::brev::testing::SimProcess process_;
};

}  // namespace brev::kube_testing
