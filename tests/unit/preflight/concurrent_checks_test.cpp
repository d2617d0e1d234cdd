#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "fake_preflight_service.h"
#include "preflight/checks.h"

namespace brev {
namespace {

// A host whose probes of six different checks each hold their check at a
// gate until all six have reached it. Checks run one after another never
// get past the first gate; the wait is bounded only so that such a fault
// fails the test instead of hanging it.
class GatedPreflightService : public testing::FakePreflightService {
 public:
  static constexpr int kGated = 6;

  // The probes that reached the gate while every other gated probe was
  // still waiting too.
  std::set<std::string> MetAtTheGate() {
    std::lock_guard lock(mutex_);
    return met_;
  }

  Result<int32_t> GetSystemCPU() override {
    arrive("cpu");
    return FakePreflightService::GetSystemCPU();
  }
  Result<uint64_t> GetSystemMemory() override {
    arrive("memory");
    return FakePreflightService::GetSystemMemory();
  }
  Result<NdotsOptions> CheckIfHostHasNdots() override {
    arrive("ndots");
    return FakePreflightService::CheckIfHostHasNdots();
  }
  Result<bool> CheckKernelCorePattern() override {
    arrive("core pattern");
    return FakePreflightService::CheckKernelCorePattern();
  }
  Result<void> TestHTTPConnection(const std::string& url, const std::vector<int>& codes) override {
    arrive("http");
    return FakePreflightService::TestHTTPConnection(url, codes);
  }
  Result<void> TestGRPCConnection(const std::string& target, Tls tls) override {
    arrive("grpc");
    return FakePreflightService::TestGRPCConnection(target, tls);
  }

 private:
  void arrive(const std::string& probe) {
    std::unique_lock lock(mutex_);
    if (!arrived_.insert(probe).second) return;  // only a check's first probe waits
    gate_.notify_all();
    if (gate_.wait_for(lock, std::chrono::seconds(30),
                       [this] { return arrived_.size() == kGated; })) {
      met_.insert(probe);
    }
  }

  std::mutex mutex_;
  std::condition_variable gate_;
  std::set<std::string> arrived_;
  std::set<std::string> met_;
};

TEST(RunPreflightChecksConcurrently, EveryCheckIsUnderWayBeforeAnyHasFinished) {
  testing::ScopedPreflightConfig config;
  GatedPreflightService host;

  auto results = runPreflightChecks(host);

  EXPECT_EQ(host.MetAtTheGate(),
            (std::set<std::string>{"cpu", "memory", "ndots", "core pattern", "http", "grpc"}));
  EXPECT_EQ(results.size(), 15u);  // and every check came back
}

}  // namespace
}  // namespace brev
