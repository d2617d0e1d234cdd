#include "cli/root_check.h"

#include <unistd.h>

namespace brev {

Result<void> DefaultRootChecker::CheckRoot() {
  // Only the effective id counts: groups, capabilities and sudo play no part.
  if (geteuid() == 0) return {};
  return Fail("brevctl must be run with root privileges");
}

Result<void> CheckRoot() { return Services::Get<RootChecker>().CheckRoot(); }

}  // namespace brev
