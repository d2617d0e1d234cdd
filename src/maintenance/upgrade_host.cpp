#include "host/exec_operator.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/os_worker.h"
#include "maintenance/upgrade.h"

namespace brev {

K3sUpgradeOps HostK3sUpgradeOps() {
  return {[] { return NewOsWorker()->IsK3sInstalled(); },
          [] { return GetK3sVersion(Services::Get<ExecOperator>()); },
          [] { return UpgradeK3sDistro(Services::Get<ExecOperator>()); }};
}

Result<void> RestartHostK3s() {
  return RestartK3sDistributionForCommonLinux(Services::Get<ExecOperator>());
}

}  // namespace brev
