// Creates a bootstrap object array in a cluster as an install does once
// k3s answers, for bench/bootstrap_create.sh.
//
//   bootstrap_create_driver [--create-only] KUBECONFIG OBJECTS.json
//
// By default the whole of BootstrapBrevinode runs: the host edits, the
// creation and the waits for the admission controller and the appliance.
// --create-only runs only its creation step (the same code, without the
// readiness waits, whose one-second polls would dominate the figure).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bootstrap/bootstrap_application.h"
#include "bootstrap/bootstrap_creation.h"
#include "config/configuration.h"
#include "kube/kube_client_factory.h"

namespace {

// The admission controller's wait is the only one of the creation step;
// the benchmark's array has no webhook it would hold back, so a client is
// needed only to satisfy the call.
brev::Result<void> createOnly(const std::string& kubeconfig, const std::string& objects) {
  brev::ClientConfigBuilder builders(kubeconfig);
  auto client = brev::GetKubeClientFactory().NewKubeClient(kubeconfig);
  if (!client) return brev::Fail(client.error());
  return brev::CreateBootstrapObjects(builders, **client, objects);
}

}  // namespace

int main(int argc, char** argv) {
  bool createOnlyMode = argc == 4 && std::strcmp(argv[1], "--create-only") == 0;
  if (argc != 3 && !createOnlyMode) {
    std::fprintf(stderr, "usage: %s [--create-only] KUBECONFIG OBJECTS.json\n", argv[0]);
    return 2;
  }
  const char* kubeconfig = argv[argc - 2];
  const char* file = argv[argc - 1];
  std::ifstream in(file, std::ios::binary);
  std::stringstream objects;
  objects << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return 2;
  }
  brev::Config().Setting.Silent = true;
  brev::Config().Setting.TimeoutSeconds = 300;
  auto done = createOnlyMode ? createOnly(kubeconfig, objects.str())
                             : brev::BootstrapBrevinode(kubeconfig, objects.str(), "");
  if (!done) {
    std::fprintf(stderr, "Error: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
