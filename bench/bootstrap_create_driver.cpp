// Creates a bootstrap object array in a cluster with BootstrapBrevinode, as
// an install does once k3s answers, for bench/bootstrap_create.sh.
//
//   bootstrap_create_driver KUBECONFIG OBJECTS.json
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bootstrap/bootstrap_application.h"
#include "config/configuration.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s KUBECONFIG OBJECTS.json\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream objects;
  objects << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  brev::Config().Setting.Silent = true;
  brev::Config().Setting.TimeoutSeconds = 300;
  auto done = brev::BootstrapBrevinode(argv[1], objects.str(), "");
  if (!done) {
    std::fprintf(stderr, "Error: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
