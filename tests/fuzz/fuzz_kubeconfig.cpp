// Kubeconfig text: any input yields a connection or an error, never a
// crash. Relative file references resolve against a directory that does
// not exist; absolute ones are only ever read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kube/rest_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)brev::ParseKubeConfig(text, "/nonexistent/brevctl-fuzz", "fuzz");
  return 0;
}
