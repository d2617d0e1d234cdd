#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "host/exec_operator.h"
#include "k3s/k3s_artifacts.h"

namespace brev {

// k3s management on this host: every host command runs through the
// process-wide ExecOperator; paths come from the configuration.
class K3sService {
 public:
  virtual ~K3sService() = default;
  virtual Result<std::string> GetVersion() = 0;
  // Loads an image archive into k3s under `repositoryName`.
  virtual Result<void> ImportLocalImage(const std::string& archive,
                                        const std::string& repositoryName) = 0;
  // Fetches and checks what the installation needs, changing nothing on
  // the host.
  virtual Result<K3sArtifacts> PrepareK3sArtifacts() = 0;
  // Installs k3s from `artifacts` and waits until it is ready.
  virtual Result<InstalledCluster> InstallK3sDistributionForCommonLinux(
      const K3sArtifacts& artifacts) = 0;
  // Whether k3s's executables are present, in /usr/local/bin or under the
  // configured installation directory.
  virtual Result<bool> IsK3sInstalled() = 0;
  virtual Result<bool> IsK3sReady() = 0;
  virtual Result<void> RestartK3sDistributionForCommonLinux() = 0;
  virtual Result<void> UninstallK3sDistributionForCommonLinux() = 0;
  virtual Result<void> UpgradeK3sDistributionForCommonLinux() = 0;
};

// The real k3s management. `root` prefixes every host path that is only
// looked at (empty for the host itself; a temporary directory in tests).
class DefaultK3sService : public K3sService {
 public:
  explicit DefaultK3sService(std::string root = "") : root_(std::move(root)) {}
  DefaultK3sService(std::shared_ptr<ExecOperator> op,
                    std::function<void(std::chrono::milliseconds)> sleep, std::string root = "")
      : op(std::move(op)), sleep(std::move(sleep)), root_(std::move(root)) {}
  Result<std::string> GetVersion() override;
  Result<void> ImportLocalImage(const std::string& archive,
                                const std::string& repositoryName) override;
  Result<K3sArtifacts> PrepareK3sArtifacts() override;
  Result<InstalledCluster> InstallK3sDistributionForCommonLinux(
      const K3sArtifacts& artifacts) override;
  Result<bool> IsK3sInstalled() override;
  Result<bool> IsK3sReady() override;
  Result<void> RestartK3sDistributionForCommonLinux() override;
  Result<void> UninstallK3sDistributionForCommonLinux() override;
  Result<void> UpgradeK3sDistributionForCommonLinux() override;

  // Runs every host command; the process-wide operator when null.
  std::shared_ptr<ExecOperator> op;
  // Waits out the settle before the readiness check; a real sleep when
  // empty.
  std::function<void(std::chrono::milliseconds)> sleep;

 private:
  ExecOperator& commands();
  void pause(std::chrono::milliseconds duration);
  Result<void> prepareK3sEnhancedInstall(const K3sArtifacts& artifacts);
  Result<std::string> bundleImageReference(const std::string& archive);

  // Present: true; does not exist: false; any other failure of the query:
  // false and the error.
  Result<bool> isPresent(const std::string& path) const;

  std::string root_;
};

}  // namespace brev
