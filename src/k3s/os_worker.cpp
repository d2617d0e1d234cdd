#include "k3s/os_worker.h"

namespace brev {

OsWorkerFactory& WorkerFactory() {
  static OsWorkerFactory factory = [] {
    return std::make_unique<LinuxWorker>(std::make_unique<DefaultK3sService>());
  };
  return factory;
}

std::unique_ptr<OsWorkerInterface> NewOsWorker() { return WorkerFactory()(); }

}  // namespace brev
