/*
 * Runs the k3s upgrade as a fixed sequence over the functions in K3sUpgradeOps, so the steps can
 * be exercised without a real host.
 */
#include "maintenance/upgrade.h"

#include "log/logger.h"

namespace brev {

// Each failure is logged and returned at once, so the upgrade starts only after the installation
// check and the first version query have succeeded.
Result<void> PerformUpgrade(const K3sUpgradeOps& ops) {
  Logger& log = CurrentLogger();
  auto installed = ops.isK3sInstalled();
  if (!installed) {
    Error err = Error::Wrap("failed to check whether Brevinode cluster is installed, error: {}",
                            installed.error());
    log.Debug(err.message());
    return Fail(err);
  }
  if (!*installed) {
    log.Debug("Brevinode installation not found");
    return Fail("Brevinode installation not found");
  }
  auto current = ops.getVersion();
  if (!current) {
    log.Error("Failed to get current version of Brevinode k3s");
    return Fail(current.error());
  }
  log.Infof("Current version of k3s - {}", *current);
  if (auto upgraded = ops.upgradeK3sDistro(); !upgraded) {
    log.Error("Failed to upgrade Brevinode k3s");
    return Fail(upgraded.error());
  }
  // Asked again rather than assumed, so the log shows what is installed now. A failure here is
  // returned as an error although the upgrade step itself succeeded.
  auto updated = ops.getVersion();
  if (!updated) {
    log.Error("Failed to get updated version of Brevinode k3s");
    return Fail(updated.error());
  }
  log.Infof("Upgraded version of k3s - {}", *updated);
  log.Info("Brevinode - k3s has been upgraded successfully!");
  return {};
}

}  // namespace brev
