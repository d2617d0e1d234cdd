#include "diagnostics/support_bundle.h"

#include "config/configuration.h"
#include "diagnostics/cluster_info_collector.h"
#include "diagnostics/container_logs_collector.h"
#include "diagnostics/file_collector.h"
#include "diagnostics/zip_archive.h"
#include "k3s/os_worker.h"
#include "kube/kube_client_factory.h"
#include "log/logger.h"

namespace brev {

std::optional<std::string> CollectSupportBundle() {
  Logger& log = CurrentLogger();
  const Configuration& config = Config();

  auto installed = NewOsWorker()->IsK3sInstalled();
  if (!installed || !*installed) {
    log.Warn("we could not find brev installation, this bundle will contain limited information");
  }

  std::vector<std::unique_ptr<Collector>> collectors;
  auto client = GetKubeClientFactory().NewKubeClient(config.Setting.KubeConfig);
  if (!client) {
    log.Debugf("Error creating kubeClient: {}", client.error().message());
    log.Info("Skipping container logs collection due to kubeClient error");
  } else {
    collectors.push_back(std::make_unique<ContainerLogsCollector>(*client));
  }
  collectors.push_back(
      std::make_unique<ClusterInfoCollector>(config.InstallInfo.InstallDir, HostCommandTimeout()));
  collectors.push_back(std::make_unique<FileCollector>(
      DefaultFileSources(config.InstallInfo.LogDir, config.InstallInfo.InstallDir)));

  CollectAll(collectors);

  std::string path =
      SupportBundlePath(config.Setting.SupportBundleDirectory, std::chrono::system_clock::now());
  if (auto written = WriteSupportBundle(path, collectors); !written) {
    log.Errorf("Unable to create support bundle: {}", written.error().message());
    return std::nullopt;
  }
  log.Infof("Successfully exported support bundle: {}", path);
  log.Infof("Please upload {} to our Support Portal, when reporting any Brevinode issues", path);
  log.Info("");
  return path;
}

}  // namespace brev
