#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// Where the lifecycle touches the host's file system directly; tests move
// them under a temporary directory.
struct LifecyclePaths {
  std::string scannerDirectory = "/var/run/tarnwick/scanner";
  std::string rancherDirectory = "/etc/rancher";
};
LifecyclePaths& HostPaths();

// Prepares the host for the command and starts the process-wide logger.
class PlatformEnvSetup {
 public:
  virtual ~PlatformEnvSetup() = default;
  // `distribution` and `version` are the host's (OsInfo); `commandName` is
  // "install", "recover" or "uninstall".
  virtual Result<void> SetUpPlatformEnv(const std::string& distribution, double version,
                                        const std::string& commandName) = 0;
};

class DefaultPlatformEnvSetup : public PlatformEnvSetup {
 public:
  Result<void> SetUpPlatformEnv(const std::string& distribution, double version,
                                const std::string& commandName) override;
};

template <>
struct DefaultService<PlatformEnvSetup> {
  static std::unique_ptr<PlatformEnvSetup> Make() {
    return std::make_unique<DefaultPlatformEnvSetup>();
  }
};

// Install and recover: a fresh installation record, the directories and a
// check of /etc/rancher; other commands load the record. Then the logger,
// and on the RHEL family the k3s SELinux package.
Result<void> setUpPlatformEnv(const std::string& distribution, double version,
                              const std::string& commandName);

// The scanner directory and, with an installation directory D, D and its
// bin, data and rancher/k3s directories; the log directory made writable.
Result<void> createRequiredDirectories();

// "mkdir -p path" through the command runner.
Result<void> createDir(const std::string& path);

// An empty /etc/rancher is removed so that the installation can link it to
// D; one with contents stops the installation.
Result<void> cleanupDir();

}  // namespace brev
