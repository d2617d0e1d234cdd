#include "bootstrap/bootstrap_application.h"

namespace brev {

// Cloud pairing and object creation arrive with the bootstrap room; until
// then these say so instead of pretending to work.
Result<std::string> GetBootstrapObjects(PairingKind, DevelopmentMode, const std::string&,
                                        const std::string&, const std::string&) {
  return Fail("cloud pairing is not available in this build");
}

Result<std::size_t> GetBootstrapObjectsCount(const std::string&) {
  return Fail("cloud pairing is not available in this build");
}

Result<void> BootstrapBrevinode(const std::string&, const std::string&, const std::string&) {
  return Fail("bootstrap application is not available in this build");
}

}  // namespace brev
