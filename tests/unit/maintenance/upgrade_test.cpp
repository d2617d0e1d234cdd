/*
 * Checks the order and the error reporting of PerformUpgrade, which takes its k3s operations as a
 * set of callables. FakeK3s builds that set from preset answers and logs each call, so a test can
 * compare the exact sequence: installed, version, upgrade, version. A failing step must end the
 * sequence at once, return its message and leave a log entry. The last test uses the real host
 * operations over a fake worker instead.
 */
#include "maintenance/upgrade.h"

#include <gtest/gtest.h>

#include "fakes/fake_os_worker.h"
#include "maintenance/maintenance_fakes.h"

namespace brev {
namespace {

using testing::maint::MaintenanceWorld;

// k3s operations that answer from fields and record the order of calls.
struct FakeK3s {
  // The defaults describe a run that succeeds, moving from v1.29.1 to v1.30.5.
  Result<bool> installed = true;
  std::vector<Result<std::string>> versions = {std::string("v1.29.1"), std::string("v1.30.5")};
  Result<void> upgrade = {};
  std::vector<std::string> calls;

  // The callables capture this, so the FakeK3s must outlive the returned operations and stay at
  // the same address.
  K3sUpgradeOps Ops() {
    return {[this]() {
              calls.push_back("installed");
              return installed;
            },
            [this]() -> Result<std::string> {
              calls.push_back("version");
              auto v = versions.front();
              // Answers are used up in order, but the last one is kept and repeated, so front()
              // stays valid as long as the list began with at least one entry.
              if (versions.size() > 1) versions.erase(versions.begin());
              return v;
            },
            [this]() {
              calls.push_back("upgrade");
              return upgrade;
            }};
  }
};

TEST(PerformUpgrade, LogsBothVersionsAroundTheUpgrade) {
  MaintenanceWorld world;
  FakeK3s k3s;
  ASSERT_TRUE(PerformUpgrade(k3s.Ops()));
  EXPECT_EQ(k3s.calls, (std::vector<std::string>{"installed", "version", "upgrade", "version"}));
  EXPECT_TRUE(world.log->Has(LogLevel::Info, "Current version of k3s - v1.29.1"));
  EXPECT_TRUE(world.log->Has(LogLevel::Info, "Upgraded version of k3s - v1.30.5"));
  EXPECT_TRUE(world.log->Has(LogLevel::Info, "Brevinode - k3s has been upgraded successfully!"));
}

TEST(PerformUpgrade, EachFailureStopsWithItsMessage) {
  struct Case {
    const char* name;
    Result<bool> installed;
    std::vector<Result<std::string>> versions;
    Result<void> upgrade;
    std::string message;
    // The exact calls expected; a list that ends early proves that the later steps were not tried.
    std::vector<std::string> calls;
    std::string logged;
  };
  // The unexpected value converts to Result<bool>, Result<std::string> and Result<void> alike, so
  // one helper serves the three kinds of field.
  auto err = [](const char* text) { return tl::unexpected<Error>(Error(text)); };
  // The returned message and the logged one can differ: for "upgrade" the caller gets "checksum
  // mismatch" while the log names the step that failed.
  const Case cases[] = {
      {"not installed",
       false,
       {std::string("v")},
       {},
       "Brevinode installation not found",
       {"installed"},
       "Brevinode installation not found"},
      {"check fails",
       err("stat: permission denied"),
       {std::string("v")},
       {},
       "failed to check whether Brevinode cluster is installed, error: stat: permission denied",
       {"installed"},
       "failed to check whether Brevinode cluster is installed, error: stat: permission denied"},
      {"first version",
       true,
       {err("no version")},
       {},
       "no version",
       {"installed", "version"},
       "Failed to get current version of Brevinode k3s"},
      {"upgrade",
       true,
       {std::string("v1")},
       err("checksum mismatch"),
       "checksum mismatch",
       {"installed", "version", "upgrade"},
       "Failed to upgrade Brevinode k3s"},
      {"second version",
       true,
       {std::string("v1"), err("no version")},
       {},
       "no version",
       {"installed", "version", "upgrade", "version"},
       "Failed to get updated version of Brevinode k3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceWorld world;
    FakeK3s k3s;
    k3s.installed = c.installed;
    k3s.versions = c.versions;
    k3s.upgrade = c.upgrade;
    auto result = PerformUpgrade(k3s.Ops());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(k3s.calls, c.calls);
    bool logged = false;
    // The level is ignored; one entry with exactly this text is enough.
    for (const auto& [level, message] : world.log->entries) logged |= message == c.logged;
    EXPECT_TRUE(logged) << world.log->All();
  }
}

// The host's upgrade asks the process-wide worker whether k3s is installed,
// so a replaced worker factory decides it (and nothing is downloaded).
TEST(HostK3sUpgradeOps, AskTheWorkerWhetherK3sIsInstalled) {
  MaintenanceWorld world;
  testing::FakeOsWorkerState workers;
  testing::ScopedFakeWorkers scoped(workers);
  auto result = PerformUpgrade(HostK3sUpgradeOps());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Brevinode installation not found");
  // A single recorded call shows that the run stopped at the installation check, before asking for
  // a version.
  EXPECT_EQ(workers.calls, std::vector<std::string>{"IsK3sInstalled"});
}

}  // namespace
}  // namespace brev
