#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "k3s/k3s_service.h"

namespace brev {

// The program's entry to k3s management. Callers take a new worker from
// the process-wide factory at each use, so replacing the factory
// substitutes the whole of k3s management.
class OsWorkerInterface {
 public:
  virtual ~OsWorkerInterface() = default;
  virtual Result<bool> IsK3sInstalled() = 0;
};

// The one worker: forwards to its K3sService.
class LinuxWorker : public OsWorkerInterface {
 public:
  explicit LinuxWorker(std::unique_ptr<K3sService> service) : K3sService_(std::move(service)) {}
  Result<bool> IsK3sInstalled() override { return K3sService_->IsK3sInstalled(); }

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
