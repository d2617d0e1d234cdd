#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "k3s/k3s_service.h"

namespace brev {

// The program's entry to k3s management. Callers take a new worker from
// the process-wide factory at each use, so replacing the factory
// substitutes the whole of k3s management.
class OsWorkerInterface {
 public:
  virtual ~OsWorkerInterface() = default;
  // The running k3s's version ("v1.30.5").
  virtual Result<std::string> GetVersion() = 0;
  // Fetches and checks the installation's files without changing the host.
  virtual Result<K3sArtifacts> PrepareK3sDistro() = 0;
  // Installs k3s from `artifacts`; answers how to reach the new cluster.
  virtual Result<InstalledCluster> InstallK3sDistro(const K3sArtifacts& artifacts) = 0;
  virtual Result<bool> IsK3sInstalled() = 0;
  virtual Result<bool> IsK3sReady() = 0;
  virtual Result<void> RestartK3s() = 0;
  virtual Result<void> UninstallK3sDistro() = 0;
  virtual Result<void> UpgradeK3sDistro() = 0;
};

// The one worker: forwards to its K3sService.
class LinuxWorker : public OsWorkerInterface {
 public:
  explicit LinuxWorker(std::unique_ptr<K3sService> service) : K3sService_(std::move(service)) {}
  Result<std::string> GetVersion() override { return K3sService_->GetVersion(); }
  Result<K3sArtifacts> PrepareK3sDistro() override { return K3sService_->PrepareK3sArtifacts(); }
  Result<InstalledCluster> InstallK3sDistro(const K3sArtifacts& artifacts) override;
  Result<bool> IsK3sInstalled() override { return K3sService_->IsK3sInstalled(); }
  Result<bool> IsK3sReady() override { return K3sService_->IsK3sReady(); }
  Result<void> RestartK3s() override { return K3sService_->RestartK3sDistributionForCommonLinux(); }
  Result<void> UninstallK3sDistro() override;
  Result<void> UpgradeK3sDistro() override;

 private:
  std::unique_ptr<K3sService> K3sService_;
};

using OsWorkerFactory = std::function<std::unique_ptr<OsWorkerInterface>()>;

// The process-wide factory; by default it builds a LinuxWorker over the real
// k3s management on every call. Replace it before any thread uses it.
OsWorkerFactory& WorkerFactory();

// A new worker from the process-wide factory.
std::unique_ptr<OsWorkerInterface> NewOsWorker();

}  // namespace brev
