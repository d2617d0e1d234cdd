#include "kube/kubeclient.h"

namespace brev {

Result<void> Kubeclient::PodExecCommand(const Context&, const std::vector<std::string>&,
                                        const std::string&, const std::string&, std::istream*,
                                        std::ostream&, std::ostream&) {
  return Fail("pod exec is not available in this build");
}

}  // namespace brev
