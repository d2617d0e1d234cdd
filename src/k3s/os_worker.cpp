/*
 * Starts the progress bar with a step count before each install, uninstall or upgrade and then
 * passes the call to the worker's service; a bar that fails to start ends the operation before the
 * service is called. The default factory gives each worker a service and an executor of its own.
 */
#include "k3s/os_worker.h"

#include "common/services.h"
#include "config/configuration.h"
#include "log/logger.h"
#include "term/progress_bar.h"

namespace brev {
namespace {

Result<void> startProgressBar(int64_t steps) {
  auto started = Services::Get<ProgressBar>().InitProgressBar(steps);
  if (!started) {
    CurrentLogger().Error("failed to initialize progress bar");
    return Fail(started.error());
  }
  return {};
}

// The bootstrap objects, two steps of its own and, in registry mode, the
// preparation's commands (one more for the /etc/rancher link with D).
int64_t installSteps() {
  const Configuration& config = Config();
  int64_t steps = config.Setting.StepCount + 2;
  // With StepCount 20 in registry mode, an empty InstallDir gives 20 + 2 + 4 = 26 steps, a set one
  // 27.
  if (config.Setting.HalvexRegistry) steps += config.InstallInfo.InstallDir.empty() ? 4 : 5;
  return steps;
}

}  // namespace

Result<InstalledCluster> LinuxWorker::InstallK3sDistro(const K3sArtifacts& artifacts) {
  BREV_CHECK(startProgressBar(installSteps()));
  return K3sService_->InstallK3sDistributionForCommonLinux(artifacts);
}

Result<void> LinuxWorker::UninstallK3sDistro() {
  BREV_CHECK(startProgressBar(1));
  return K3sService_->UninstallK3sDistributionForCommonLinux();
}

Result<void> LinuxWorker::UpgradeK3sDistro() {
  BREV_CHECK(startProgressBar(1));
  return K3sService_->UpgradeK3sDistributionForCommonLinux();
}

OsWorkerFactory& WorkerFactory() {
  static OsWorkerFactory factory = [] {
    auto op = std::make_shared<DefaultExecOperator>();
    // The lambda holds a shared_ptr copy, so the executor stays alive as long as the sleep
    // function does.
    auto sleep = [op](std::chrono::milliseconds duration) { op->sleep(duration); };
    return std::make_unique<LinuxWorker>(std::make_unique<DefaultK3sService>(op, sleep));
  };
  return factory;
}

std::unique_ptr<OsWorkerInterface> NewOsWorker() { return WorkerFactory()(); }

}  // namespace brev
