/*
 * Replaces the k3s worker with one that returns preset answers and journals its operations.
 * Answers and journal live in a state object owned by the test, not in the worker, so they outlast
 * workers the code under test creates and drops. A scope guard swaps the worker factory, and both
 * it and the workers hold references, so the state must be declared before the guard.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "k3s/os_worker.h"

namespace brev::testing {

// A k3s worker whose answers a test sets; it records each operation asked
// of it, in order, by the interface's names.
struct FakeOsWorkerState {
  // Answers are fixed: a successful install does not turn this true, so a test sets it itself.
  Result<bool> installed = false;
  Result<bool> ready = true;
  Result<std::string> version = std::string("v1.30.5");
  Result<void> prepare, install, restart, uninstall, upgrade;
  // What a successful InstallK3sDistro answers.
  InstalledCluster cluster{"/etc/rancher/k3s/k3s.yaml", ""};
  std::vector<std::string> calls;
  int workersMade = 0;
};

class FakeOsWorker : public OsWorkerInterface {
 public:
  explicit FakeOsWorker(FakeOsWorkerState& state) : state_(state) {}
  Result<std::string> GetVersion() override { return record("GetVersion", state_.version); }
  Result<K3sArtifacts> PrepareK3sDistro() override {
    // The returned copy is ignored because its type carries no artifacts; the call is made for the
    // journal entry, which is written even when preparing fails.
    record("PrepareK3sDistro", state_.prepare);
    if (!state_.prepare) return Fail(state_.prepare.error());
    return K3sArtifacts{};
  }
  Result<InstalledCluster> InstallK3sDistro(const K3sArtifacts&) override {
    record("InstallK3sDistro", state_.install);
    if (!state_.install) return Fail(state_.install.error());
    return state_.cluster;
  }
  Result<bool> IsK3sInstalled() override { return record("IsK3sInstalled", state_.installed); }
  Result<bool> IsK3sReady() override { return record("IsK3sReady", state_.ready); }
  Result<void> RestartK3s() override { return record("RestartK3s", state_.restart); }
  Result<void> UninstallK3sDistro() override {
    return record("UninstallK3sDistro", state_.uninstall);
  }
  Result<void> UpgradeK3sDistro() override { return record("UpgradeK3sDistro", state_.upgrade); }

 private:
  template <class T>
  T record(const char* name, const T& answer) {
    state_.calls.emplace_back(name);
    return answer;
  }
  FakeOsWorkerState& state_;
};

// Puts a factory of FakeOsWorkers over `state` in place for the scope.
class ScopedFakeWorkers {
 public:
  // The old factory is saved in the initialiser, before the body overwrites it.
  explicit ScopedFakeWorkers(FakeOsWorkerState& state) : saved_(WorkerFactory()) {
    WorkerFactory() = [&state] {
      ++state.workersMade;
      return std::make_unique<FakeOsWorker>(state);
    };
  }
  // Nested guards must end in reverse order, or an older factory is put back too early.
  ~ScopedFakeWorkers() { WorkerFactory() = saved_; }
  ScopedFakeWorkers(const ScopedFakeWorkers&) = delete;
  ScopedFakeWorkers& operator=(const ScopedFakeWorkers&) = delete;

 private:
  OsWorkerFactory saved_;
};

}  // namespace brev::testing
