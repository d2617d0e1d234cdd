#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace brev {

// The k3s operations "upgrade k3s" needs, replaceable as a whole in tests.
// On the host each is a call of a new OS worker, the one way into k3s.
struct K3sUpgradeOps {
  std::function<Result<bool>()> isK3sInstalled;
  std::function<Result<std::string>()> getVersion;
  std::function<Result<void>()> upgradeK3sDistro;
};

// The host's k3s management: a new worker from the process-wide factory
// for each operation (IsK3sInstalled, GetVersion, UpgradeK3sDistro).
K3sUpgradeOps HostK3sUpgradeOps();

// Restarts the host's k3s service through a new worker (RestartK3s).
Result<void> RestartHostK3s();

// The body of "upgrade k3s" after the prologue: refuses without an
// installation, then logs the version before and after the upgrade.
Result<void> PerformUpgrade(const K3sUpgradeOps& ops);

}  // namespace brev
