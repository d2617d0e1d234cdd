/*
 * Restarts k3s through systemd in one shell line, where && starts the service only after a
 * successful stop; details of a failure go to the debug log.
 */
#include "k3s/k3s_maintenance.h"
#include "log/logger.h"

namespace brev {

Result<void> RestartK3sDistributionForCommonLinux(ExecOperator& op) {
  auto result =
      op.Executep({"systemctl stop k3s && systemctl start k3s", "Restarting k3s cluster", true});
  if (!result) {
    CurrentLogger().Debugf("error restarting Brevinode cluster (k3s): error: {}",
                           result.error().message());
    return Fail("error restarting Brevinode cluster, please check k3s.log for more details");
  }
  return {};
}

}  // namespace brev
