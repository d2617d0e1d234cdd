#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/single_instance.h"
#include "common/services.h"
#include "config/config_service.h"
#include "config/config_store.h"
#include "config/configuration.h"
#include "fakes/fake_command_runner.h"
#include "fakes/fake_config_utils.h"
#include "fakes/fake_os_worker.h"
#include "fakes/fake_progress.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_config.h"
#include "host/system_operations.h"
#include "kube/kube_fakes.h"
#include "lifecycle/platform_env.h"
#include "term/cursor.h"
#include "test_support.h"

// The host, terminal and configuration of the lifecycle's tests. Each fake
// records what it was asked, in order, into one shared journal so that a
// test can check the order of the flow's steps.
namespace brev::testing::lifecycle {

using Journal = std::vector<std::string>;

class FakeSingleInstance : public SingleInstance {
 public:
  explicit FakeSingleInstance(Journal& journal) : journal_(journal) {}
  Result<void> CheckLock() override {
    // Recorded before the refusal is looked at, so a refused attempt is still in the journal while
    // the flag stays false.
    journal_.push_back("lock");
    if (refusal) return Fail(*refusal);
    held = true;
    return {};
  }
  void NewSingle() override {}
  // Succeeds even when the lock is not held. A second release therefore shows only as another
  // "unlock" in the journal, not as an error.
  Result<void> TryUnlock() override {
    journal_.push_back("unlock");
    held = false;
    return {};
  }
  bool held = false;
  std::optional<std::string> refusal;

 private:
  Journal& journal_;
};

// Fills the record as configuration loading would for the command, then
// applies the test's own settings.
class FakeConfigService : public ConfigService {
 public:
  explicit FakeConfigService(Journal& journal) : journal_(journal) {}
  Result<void> InitConfig(const std::string& commandName) override {
    journal_.push_back("config " + commandName);
    // Returns before the configuration is touched, so a failed load leaves the earlier values in
    // place.
    if (failure) return Fail(*failure);
    Configuration& c = Config();
    c.Setting.Silent = true;  // no banner on the test's output
    // Maps the command to the noun for its action, for example "recover" to "recovery"; a name
    // other than these three gets an empty text.
    c.Setting.CommandAction = commandName == "install"     ? "installation"
                              : commandName == "recover"   ? "recovery"
                              : commandName == "uninstall" ? "uninstallation"
                                                           : "";
    c.Kubernetes.Distribution = "k3s";
    c.Kubernetes.ClusterCIDR = "10.42.0.0/16";
    c.Kubernetes.ServiceCIDR = "10.43.0.0/16";
    c.OsInfo = {"ubuntu", 22.04, "amd64"};
    c.Brev.Region.Assign("us");
    c.Brev.CloudAPIBaseURL = "https://api.us.example.test";
    c.Brev.HalvexRegistryURL = "registry.example.test";
    c.Brev.PairingCode = "pair-1";
    c.Brev.RecoveryCode = "recover-1";
    // The name follows the command: "install" gives /var/log/brev/install.log, the path that the
    // resume hint in the install test quotes.
    c.Log.Path = "/var/log/brev/" + commandName + ".log";
    // Runs last, so that a test's own values replace the defaults above.
    if (settings) settings(c);
    return {};
  }
  std::optional<std::string> failure;
  std::function<void(Configuration&)> settings;

 private:
  Journal& journal_;
};

class FakePlatformEnvSetup : public PlatformEnvSetup {
 public:
  explicit FakePlatformEnvSetup(Journal& journal) : journal_(journal) {}
  // The number is left unnamed and out of the journal; an entry reads like "platform k3s install".
  Result<void> SetUpPlatformEnv(const std::string& distribution, double,
                                const std::string& commandName) override {
    journal_.push_back("platform " + distribution + " " + commandName);
    if (failure) return Fail(*failure);
    return {};
  }
  std::optional<std::string> failure;

 private:
  Journal& journal_;
};

// Only the final restoring of the cursor is journaled. Erasing and moving give back empty text and
// leave no entry, so redrawing does not disturb a test's expected order.
class FakeCursor : public Cursor {
 public:
  explicit FakeCursor(Journal& journal) : journal_(journal) {}
  std::string EraseCurrentLine(bool) override { return ""; }
  Result<std::string> MoveDown(bool, int) override { return std::string(); }
  Result<std::string> MoveUp(bool, int) override { return std::string(); }
  std::string RestoreCursorToEnding(bool) override {
    journal_.push_back("cursor");
    return "";
  }

 private:
  Journal& journal_;
};

// The appliance's scanner process and the directory's owner.
class FakeSystemOperations : public SystemOperations {
 public:
  Result<void> ChangeConfigDirectory(const std::string& path, mode_t mode, int uid,
                                     int gid) override {
    // The mode is written in octal without a leading zero, so 0700 appears as "700" in the
    // expected text.
    changed.push_back(fmt::format("{} {:o} {}:{}", path, mode, uid, gid));
    return {};
  }
  Result<int> GetPIDByKeyword(const std::string& keyword) override {
    // Noted before the result is returned, so the keyword can be checked for a failed lookup too.
    keywords.push_back(keyword);
    return pid;
  }
  Result<ProcessOwner> GetProcessUIDGID(int) override { return owner; }

  // Holds either a process number or an error; a test assigns an error to make the lookup fail.
  Result<int> pid = 4242;
  ProcessOwner owner{1001, 1002};
  std::vector<std::string> keywords;
  std::vector<std::string> changed;
};

// Every service of the lifecycle replaced, a fresh configuration, HOME in a
// temporary directory and the host paths below it.
class LifecycleTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Only the two paths are set here; the directories themselves are not created.
    HostPaths() =
        LifecyclePaths{(home.path() / "scanner").string(), (home.path() / "etc-rancher").string()};
  }
  void TearDown() override {
    // GoogleTest calls this before the members are destroyed. Without it, the next test in the
    // process would start with paths into a deleted directory and with this test's stored
    // settings.
    HostPaths() = LifecyclePaths{};
    Store().Reset();
  }

  // Declaration order matters, because members are built downwards and destroyed upwards. The
  // journal must precede the fakes that refer to it, the temporary directory must precede the HOME
  // setting made from its path, and the worker state must precede the object built on it.
  ScopedConfig configuration;
  Journal journal;
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.str()};
  ScopedRecordingLogger logger;
  FakeOsWorkerState worker;
  ScopedFakeWorkers workers{worker};
  ScopedService<SingleInstance, FakeSingleInstance> lock{
      std::make_unique<FakeSingleInstance>(journal)};
  ScopedService<ConfigService, FakeConfigService> config{
      std::make_unique<FakeConfigService>(journal)};
  ScopedService<PlatformEnvSetup, FakePlatformEnvSetup> platform{
      std::make_unique<FakePlatformEnvSetup>(journal)};
  ScopedService<ProgressBar, FakeProgressBar> bar{std::make_unique<FakeProgressBar>(journal)};
  ScopedService<Cursor, FakeCursor> cursor{std::make_unique<FakeCursor>(journal)};
  ScopedService<SpinnerService, FakeSpinner> spinner{std::make_unique<FakeSpinner>()};
  ScopedService<ConfigUtilsService, FakeConfigUtils> prompt{std::make_unique<FakeConfigUtils>()};
  ScopedService<CommandRunner, FakeCommandRunner> runner{std::make_unique<FakeCommandRunner>()};
  ScopedService<SystemOperations, FakeSystemOperations> system{
      std::make_unique<FakeSystemOperations>()};
};

}  // namespace brev::testing::lifecycle
