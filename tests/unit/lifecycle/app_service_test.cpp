#include "lifecycle/app_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/install_record.h"
#include "k3s/bootstrap_handoff.h"
#include "lifecycle_fakes.h"
#include "preflight/fake_preflight_service.h"

namespace brev {
namespace {

using ::testing::ElementsAre;
using testing::FakePreflightService;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::lifecycle::LifecycleTest;

// Workers whose installation ends as the real one does: by calling the
// bootstrap hand-off with the new cluster's kubeconfig.
class HandOffWorker : public testing::FakeOsWorker {
 public:
  using FakeOsWorker::FakeOsWorker;
  Result<void> InstallK3sDistro() override {
    BREV_CHECK(FakeOsWorker::InstallK3sDistro());
    return BootstrapHandoff()("/etc/rancher/k3s/k3s.yaml", "[{\"kind\":\"Namespace\"}]",
                              "img@sha256:1");
  }
};

class ScopedFakeWorkersWithHandOff {
 public:
  explicit ScopedFakeWorkersWithHandOff(testing::FakeOsWorkerState& state)
      : saved_(WorkerFactory()) {
    WorkerFactory() = [&state] { return std::make_unique<HandOffWorker>(state); };
  }
  ~ScopedFakeWorkersWithHandOff() { WorkerFactory() = saved_; }

 private:
  OsWorkerFactory saved_;
};

constexpr const char* kObjects =
    R"([{"kind":"Namespace","metadata":{"name":"tarnwick"}},)"
    R"({"kind":"Deployment","metadata":{"name":"tarnwick","namespace":"tarnwick"}},)"
    R"({"kind":"Secret","metadata":{"name":"creds","namespace":"tarnwick"}}])";

// The application with its bootstrap entry points recorded into the
// journal: the cloud answers kObjects, the cluster accepts them.
class AppServiceTest : public LifecycleTest {
 public:
  void SetUp() override {
    LifecycleTest::SetUp();
    app.bootstrap.getObjects = [this](PairingKind kind, DevelopmentMode dev,
                                      const std::string& inventory, const std::string& api,
                                      std::string_view code) -> Result<std::string> {
      journal.push_back(
          fmt::format("pair {} {} {} {} {}", kind == PairingKind::Recover ? "recover" : "register",
                      dev == DevelopmentMode::On ? "dev" : "prod", inventory, api, code));
      if (pairingFailure) return Fail(*pairingFailure);
      return objects;
    };
    app.bootstrap.countObjects = [](const std::string& objs) -> Result<std::size_t> {
      auto parsed = nlohmann::json::parse(objs, nullptr, false);
      if (!parsed.is_array()) return Fail("bootstrap objects are not a JSON array");
      return parsed.size();
    };
    app.bootstrap.bootstrap = [this](const std::string& kubeconfig, const std::string& objs,
                                     const std::string& image) -> Result<void> {
      journal.push_back("bootstrap " + kubeconfig + " [" + image + "]");
      bootstrapped = objs;
      return {};
    };
  }

  void TearDown() override {
    BootstrapHandoff() = savedHandOff;  // the installation wires it to `app`
    LifecycleTest::TearDown();
  }

  BootstrapHandoffFunction savedHandOff = BootstrapHandoff();
  DefaultAppService app;
  std::string objects = kObjects;
  std::optional<std::string> pairingFailure;
  std::string bootstrapped;
  std::unique_ptr<FakePreflightService> host =
      std::make_unique<FakePreflightService>();  // passes every check
};

TEST_F(AppServiceTest, InstallPreparesEverythingAndKeepsTheLock) {
  ASSERT_TRUE(app.InitApp("install", host.get()));
  EXPECT_THAT(journal, ElementsAre("lock", "config install", "platform ubuntu install",
                                   "pair register prod  https://api.us.example.test pair-1"));
  EXPECT_TRUE(lock->held);
  EXPECT_EQ(worker.calls, std::vector<std::string>{"IsK3sInstalled"});
  EXPECT_FALSE(host->Calls().empty()) << "the preflight checks ran";

  const Configuration& c = Config();
  EXPECT_EQ(c.Setting.BootstrapObjects, kObjects);
  EXPECT_EQ(c.Setting.StepCount, 5);  // three objects and two steps of the bootstrap
  EXPECT_TRUE(logger->Has(LogLevel::Debug, "the count of bootstrap objects: 3"));
  EXPECT_TRUE(logger->Has(LogLevel::Info,
                          "Connecting to Brevinode API at https://api.us.example.test "
                          "(Region: us)"));
  EXPECT_TRUE(logger->Has(LogLevel::Info,
                          "Brevinode installation is currently in progress, for detailed logs "
                          "please check /var/log/brev/install.log"));
  EXPECT_THAT(ReadFile(home.path() / ".brevinode"), HasSubstr("version:"));
}

TEST_F(AppServiceTest, RecoverPairsWithTheRecoveryCodeAndIsNeverRefusedAnExistingCluster) {
  worker.installed = true;
  config->settings = [](Configuration& c) { c.InstallInfo.InstallDir = "/data/brevinode"; };
  ASSERT_TRUE(app.InitApp("recover", host.get()));
  EXPECT_EQ(journal.back(), "pair recover prod  https://api.us.example.test recover-1");
  EXPECT_TRUE(logger->Has(LogLevel::Info, "Installing Brevinode to /data/brevinode"));
  EXPECT_TRUE(logger->Has(LogLevel::Info,
                          "Brevinode recovery is currently in progress, for detailed logs please "
                          "check /var/log/brev/recover.log"));
}

TEST_F(AppServiceTest, EveryFailureAfterTheLockReleasesIt) {
  struct Case {
    const char* name;
    std::function<void(AppServiceTest&)> arrange;
    std::string message;
  } cases[] = {
      {"configuration", [](AppServiceTest& t) { t.config->failure = "please input pairing code"; },
       "please input pairing code"},
      {"macOS",
       [](AppServiceTest& t) {
         t.config->settings = [](Configuration& c) { c.OsInfo.Distribution = "darwin"; };
       },
       "Brevinode Cluster installation is currently not supported on macOS"},
      {"platform",
       [](AppServiceTest& t) { t.platform->failure = "error creating install directory"; },
       "error creating install directory"},
      {"preflight failure", [](AppServiceTest& t) { t.host->cpus = 1; },
       "Brevinode installation aborted"},
      {"existing k3s", [](AppServiceTest& t) { t.worker.installed = true; },
       "Brevinode is already installed, nothing more to do"},
      {"cloud", [](AppServiceTest& t) { t.pairingFailure = "pairing code already used"; },
       "pairing code already used"},
      {"objects not an array", [](AppServiceTest& t) { t.objects = "{}"; },
       "bootstrap objects are not a JSON array"},
      {"configured cluster outside development",
       [](AppServiceTest& t) {
         t.config->settings = [](Configuration& c) { c.Setting.KubeConfig = "/tmp/k.yaml"; };
       },
       "setting.kubeconfig needs development mode (setting.development): without it nothing "
       "would be installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    journal.clear();
    worker = {};
    host = std::make_unique<FakePreflightService>();
    config->failure.reset();
    config->settings = nullptr;
    platform->failure.reset();
    pairingFailure.reset();
    objects = kObjects;
    c.arrange(*this);
    ::testing::internal::CaptureStdout();
    auto failed = app.InitApp("install", host.get());
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_FALSE(lock->held);
    EXPECT_EQ(journal.back(), "unlock");
    EXPECT_TRUE(Config().Setting.BootstrapObjects.empty());
  }
}

TEST_F(AppServiceTest, AnotherRunningInstanceStopsBeforeAnythingElse) {
  lock->refusal = "detected there is another instance of brevctl running currently, exiting";
  auto failed = app.InitApp("install", host.get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), *lock->refusal);
  EXPECT_EQ(journal, std::vector<std::string>{"lock"});  // not even an unlock of another's lock
}

TEST_F(AppServiceTest, DevelopmentWithAClusterBootstrapsIntoItAndSkipsTheHostChecks) {
  config->settings = [](Configuration& c) {
    c.Setting.Development = true;
    c.Setting.KubeConfig = "/tmp/dev-cluster.yaml";
    c.Brev.InventoryFile = "inventory.json";
  };
  ASSERT_TRUE(app.InitApp("install", host.get()));
  EXPECT_THAT(journal,
              ElementsAre("lock", "config install", "platform ubuntu install",
                          "pair register dev inventory.json https://api.us.example.test pair-1",
                          "bar 5", "bootstrap /tmp/dev-cluster.yaml []", "bar end"));
  EXPECT_EQ(bootstrapped, kObjects);
  EXPECT_TRUE(host->Calls().empty());
  EXPECT_TRUE(worker.calls.empty());
  EXPECT_TRUE(Config().Setting.BootstrapObjects.empty());
}

TEST_F(AppServiceTest, BundleModeCountsTheObjectsWithoutTheServerlessAddOn) {
  config->settings = [](Configuration& c) { c.Brev.UseBundle = true; };
  objects = R"([{"kind":"Namespace","metadata":{"name":"knative-serving"}},)"
            R"({"kind":"Deployment","metadata":{"name":"tarnwick","namespace":"tarnwick"}}])";
  ASSERT_TRUE(app.InitApp("install", host.get()));
  EXPECT_EQ(Config().Setting.StepCount, 3);
  EXPECT_EQ(Config().Setting.BootstrapObjects,
            R"([{"kind":"Deployment","metadata":{"name":"tarnwick","namespace":"tarnwick"}}])");
}

TEST_F(AppServiceTest, UninstallChecksForK3sOutsideDevelopmentOnly) {
  ASSERT_FALSE(app.InitApp("uninstall", nullptr));
  EXPECT_FALSE(lock->held);

  journal.clear();
  config->settings = [](Configuration& c) { c.Setting.Development = true; };
  ASSERT_TRUE(app.InitApp("uninstall", nullptr));
  EXPECT_THAT(journal, ElementsAre("lock", "config uninstall", "platform ubuntu uninstall"));
  EXPECT_TRUE(logger->Has(LogLevel::Info,
                          "Brevinode uninstallation is currently in progress, for detailed logs "
                          "please check /var/log/brev/uninstall.log"));
}

// The operator's say over a host that is not quite right.
TEST_F(AppServiceTest, PreflightVerdictsAndTheQuestion) {
  const std::string question =
      "\nIf you continue with the setup, Brevinode may not function correctly\n"
      "Do you wish to continue with the setup? (y/yes to continue)\n";
  struct Case {
    const char* name;
    bool failure;
    bool warning;
    bool forceProceed;
    bool silent;
    std::optional<bool> answer;  // none: the terminal has nothing to read
    std::string output;          // what the operator sees on standard output
    std::string error;           // empty: the run goes on
    bool acceptsRisk;            // ForceProceed afterwards
  } cases[] = {
      {"all passed", false, false, false, false, {}, "", "", false},
      {"warning answered yes", false, true, false, false, true, question, "", true},
      {"warning answered no", false, true, false, false, false, question,
       "Brevinode installation aborted", false},
      {"warning unanswered",
       false,
       true,
       false,
       false,
       {},
       question,
       "failed to get response, error: EOF",
       false},
      {"warning, silent", false, true, false, true, {}, question + "y\n", "", false},
      {"failure", true, true, false, false, true, "", "Brevinode installation aborted", false},
      {"failure, force-proceed", true, false, true, false, {}, question + "y\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    testing::SetTypicalPreflightHost(Config());
    Config().Setting.ForceProceed = c.forceProceed;
    FakePreflightService probes;
    // ufw running with the cluster's ports open: nothing to warn about.
    probes.firewallConfig = {false, true};
    probes.ufw = {true, true, {{"6443", "tcp"}, {"10250", "tcp"}}};
    if (c.failure) probes.cpus = 1;
    if (c.warning) probes.ndots = NdotsOptions{false, false};
    prompt->asked = 0;
    prompt->answers.clear();
    if (c.answer) prompt->answers.push_back(*c.answer);

    ::testing::internal::CaptureStdout();
    auto judged = checkSystemPreflight(probes, c.silent);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.output);
    if (c.error.empty()) {
      EXPECT_TRUE(judged) << judged.error().message();
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message(), c.error);
    }
    bool questionPrinted = !c.output.empty();
    bool answeredByFlag = c.silent || c.forceProceed;
    EXPECT_EQ(prompt->asked, questionPrinted && !answeredByFlag ? 1 : 0);
    EXPECT_EQ(Config().Setting.ForceProceed, c.acceptsRisk);
    EXPECT_FALSE(spinner->running);
  }
  EXPECT_TRUE(logger->Has(LogLevel::Warning,
                          "There is at least one warning in the preflight checks, please run "
                          "'brevctl preflight' command to see more details."));
  EXPECT_TRUE(logger->Has(LogLevel::Error,
                          "There is at least one failure in the preflight checks, please run "
                          "'brevctl preflight' command to see more details."));
}

TEST_F(AppServiceTest, ExistingInstallation) {
  struct Case {
    const char* command;
    std::string distribution;
    Result<bool> installed;
    bool forceProceed;
    std::string error;  // empty: no refusal
  } cases[] = {
      {"install", "k3s", true, false, "Brevinode is already installed, nothing more to do"},
      {"install", "k3s", true, true, ""},
      {"install", "k3s", false, false, ""},
      {"recover", "k3s", true, false, ""},
      {"uninstall", "k3s", false, false, "Brevinode installation not found"},
      {"uninstall", "k3s", true, false, ""},
      {"uninstall", "minikube", false, false, ""},
      {"install", "k3s", Result<bool>(tl::unexpected(Error("stat /usr/local/bin/k3s: denied"))),
       false,
       "failed to check whether Brevinode cluster is installed, error: stat /usr/local/bin/k3s: "
       "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.distribution);
    worker.installed = c.installed;
    worker.calls.clear();
    Config().Setting.ForceProceed = c.forceProceed;
    auto checked = checkExistingInstallation(c.command, c.distribution);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
    EXPECT_EQ(worker.calls.size(), c.distribution == "k3s" ? 1u : 0u);
  }
}

TEST(FilterOutKNativeObjects, DropsTheServerlessAddOnAndObjectsWithoutMetadata) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // "error" for a decoding failure
  } cases[] = {
      {"kept in order, keys sorted",
       R"([{"metadata":{"name":"b"},"kind":"A"},{"kind":"B","metadata":{"name":"a"}}])",
       R"([{"kind":"A","metadata":{"name":"b"}},{"kind":"B","metadata":{"name":"a"}}])"},
      {"namespace knative-serving", R"([{"metadata":{"name":"x","namespace":"knative-serving"}}])",
       "[]"},
      {"name containing knative", R"([{"metadata":{"name":"net-knative-hook"}}])", "[]"},
      {"metadata not an object", R"([{"metadata":"x"},{"kind":"Namespace"}])", "[]"},
      {"other namespaces stay", R"([{"metadata":{"name":"x","namespace":"knative"}}])",
       R"([{"metadata":{"name":"x","namespace":"knative"}}])"},
      {"not an array", R"({"metadata":{}})", "error"},
      {"element not an object", R"([1])", "error"},
      {"not JSON", "[{", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filtered = filterOutKNativeObjects(c.in);
    EXPECT_EQ(filtered ? *filtered : "error", c.out);
  }
}

TEST_F(AppServiceTest, InstallationNeedsK3s) {
  ASSERT_TRUE(app.PerformInstallation("k3s"));
  EXPECT_EQ(worker.calls, std::vector<std::string>{"InstallK3sDistro"});

  worker.install = tl::unexpected(Error("error installing Brevinode cluster"));
  auto failed = app.PerformInstallation("k3s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error installing Brevinode cluster");
  EXPECT_TRUE(logger->Has(LogLevel::Error, "Failed to install Brevinode"));

  auto other = app.PerformInstallation("minikube");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "error installing Brevinode");
  EXPECT_EQ(worker.calls.size(), 2u);
}

// The installed k3s hands the cluster to the bootstrap application through
// the hand-off that the installation wires.
TEST_F(AppServiceTest, InstallationWiresTheHandOffToTheBootstrap) {
  ScopedFakeWorkersWithHandOff handOff(worker);
  ASSERT_TRUE(app.PerformInstallation("k3s"));
  EXPECT_EQ(journal.back(), "bootstrap /etc/rancher/k3s/k3s.yaml [img@sha256:1]");
  EXPECT_EQ(bootstrapped, "[{\"kind\":\"Namespace\"}]");
}

TEST_F(AppServiceTest, UninstallationRemovesWhatK3sLeavesBehindAndGoesOnOverFailures) {
  Config().InstallInfo.InstallDir = "/data/brevinode";
  ASSERT_TRUE(saveInstallFile());
  runner->outcomes["rm -rf /data/brevinode"] = tl::unexpected(Error("exit status 1"));

  ASSERT_TRUE(app.PerformUninstallation("k3s"));
  EXPECT_EQ(worker.calls, std::vector<std::string>{"UninstallK3sDistro"});
  EXPECT_THAT(runner->Calls(),
              ElementsAre("rm -rf " + HostPaths().scannerDirectory, "rm -rf /data/brevinode",
                          "rm -rf " + HostPaths().rancherDirectory));
  EXPECT_TRUE(logger->Has(LogLevel::Error, "Failed to remove install directory"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".brevinode"));
}

TEST_F(AppServiceTest, UninstallationStopsWhenK3sStays) {
  Config().InstallInfo.InstallDir = "/data/brevinode";
  worker.uninstall = tl::unexpected(Error("failed to execute command"));
  auto failed = app.PerformUninstallation("k3s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to execute command");
  EXPECT_TRUE(logger->Has(LogLevel::Error, "Failed to uninstall k3s kubernetes distribution"));
  EXPECT_TRUE(runner->Calls().empty());

  auto other = app.PerformUninstallation("minikube");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "other types of kubernetes distribution is not supported");
}

TEST_F(AppServiceTest, TerminateEndsTheBarAndReports) {
  Config().Setting.CommandAction = "installation";
  ASSERT_TRUE(app.TerminateApp("install"));
  EXPECT_THAT(journal, ElementsAre("bar end", "cursor"));
  EXPECT_TRUE(
      logger->Has(LogLevel::Info, "Brevinode installation has been completed successfully!"));

  bar->endFailure = "progress bar not started";
  auto failed = app.TerminateApp("install");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "progress bar not started");
}

}  // namespace
}  // namespace brev
