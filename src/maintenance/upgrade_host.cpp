/*
 * Connects the maintenance code to the host's k3s, creating a worker for each call instead of
 * keeping one.
 */
#include "k3s/os_worker.h"
#include "maintenance/upgrade.h"

namespace brev {

K3sUpgradeOps HostK3sUpgradeOps() {
  return {[] { return NewOsWorker()->IsK3sInstalled(); },
          [] { return NewOsWorker()->GetVersion(); },
          [] { return NewOsWorker()->UpgradeK3sDistro(); }};
}

Result<void> RestartHostK3s() { return NewOsWorker()->RestartK3s(); }

}  // namespace brev
