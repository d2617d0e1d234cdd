/*
 * Runs the real install, recover and uninstall commands over faked services and checks exit
 * status, standard error, log entries and the order of the stages. The app, state and lock fakes
 * write to one journal, so a run reads as a single list from init to unlock. Each fixture test
 * loads the configuration itself, clears the journal to drop the entry this leaves, and then calls
 * run. Two tests at the end do without the fixture and call the scanner directory and flag binding
 * functions directly.
 */
#include "lifecycle/lifecycle_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/root_check.h"
#include "config/install_record.h"
#include "lifecycle/app_service.h"
#include "lifecycle/state_retriever.h"
#include "lifecycle_fakes.h"
#include "preflight/fake_preflight_service.h"

namespace brev {
namespace {

using ::testing::ElementsAre;
using testing::ReadFile;
using testing::lifecycle::Journal;
using testing::lifecycle::LifecycleTest;

// Lets the handlers go past the root check whatever user runs the tests.
class PassingRootChecker : public RootChecker {
 public:
  Result<void> CheckRoot() override { return {}; }
};

class FakePreflightFactory : public PreflightFactory {
 public:
  std::unique_ptr<PreflightService> NewPreflight(TextMode) override {
    return std::make_unique<testing::FakePreflightService>();
  }
};

// The lifecycle's stages as the handlers see them; the lock is taken and
// released through the process-wide fake, as the real stages do.
class FakeAppService : public AppService {
 public:
  explicit FakeAppService(Journal& journal) : journal_(journal) {}
  // The suffix records whether a probe service was passed: install is expected to give "init
  // install with probes", uninstall plain "init uninstall".
  Result<void> InitApp(const std::string& commandName, PreflightService* probes) override {
    journal_.push_back(std::string("init ") + commandName + (probes ? " with probes" : ""));
    // A refused lock ends the method here. The lock was not obtained, so the journal then shows
    // "lock" without "unlock".
    BREV_CHECK(Services::Get<SingleInstance>().CheckLock());
    // A failure after the lock was taken releases it here, before the error reaches the handler.
    // The "prologue fails" case expects exactly one "unlock", so the handler must not add another.
    if (initFailure) {
      (void)Services::Get<SingleInstance>().TryUnlock();
      return Fail(*initFailure);
    }
    return {};
  }
  Result<void> PerformInstallation(const std::string& distribution) override {
    journal_.push_back("install " + distribution);
    if (installFailure) return Fail(*installFailure);
    return {};
  }
  Result<void> PerformUninstallation(const std::string& distribution) override {
    journal_.push_back("uninstall " + distribution);
    if (uninstallFailure) return Fail(*uninstallFailure);
    return {};
  }
  // Does not touch the lock, so the "unlock" that follows "terminate" in the expected journals
  // comes from the code under test.
  Result<void> TerminateApp(const std::string& commandName) override {
    journal_.push_back("terminate " + commandName);
    if (terminateFailure) return Fail(*terminateFailure);
    return {};
  }
  // An empty optional lets the stage succeed; a message makes it fail with that text after the
  // stage has been journaled.
  std::optional<std::string> initFailure, installFailure, uninstallFailure, terminateFailure;

 private:
  Journal& journal_;
};

class FakeStateRetriever : public StateRetrieverService {
 public:
  explicit FakeStateRetriever(Journal& journal) : journal_(journal) {}
  // Journaled before the result is returned, so a failed lookup is visible too and a forced
  // uninstall can be shown to make none.
  Result<std::string> GetActiveState(const proxy::ApplianceTarget&) override {
    journal_.push_back("state");
    return state;
  }
  Result<std::string> state = std::string("TERMINATED");

 private:
  Journal& journal_;
};

// Runs the real commands' handlers over the fake lifecycle.
class HandlerTest : public LifecycleTest {
 public:
  void SetUp() override {
    LifecycleTest::SetUp();
    // The callback runs at each configuration load and reads the members at that moment, so a test
    // must set kubeconfig and forceUninstall before it calls loadConfiguration.
    config->settings = [this](Configuration& c) {
      c.Setting.KubeConfig = kubeconfig;
      c.Setting.ForceUninstall = forceUninstall;
    };
  }
  // The command's exit status, with its standard error in `err`.
  int run(std::unique_ptr<Command> cmd, std::vector<std::string> args) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Both streams are captured around the call and both captures end before returning, because
    // GoogleTest allows one open capture per stream and the table tests call this repeatedly.
    // Standard output is discarded.
    int status = Execute(*cmd, std::move(args));
    ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return status;
  }
  // The lifecycle is faked, so the configuration is loaded here.
  void loadConfiguration(const std::string& commandName) {
    // ASSERT_TRUE needs a function returning void and leaves only this helper, so the calling test
    // carries on after a failure here.
    ASSERT_TRUE(Services::Get<ConfigService>().InitConfig(commandName));
  }

  std::string kubeconfig;
  bool forceUninstall = false;
  std::string err;
  ScopedService<RootChecker, PassingRootChecker> root{std::make_unique<PassingRootChecker>()};
  ScopedService<PreflightFactory, FakePreflightFactory> probes{
      std::make_unique<FakePreflightFactory>()};
  // The journal belongs to the base class, so it is built before these fakes and destroyed after
  // them; they keep a reference to it.
  ScopedService<AppService, FakeAppService> app{std::make_unique<FakeAppService>(journal)};
  ScopedService<StateRetrieverService, FakeStateRetriever> state{
      std::make_unique<FakeStateRetriever>(journal)};
};

TEST_F(HandlerTest, InstallRunsTheStagesInOrderAndReleasesTheLockOnEveryWayOut) {
  // The journal shows how far each run got. With no scanner process, "install k3s" is there but
  // "terminate install" is not: the process lookup comes between the two stages, and its failure
  // still leads to "unlock".
  struct Case {
    const char* name;
    std::function<void(HandlerTest&)> arrange;
    std::vector<std::string> journal;
    int status;
    std::string err;
  } cases[] = {
      {"success",
       [](HandlerTest&) {},
       {"init install with probes", "lock", "install k3s", "terminate install", "unlock"},
       0,
       ""},
      {"lock taken by another run",
       [](HandlerTest& t) {
         t.lock->refusal =
             "detected there is another instance of brevctl running currently, exiting";
       },
       {"init install with probes", "lock"},
       1,
       "Error: detected there is another instance of brevctl running currently, exiting\n"},
      {"prologue fails",
       [](HandlerTest& t) { t.app->initFailure = "Brevinode installation aborted"; },
       {"init install with probes", "lock", "unlock"},
       1,
       "Error: Brevinode installation aborted\n"},
      {"installation fails",
       [](HandlerTest& t) { t.app->installFailure = "error installing Brevinode cluster"; },
       {"init install with probes", "lock", "install k3s", "unlock"},
       1,
       "Error: error installing Brevinode cluster\n"},
      {"no scanner process",
       [](HandlerTest& t) { t.system->pid = tl::unexpected(Error("process not found")); },
       {"init install with probes", "lock", "install k3s", "unlock"},
       1,
       // Installed but not finished: the code is spent, the resume is the
       // way on.
       "Error: process not found\nThe pairing code has been used; run the same command again to "
       "resume (no new pairing code is needed), or run 'brevctl uninstall --force' to remove what "
       "was installed.\nThe log of this run is /var/log/brev/install.log\n"},
      {"terminate fails, only logged",
       [](HandlerTest& t) { t.app->terminateFailure = "progress bar not started"; },
       {"init install with probes", "lock", "install k3s", "terminate install", "unlock"},
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what an earlier case arranged is undone before the next one
    // arranges its own failure.
    app->initFailure.reset();
    app->installFailure.reset();
    app->terminateFailure.reset();
    lock->refusal.reset();
    system->pid = 4242;
    system->changed.clear();
    loadConfiguration("install");
    c.arrange(*this);
    // Cleared after loading, which has just added "config install"; the expected lists start at
    // "init".
    journal.clear();
    EXPECT_EQ(run(MakeInstall(), {"--pairing-code", "pair-1"}), c.status);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(journal, c.journal);
    // Holds for the refused case as well, since the fake sets the flag only when it grants the
    // lock.
    EXPECT_FALSE(lock->held);
  }
  // The last case exits with 0 and prints nothing to standard error, so the log is where its
  // failure has to show.
  EXPECT_TRUE(
      logger->Has(LogLevel::Error, "failed to terminate brevctl, error: progress bar not started"));
}

TEST_F(HandlerTest, InstallGivesTheScannerDirectoryToTheScannersUser) {
  loadConfiguration("install");
  journal.clear();
  ASSERT_EQ(run(MakeInstall(), {"--pairing-code", "pair-1"}), 0) << err;
  // The chain runs from keyword to process to owner to directory. The fake answers "tarnwick" with
  // process 4242, gives the owner as 1001:1002, and records the change as path, octal mode and
  // owner, which yields "700 1001:1002" after the path.
  EXPECT_EQ(system->keywords, std::vector<std::string>{"tarnwick"});
  EXPECT_EQ(system->changed,
            std::vector<std::string>{HostPaths().scannerDirectory + " 700 1001:1002"});
}

TEST_F(HandlerTest, DevelopmentClusterSkipsTheInstallation) {
  // The path goes in twice, through the fake configuration and through the flags, and the two must
  // agree.
  kubeconfig = "/tmp/dev.yaml";
  loadConfiguration("recover");
  journal.clear();
  ASSERT_EQ(run(MakeRecover(), {"--dev", "--brev-kubeconfig", "/tmp/dev.yaml"}), 0) << err;
  // No "install k3s" entry appears, and the scanner directory is left alone below, yet the closing
  // stage and the unlock still take place.
  EXPECT_THAT(journal,
              ElementsAre("init recover with probes", "lock", "terminate recover", "unlock"));
  EXPECT_TRUE(system->changed.empty());
  // The run succeeds although standard error is not empty: the deprecation notice is its whole
  // content.
  EXPECT_EQ(err,
            "Flag --dev has been deprecated, This flag is deprecated and will be removed in the "
            "future.\n");
}

// Without force the reported state decides. "TERMINATED" goes on to the removal, "VERSION-2" and
// "ACTIVE" are refused with warnings, and a failed lookup is refused with errors only. With force
// there is no "state" entry, and the same "VERSION-2" that was refused before is removed.
TEST_F(HandlerTest, UninstallAsksTheApplianceUnlessForced) {
  const std::vector<std::string> refusedActive = {
      "",
      "Brevinode is not ready for uninstall",
      "",
      "Brevinode should be removed from the web console to ensure no data is lost",
      "See " BREVCTL_DOCS_URL "/delete-brevinode for more information",
      "Force uninstallation by providing the --force flag when uninstalling"};
  const std::vector<std::string> refusedUnknown = {
      "",
      "Failed to uninstall Brevinode",
      "",
      "Unable to determine Brevinode status. Check to see if the Brevinode has previously been "
      "removed",
      "Force uninstallation by providing the --force flag when uninstalling",
      ""};
  struct Case {
    const char* name;
    Result<std::string> state;
    bool force;
    std::vector<std::string> journal;
    int status;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  } cases[] = {
      {"terminated",
       std::string("TERMINATED"),
       false,
       {"init uninstall", "lock", "state", "uninstall k3s", "terminate uninstall", "unlock"},
       0,
       {},
       {}},
      {"current layout",
       std::string("VERSION-2"),
       false,
       {"init uninstall", "lock", "state", "unlock"},
       1,
       refusedActive,
       {"", "Failed to uninstall Brevinode", ""}},
      {"older layout still active",
       std::string("ACTIVE"),
       false,
       {"init uninstall", "lock", "state", "unlock"},
       1,
       refusedActive,
       {"", "Failed to uninstall Brevinode", ""}},
      {"state unknown",
       Result<std::string>(tl::unexpected(Error("connection refused"))),
       false,
       {"init uninstall", "lock", "state", "unlock"},
       1,
       {},
       refusedUnknown},
      {"forced",
       std::string("VERSION-2"),
       true,
       {"init uninstall", "lock", "uninstall k3s", "terminate uninstall", "unlock"},
       0,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Warnings and errors are compared as complete lists, so entries left by the previous case
    // would make the next one fail.
    logger->entries.clear();
    state->state = c.state;
    // Force reaches the run both through the loaded configuration and through the flag, and each
    // case sets the two alike.
    forceUninstall = c.force;
    loadConfiguration("uninstall");
    journal.clear();
    EXPECT_EQ(run(MakeUninstall(),
                  c.force ? std::vector<std::string>{"--force"} : std::vector<std::string>{}),
              c.status);
    EXPECT_EQ(journal, c.journal);
    EXPECT_EQ(logger->Messages(LogLevel::Warning), c.warnings);
    EXPECT_EQ(logger->Messages(LogLevel::Error), c.errors);
    // Compares two truth values, so it demands silence on success and some message on failure.
    EXPECT_EQ(err.empty(), c.status == 0) << err;
  }
}

TEST_F(HandlerTest, UninstallRewritesTheRecordWithoutItsLogDirectory) {
  loadConfiguration("uninstall");
  // Set after loading, directly in the configuration the handler will use. The default state
  // "TERMINATED" lets this unforced run reach the rewrite.
  Config().InstallInfo.LogDir = "/opt/logs";
  journal.clear();
  ASSERT_EQ(run(MakeUninstall(), {}), 0) << err;
  // The value must be gone while the "logdir" key stays in the file, so a record that was simply
  // deleted or lost the key would not pass.
  EXPECT_EQ(ReadFile(home.path() / ".brevinode").find("/opt/logs"), std::string::npos);
  EXPECT_NE(ReadFile(home.path() / ".brevinode").find("logdir"), std::string::npos);
}

// k3s stays when its removal fails: the command fails, the lock goes, and
// the installation record is left as it was (it still describes what is
// installed), with no success reported.
TEST_F(HandlerTest, UninstallWhoseK3sRemovalFailsKeepsTheRecordAndReleasesTheLock) {
  forceUninstall = true;
  loadConfiguration("uninstall");
  const std::string record = "logdir: /opt/logs\ninstalldir: /opt/brevinode\nversion: 2\n";
  // Written by hand after loading, so the comparison of the full text below would notice a rewrite
  // of the record.
  home.Write(".brevinode", record);
  app->uninstallFailure = "exit status 1: k3s-uninstall.sh: cannot stop k3s";
  journal.clear();
  EXPECT_EQ(run(MakeUninstall(), {"--force"}), 1);
  EXPECT_EQ(journal,
            (std::vector<std::string>{"init uninstall", "lock", "uninstall k3s", "unlock"}));
  EXPECT_FALSE(lock->held);
  EXPECT_EQ(ReadFile(home.path() / ".brevinode"), record);
  EXPECT_NE(err.find("Error: exit status 1: k3s-uninstall.sh: cannot stop k3s"), std::string::npos)
      << err;
}

TEST(ScannerDirectory, FailuresOfTheProcessLookupAreReturned) {
  testing::lifecycle::FakeSystemOperations* fake = nullptr;
  auto owned = std::make_unique<testing::lifecycle::FakeSystemOperations>();
  // The plain pointer is taken before ownership moves into the scoped service, and is valid for as
  // long as that service lives.
  fake = owned.get();
  ScopedService<SystemOperations, testing::lifecycle::FakeSystemOperations> system(
      std::move(owned));
  fake->pid = tl::unexpected(Error("process not found"));
  auto failed = checkPermissionsForScannerDirectory();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "process not found");
  // The failed lookup must end the function before any mode or owner is changed.
  EXPECT_TRUE(fake->changed.empty());
}

// The installation's address: api-url, when given, wins over
// cloud-api-base-url, whatever their order on the command line.
TEST(InstallBindings, ApiUrlIsBoundLastAndOnlyWhenGiven) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> address;
  } cases[] = {
      {{}, ""},
      {{"--cloud-api-base-url", "https://base.example.test"}, "https://base.example.test"},
      {{"--api-url", "https://api.example.test", "--cloud-api-base-url",
        "https://base.example.test"},
       "https://api.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.front());
    auto cmd = MakeInstall();
    // The parser is handed the arguments last first; the table keeps them in the order they would
    // be typed.
    std::vector<std::string> reversed(c.args.rbegin(), c.args.rend());
    cmd->Flags().parse(reversed);
    ASSERT_TRUE(bindInstallCommandLineFlags(*cmd));
    EXPECT_EQ(Store().GetString("brev.cloudapibaseurl"), c.address);
    // The store outlives the command, so an address bound by one case would still be there for the
    // next.
    Store().Reset();
  }
}

}  // namespace
}  // namespace brev
