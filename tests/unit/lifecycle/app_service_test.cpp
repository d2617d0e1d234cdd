/*
 * Drives the application service through install, recover and uninstall with the host, the cluster
 * worker, the lock and the cloud replaced by fakes. InitApp takes the lock, loads the
 * configuration, prepares the platform, checks the host and pairs; PerformInstallation or
 * PerformUninstallation does the work, and TerminateApp closes the run. The fakes write to a
 * shared journal, so the order of steps can be compared as a list. The answer kept in the home
 * directory links the phases: it is written at pairing, lets a later run resume, and is removed at
 * the end. Cases that loop call SetUp again and reset by hand what outlives it.
 */
#include "lifecycle/app_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/install_record.h"
#include "lifecycle/kept_answer.h"
#include "lifecycle/state_retriever.h"
#include "lifecycle_fakes.h"
#include "preflight/fake_preflight_service.h"

namespace brev {
namespace {

using ::testing::ElementsAre;
using testing::FakePreflightService;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::lifecycle::LifecycleTest;

// Written without spaces and with sorted keys, because the tests compare the encoded objects with
// this text byte for byte.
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
      // Checked after the journal entry, so that a refused pairing still shows up as an attempt.
      if (pairingFailure) return Fail(*pairingFailure);
      return objects;
    };
    // Stands in for applying the objects to a cluster. An empty image shows as "[]" in the journal
    // entry.
    app.bootstrap.bootstrap = [this](const std::string& kubeconfig, BootstrapObjects& objs,
                                     const std::string& image) -> Result<void> {
      journal.push_back("bootstrap " + kubeconfig + " [" + image + "]");
      // Stored before the failure check, so that a failing bootstrap also leaves what it was
      // given.
      bootstrapped = *EncodeBootstrapObjects(objs.items());
      if (bootstrapFailure) return Fail(*bootstrapFailure);
      return {};
    };
  }

  // The answer kept on the host, as text; "none" without one.
  std::string kept() {
    // Three outcomes are kept apart: a file that cannot be read, no file, and an answer. An answer
    // reads like "install false [...]", where the second word tells whether the k3s belongs to
    // this installation.
    auto answer = ReadKeptAnswer(keptPath());
    if (!answer) return "unreadable: " + answer.error().message();
    if (!*answer) return "none";
    return fmt::format("{} {} {}", (*answer)->command, (*answer)->k3sInstalled,
                       *EncodeBootstrapObjects((*answer)->objects.items()));
  }
  std::string keptPath() { return (home.path() / ".brevinode-answer").string(); }

  DefaultAppService app;
  std::string objects = kObjects;
  // Unset means success; a text makes the matching bootstrap entry point fail with that message.
  std::optional<std::string> pairingFailure;
  std::optional<std::string> bootstrapFailure;
  std::string bootstrapped;
  std::unique_ptr<FakePreflightService> host =
      std::make_unique<FakePreflightService>();  // passes every check
};

// The lock stays held after a successful InitApp, because the installation itself is still to
// come.
TEST_F(AppServiceTest, InstallPreparesEverythingAndKeepsTheLock) {
  ASSERT_TRUE(app.InitApp("install", host.get()));
  // Pairing comes last, so that a failure in an earlier step does not cost the operator the code.
  EXPECT_THAT(journal, ElementsAre("lock", "config install", "platform ubuntu install",
                                   "pair register prod  https://api.us.example.test pair-1"));
  EXPECT_TRUE(lock->held);
  // The k3s files are fetched before the code is spent.
  EXPECT_THAT(worker.calls, ElementsAre("IsK3sInstalled", "PrepareK3sDistro"));
  EXPECT_FALSE(host->Calls().empty()) << "the preflight checks ran";

  const Configuration& c = Config();
  // The flag is still false: only the files were fetched, and the installer has not run yet.
  EXPECT_EQ(kept(), std::string("install false ") + kObjects);
  // The mask keeps just the permission bits. The kept answer holds the cloud's objects, a Secret
  // among them, so only the owner may read and write it.
  EXPECT_EQ(std::filesystem::status(keptPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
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
  // With a cluster present, an install would be refused; recover has to go on regardless.
  worker.installed = true;
  // The hook changes the configuration while InitApp loads it, which is how a case sets values
  // that a real run would read from its settings.
  config->settings = [](Configuration& c) { c.InstallInfo.InstallDir = "/data/brevinode"; };
  ASSERT_TRUE(app.InitApp("recover", host.get()));
  EXPECT_EQ(journal.back(), "pair recover prod  https://api.us.example.test recover-1");
  EXPECT_TRUE(logger->Has(LogLevel::Info, "Installing Brevinode to /data/brevinode"));
  EXPECT_TRUE(logger->Has(LogLevel::Info,
                          "Brevinode recovery is currently in progress, for detailed logs please "
                          "check /var/log/brev/recover.log"));
}

TEST_F(AppServiceTest, EveryFailureAfterTheLockReleasesIt) {
  // The advice for failures before the cloud was asked: the code is still good, so the same
  // command can be repeated.
  const std::string unused =
      "Nothing was sent to the cloud: the pairing code has not been used. Correct the cause "
      "above and run the command again.";
  // The advice once the cloud was asked. It also covers an answer that arrives but cannot be
  // decoded, since by then the code has been sent.
  const std::string refused =
      "The cloud did not hand out the Brevinode for this pairing code; nothing was installed.";
  // Each row breaks one step through arrange and names the cause and the advice expected for it.
  // The cases rely on the defaults for everything else.
  struct Case {
    const char* name;
    std::function<void(AppServiceTest&)> arrange;
    std::string message;
    std::string nextStep;
  } cases[] = {
      {"configuration", [](AppServiceTest& t) { t.config->failure = "please input pairing code"; },
       "please input pairing code", unused},
      {"macOS",
       [](AppServiceTest& t) {
         t.config->settings = [](Configuration& c) { c.OsInfo.Distribution = "darwin"; };
       },
       "Brevinode Cluster installation is currently not supported on macOS", unused},
      {"platform",
       [](AppServiceTest& t) { t.platform->failure = "error creating install directory"; },
       "error creating install directory", unused},
      {"preflight failure", [](AppServiceTest& t) { t.host->cpus = 1; },
       "Brevinode installation aborted", unused},
      {"existing k3s", [](AppServiceTest& t) { t.worker.installed = true; },
       "Brevinode is already installed, nothing more to do", unused},
      {"k3s files", [](AppServiceTest& t) { t.worker.prepare = Fail("wrong checksum"); },
       "wrong checksum", unused},
      {"cloud", [](AppServiceTest& t) { t.pairingFailure = "pairing code already used"; },
       "pairing code already used", refused},
      {"objects not an array", [](AppServiceTest& t) { t.objects = "{}"; },
       "failed to decode bootstrap objects: not a JSON array", refused},
      {"configured cluster outside development",
       [](AppServiceTest& t) {
         t.config->settings = [](Configuration& c) { c.Setting.KubeConfig = "/tmp/k.yaml"; };
       },
       "setting.kubeconfig needs development mode (setting.development): without it nothing "
       "would be installed",
       unused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp does not reset the members filled by hand, so what an earlier row changed is put back
    // here before arrange breaks the next step.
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
    // The cause, then what to do next and where the log is.
    // Without a configuration there is no log yet to name.
    std::string log = std::string(c.name) == "configuration"
                          ? ""
                          : "\nThe log of this run is /var/log/brev/install.log";
    // For the row "cloud" this gives "pairing code already used", then the sentence that nothing
    // was installed, then the log file, each on a line of its own.
    EXPECT_EQ(failed.error().message(), c.message + "\n" + c.nextStep + log);
    EXPECT_FALSE(lock->held);
    EXPECT_EQ(journal.back(), "unlock");
    // No failed run may leave an answer behind, or the next one would try to resume an
    // installation that never began.
    EXPECT_EQ(kept(), "none");
  }
}

TEST_F(AppServiceTest, AnotherRunningInstanceStopsBeforeAnythingElse) {
  lock->refusal = "detected there is another instance of brevctl running currently, exiting";
  auto failed = app.InitApp("install", host.get());
  ASSERT_FALSE(failed);
  // The refusal is passed on as it is, without advice or a log file, since this run has not got as
  // far as either.
  EXPECT_EQ(failed.error().message(), *lock->refusal);
  EXPECT_EQ(journal, std::vector<std::string>{"lock"});  // not even an unlock of another's lock
}

TEST_F(AppServiceTest, DevelopmentWithAClusterBootstrapsIntoItAndSkipsTheHostChecks) {
  // Development mode together with a kubeconfig selects an existing cluster, so no k3s has to be
  // installed.
  config->settings = [](Configuration& c) {
    c.Setting.Development = true;
    c.Setting.KubeConfig = "/tmp/dev-cluster.yaml";
    c.Brev.InventoryFile = "inventory.json";
  };
  ASSERT_TRUE(app.InitApp("install", host.get()));
  // The bootstrap already runs inside InitApp here. The bar gets 5 steps for three objects and two
  // bootstrap steps, and the image is empty because no k3s installation supplied one.
  EXPECT_THAT(journal,
              ElementsAre("lock", "config install", "platform ubuntu install",
                          "pair register dev inventory.json https://api.us.example.test pair-1",
                          "bar 5", "bootstrap /tmp/dev-cluster.yaml []", "bar end"));
  EXPECT_EQ(bootstrapped, kObjects);
  EXPECT_TRUE(host->Calls().empty());
  // Not even the question whether k3s is installed is asked, as the cluster is not on this host.
  EXPECT_TRUE(worker.calls.empty());
}

TEST_F(AppServiceTest, BundleModeCountsTheObjectsWithoutTheServerlessAddOn) {
  config->settings = [](Configuration& c) { c.Brev.UseBundle = true; };
  objects = R"([{"kind":"Namespace","metadata":{"name":"knative-serving"}},)"
            R"({"kind":"Deployment","metadata":{"name":"tarnwick","namespace":"tarnwick"}}])";
  ASSERT_TRUE(app.InitApp("install", host.get()));
  // Of the two objects the knative-serving namespace is dropped, which leaves one object and the
  // two bootstrap steps.
  EXPECT_EQ(Config().Setting.StepCount, 3);
  // The kept answer is filtered too, so that a resume does not bring the dropped object back.
  EXPECT_EQ(
      kept(),
      R"(install false [{"kind":"Deployment","metadata":{"name":"tarnwick","namespace":"tarnwick"}}])");
}

TEST_F(AppServiceTest, UninstallChecksForK3sOutsideDevelopmentOnly) {
  // Without k3s on the host there is nothing to remove, so the run is refused. No preflight
  // service is passed, as uninstalling does not check the host.
  ASSERT_FALSE(app.InitApp("uninstall", nullptr));
  EXPECT_FALSE(lock->held);

  // Drops the entries of the refused run, so that the list below holds the second run alone.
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
  // The rows combine the verdict of the checks with the ways a question can be answered: by the
  // operator, by a flag, or not at all.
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
    // Starts from a configuration that matches a typical host, so that the probes changed below
    // are the only cause of a verdict.
    testing::SetTypicalPreflightHost(Config());
    Config().Setting.ForceProceed = c.forceProceed;
    FakePreflightService probes;
    // ufw running with the cluster's ports open: nothing to warn about.
    probes.firewallConfig = {false, true};
    probes.ufw = {true, true, {{"6443", "tcp"}, {"10250", "tcp"}}};
    // A single CPU makes the cpu check fail, and the ndots options below draw a warning. The row
    // "failure" sets both, which shows that a failure outweighs a warning.
    if (c.failure) probes.cpus = 1;
    if (c.warning) probes.ndots = NdotsOptions{false, false};
    prompt->asked = 0;
    prompt->answers.clear();
    // Without an answer queued, the prompt behaves like a terminal at its end, which leads to the
    // EOF error.
    if (c.answer) prompt->answers.push_back(*c.answer);

    ::testing::internal::CaptureStdout();
    auto judged = checkSystemPreflight(probes, c.silent);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Standard output is compared in full. Where a flag answers, the question is followed by an
    // echoed "y", so the output still shows that the run went on by consent.
    EXPECT_EQ(out, c.output);
    if (c.error.empty()) {
      EXPECT_TRUE(judged) << judged.error().message();
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message(), c.error);
    }
    // The prompt is read only when a question was printed and no flag answered it. In the row
    // "failure" a yes is waiting, yet it is not asked for.
    bool questionPrinted = !c.output.empty();
    bool answeredByFlag = c.silent || c.forceProceed;
    EXPECT_EQ(prompt->asked, questionPrinted && !answeredByFlag ? 1 : 0);
    // A yes from the operator is remembered as ForceProceed, so that later steps need not ask
    // again. Silent mode goes on without setting it.
    EXPECT_EQ(Config().Setting.ForceProceed, c.acceptsRisk);
    EXPECT_FALSE(spinner->running);
  }
  // The last row has no warning, so this entry stems from an earlier one: the log carries over
  // from row to row.
  EXPECT_TRUE(logger->Has(LogLevel::Warning,
                          "There is at least one warning in the preflight checks, please run "
                          "'brevctl preflight' command to see more details."));
  EXPECT_TRUE(logger->Has(LogLevel::Error,
                          "There is at least one failure in the preflight checks, please run "
                          "'brevctl preflight' command to see more details."));
}

// After the summary, each failed and warned check by name, failures first,
// so that the operator sees what answering yes would ignore.
TEST_F(AppServiceTest, PreflightNamesEachFailedAndWarnedCheck) {
  struct Case {
    const char* name;
    bool failure;
    bool warning;
    std::vector<std::string> named;  // the named lines, as patterns, in order
  } cases[] = {
      {"all passed", false, false, {}},
      {"one warning", false, true, {"^  warning: .+ \\(ndots\\): .+$"}},
      {"one failure and one warning",
       true,
       true,
       {"^  failed:  .+ \\(cpu\\): .+$", "^  warning: .+ \\(ndots\\): .+$"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The log outlives SetUp, so lines of the previous row have to go before this row's are
    // counted.
    logger->entries.clear();
    testing::SetTypicalPreflightHost(Config());
    // Lets the run go on past a failure without a prompt, so that the result is good in all rows
    // and only the log differs.
    Config().Setting.ForceProceed = true;
    FakePreflightService probes;
    probes.firewallConfig = {false, true};
    probes.ufw = {true, true, {{"6443", "tcp"}, {"10250", "tcp"}}};
    if (c.failure) probes.cpus = 1;
    if (c.warning) probes.ndots = NdotsOptions{false, false};
    ::testing::internal::CaptureStdout();
    auto judged = checkSystemPreflight(probes, false);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(judged) << judged.error().message();

    // Named lines follow the summary and its sentence, at the level of
    // their verdict.
    std::vector<std::string> named;
    bool sentenceSeen = false;
    for (const auto& e : logger->entries) {
      // Searching backwards from position 0 can match only at the start of the message, so this is
      // a test for a prefix.
      if (e.message.rfind("There is at least one", 0) == 0) sentenceSeen = true;
      if (e.message.rfind("  failed:", 0) != 0 && e.message.rfind("  warning:", 0) != 0) continue;
      EXPECT_TRUE(sentenceSeen) << e.message;
      // The level follows the same prefix: error for a failed check, warning for a warned one.
      EXPECT_EQ(e.level, e.message.rfind("  failed:", 0) == 0 ? LogLevel::Error : LogLevel::Warning)
          << e.message;
      named.push_back(e.message);
    }
    // A fatal check, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(named.size(), c.named.size()) << logger->All();
    for (std::size_t i = 0; i < named.size(); ++i) {
      EXPECT_THAT(named[i], ::testing::MatchesRegex(c.named[i]));
      // Checked apart from the pattern, since it depends on the regex engine whether a dot matches
      // a newline.
      EXPECT_EQ(named[i].find('\n'), std::string::npos);
    }
  }
}

TEST_F(AppServiceTest, ExistingInstallation) {
  struct Case {
    const char* command;
    std::string distribution;
    // A result instead of a plain bool, so that a row can also let the query itself fail.
    Result<bool> installed;
    bool forceProceed;
    std::string error;  // empty: no refusal
    // Defaults to a host without an unfinished installation; the rows that leave it out rely on
    // this.
    Unfinished unfinished = Unfinished::No;
  } cases[] = {
      // The host's own unfinished installation resumes, or is removed.
      {"install", "k3s", true, false, "", Unfinished::Yes},
      {"uninstall", "k3s", false, false, "", Unfinished::Yes},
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
    // The same k3s on the host means different things: it blocks an install, is no obstacle to
    // recover, and is required for uninstall. Force-proceed lifts the refusal of an install.
    worker.installed = c.installed;
    worker.calls.clear();
    Config().Setting.ForceProceed = c.forceProceed;
    auto checked = checkExistingInstallation(c.command, c.distribution, c.unfinished);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
    // Only the k3s distribution is looked up on the host, and just once; for minikube the worker
    // is not asked at all.
    EXPECT_EQ(worker.calls.size(), c.distribution == "k3s" ? 1u : 0u);
  }
}

// The appliance's answer to the state query, with the number of times it
// was asked.
class AnsweringStateRetriever : public StateRetrieverService {
 public:
  // Records the kubeconfig of the target, so that a test can tell which cluster was asked.
  Result<std::string> GetActiveState(const proxy::ApplianceTarget& target) override {
    ++asked;
    kubeconfig = target.kubeconfig;
    return state;
  }
  Result<std::string> state = std::string("VERSION-2");
  int asked = 0;
  std::string kubeconfig;
};

// Force-proceed (or a yes) is no way to wipe a running appliance by
// accident: over a completed installation whose appliance is active, the
// install needs --reinstall as well.
TEST_F(AppServiceTest, InstallOverAnActiveApplianceNeedsReinstall) {
  const std::string refusal =
      "Brevinode is installed and its appliance is active: installing over it registers the host "
      "with the cloud again and replaces the running appliance, whose cloud registration and "
      "data in the cluster are lost. Remove it in the web console and run 'brevctl uninstall' "
      "first, or add --reinstall to install over it all the same";
  // Replaces the registered state retriever for this test, because checkExistingInstallation looks
  // it up instead of taking it as an argument.
  ScopedService<StateRetrieverService, AnsweringStateRetriever> retriever{
      std::make_unique<AnsweringStateRetriever>()};
  // "VERSION-2" and "ACTIVE" both count as an active appliance, "TERMINATED" does not. An
  // appliance that cannot be reached does not stop the install either, as nothing shows that it is
  // active.
  struct Case {
    const char* name;
    Result<std::string> state;
    bool reinstall;
    Unfinished unfinished;
    std::string error;  // empty: the install goes on
  } cases[] = {
      {"active appliance, current layout", std::string("VERSION-2"), false, Unfinished::No,
       refusal},
      {"active appliance, older layout", std::string("ACTIVE"), false, Unfinished::No, refusal},
      {"active appliance with --reinstall", std::string("VERSION-2"), true, Unfinished::No, ""},
      {"appliance removed in the console", std::string("TERMINATED"), false, Unfinished::No, ""},
      {"appliance cannot be asked",
       Result<std::string>(tl::unexpected(Error("connection refused"))), false, Unfinished::No, ""},
      // The host's own unfinished installation is resumed, never refused.
      {"unfinished installation", std::string("VERSION-2"), false, Unfinished::Yes, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed and forced in every row, so that only the state of the appliance, the flag and the
    // unfinished mark decide.
    worker.installed = true;
    retriever->state = c.state;
    retriever->asked = 0;
    Config().Setting.ForceProceed = true;
    Config().Setting.Reinstall = c.reinstall;
    // An install names no cluster: the installed k3s is asked.
    Config().Setting.KubeConfig = "";
    auto checked = checkExistingInstallation("install", "k3s", c.unfinished);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
    // Only a completed installation is asked about, and only once.
    EXPECT_EQ(retriever->asked, c.unfinished == Unfinished::No && !c.reinstall ? 1 : 0);
    if (retriever->asked) EXPECT_EQ(retriever->kubeconfig, "/etc/rancher/k3s/k3s.yaml");
  }
  // Without force-proceed the plain refusal comes first, unchanged.
  Config().Setting.ForceProceed = false;
  Config().Setting.Reinstall = true;
  auto plain = checkExistingInstallation("install", "k3s", Unfinished::No);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "Brevinode is already installed, nothing more to do");
}

// The installation hands the cloud's objects, kept since pairing, to the
// bootstrap with the new cluster's kubeconfig and image; once it is done,
// nothing is left to resume.
TEST_F(AppServiceTest, InstallationHandsTheNewClusterToTheBootstrap) {
  // What the worker hands back once k3s is installed: the path of the kubeconfig and the image for
  // the bootstrap.
  worker.cluster = {"/etc/rancher/k3s/k3s.yaml", "img@sha256:1"};
  ASSERT_TRUE(app.InitApp("install", host.get()));
  // Drops the calls made during InitApp, so that the list below shows the installation alone.
  worker.calls.clear();
  ASSERT_TRUE(app.PerformInstallation("k3s"));
  // The k3s files are not prepared a second time, since InitApp has already done so in this run.
  EXPECT_THAT(worker.calls, ElementsAre("IsK3sInstalled", "InstallK3sDistro"));
  EXPECT_EQ(journal.back(), "bootstrap /etc/rancher/k3s/k3s.yaml [img@sha256:1]");
  EXPECT_EQ(bootstrapped, kObjects);
  // The k3s is this installation's own from before the installer ran.
  EXPECT_EQ(kept(), std::string("install true ") + kObjects);
  // The kept answer goes only here. Until the run is closed, an interruption can still be resumed.
  ASSERT_TRUE(app.TerminateApp("install"));
  EXPECT_EQ(kept(), "none");
}

TEST_F(AppServiceTest, InstallationFailuresSayTheCodeIsSpentAndHowToGoOn) {
  // The counterpart of the advice given before pairing: the code is gone by now, so the way on is
  // to resume or to remove.
  const std::string spent =
      "\nThe pairing code has been used; run the same command again to resume (no new pairing "
      "code is needed), or run 'brevctl uninstall --force' to remove what was installed.\nThe log "
      "of this run is /var/log/brev/install.log";
  struct Case {
    const char* name;
    std::function<void(AppServiceTest&)> arrange;
    std::string message;
  } cases[] = {
      {"k3s",
       [](AppServiceTest& t) { t.worker.install = Fail("error installing Brevinode cluster"); },
       "error installing Brevinode cluster"},
      {"bootstrap", [](AppServiceTest& t) { t.bootstrapFailure = "already exists? no: 500"; },
       "already exists? no: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is used for both rows, so the fakes are rebuilt and the worker and the failure
    // are set back.
    SetUp();
    worker = {};
    bootstrapFailure.reset();
    // An answer left by the previous row would make InitApp resume instead of pairing afresh.
    ASSERT_TRUE(RemoveKeptAnswer(keptPath()));
    ASSERT_TRUE(app.InitApp("install", host.get()));
    // Arranged only after InitApp has succeeded, so that the failure hits the installation and not
    // the preparation.
    c.arrange(*this);
    auto failed = app.PerformInstallation("k3s");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message + spent);
    EXPECT_TRUE(logger->Has(LogLevel::Error, "Failed to install Brevinode"));
    // The flag is true even when the installer itself failed. It is stored beforehand, so that a
    // half-installed k3s is recognised as this installation's own.
    EXPECT_EQ(kept(), std::string("install true ") + kObjects) << "kept for the resume";
  }
  auto other = app.PerformInstallation("minikube");
  ASSERT_FALSE(other);
  // An unsupported distribution gets the bare message, without the advice about the spent code.
  EXPECT_EQ(other.error().message(), "error installing Brevinode");
}

// The same command again, without the code, resumes from the kept answer:
// no second registration, no refusal of its own k3s, and its own k3s that
// is ready is not installed again.
TEST_F(AppServiceTest, AnInterruptedInstallationResumesWithoutACode) {
  ASSERT_TRUE(app.InitApp("install", host.get()));
  // Breaks the run after k3s was installed, which leaves a kept answer marked with its own k3s.
  bootstrapFailure = "interrupted";
  ASSERT_FALSE(app.PerformInstallation("k3s"));
  (void)lock->TryUnlock();

  // From here on the host looks as the interrupted run left it: k3s is present, and the operator
  // gives no pairing code.
  worker.installed = true;
  worker.calls.clear();
  journal.clear();
  config->settings = [](Configuration& c) { c.Brev.PairingCode = GuardedText(); };
  bootstrapFailure.reset();
  // A second service stands for the new process. It shares no members with the first, so whatever
  // it knows about the installation comes from the kept answer.
  DefaultAppService again;
  // The recording entry points are copied along. They write to the fixture, so a second pairing
  // would show up in the same journal.
  again.bootstrap = app.bootstrap;
  ASSERT_TRUE(again.InitApp("install", host.get()));
  EXPECT_THAT(journal, ElementsAre("lock", "config install", "platform ubuntu install"))
      << "no pairing";
  EXPECT_TRUE(logger->Has(LogLevel::Info,
                          "Resuming the unfinished installation with the cloud's earlier answer: "
                          "no new pairing code is needed"));
  worker.calls.clear();
  ASSERT_TRUE(again.PerformInstallation("k3s"));
  // Its own k3s is ready, so neither the files nor the installer are touched and the run goes
  // straight to the bootstrap.
  EXPECT_THAT(worker.calls, ElementsAre("IsK3sInstalled", "IsK3sReady"));
  // The step count is worked out again from the kept objects: three of them and two bootstrap
  // steps.
  EXPECT_THAT(journal, ::testing::Contains("bar 5"));
  EXPECT_EQ(bootstrapped, kObjects);

  // A k3s of its own that is not ready is installed again.
  worker.ready = false;
  worker.calls.clear();
  ASSERT_TRUE(again.PerformInstallation("k3s"));
  // The files are prepared here, because the resumed InitApp left that out for a k3s that was
  // already present.
  EXPECT_THAT(worker.calls,
              ElementsAre("IsK3sInstalled", "IsK3sReady", "PrepareK3sDistro", "InstallK3sDistro"));
}

TEST_F(AppServiceTest, AResumeRefusesAnotherCodeOrCommand) {
  // The first run pairs with the default code and stops there, so its answer stays on the host as
  // an unfinished install.
  ASSERT_TRUE(app.InitApp("install", host.get()));
  (void)lock->TryUnlock();
  struct Case {
    const char* command;
    std::function<void(Configuration&)> settings;
    std::string error;
  } cases[] = {
      {"install", [](Configuration& c) { c.Brev.PairingCode = GuardedText("pair-2"); },
       "this host holds an unfinished install that was paired with a different pairing code; "
       "run the same command without a pairing code to resume it, or run 'brevctl uninstall "
       "--force' to remove it before using a new one"},
      {"recover", nullptr,
       "this host holds an unfinished install of an earlier run; run 'brevctl install' again to "
       "resume it, or run 'brevctl uninstall --force' to remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    journal.clear();
    // The first row brings a different code. The second keeps the default configuration, so the
    // command is what differs.
    config->settings = c.settings;
    DefaultAppService again;
    again.bootstrap = app.bootstrap;
    auto refused = again.InitApp(c.command, host.get());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::StartsWith(c.error + "\nNothing was sent"));
    // No entry begins with "pair", so the refusal came before the cloud was asked and the new code
    // remains unspent.
    EXPECT_THAT(journal, ::testing::Not(::testing::Contains(::testing::StartsWith("pair"))));
  }
  EXPECT_EQ(kept(), std::string("install false ") + kObjects) << "left for the resume";
}

// uninstall --force of a half-done installation takes away what that
// installation made: its k3s only when it installed it.
TEST_F(AppServiceTest, UninstallationOfAHalfDoneInstallation) {
  // The flag in the kept answer decides, not the presence of k3s: it is there in both rounds.
  for (bool ownK3s : {false, true}) {
    SCOPED_TRACE(ownK3s ? "own k3s" : "k3s of another");
    SetUp();
    worker = {};
    worker.installed = true;
    runner->outcomes.clear();
    // Writes the .brevinode record, so that its removal at the end can be seen.
    ASSERT_TRUE(saveInstallFile());
    KeptAnswer answer;
    answer.command = "install";
    answer.k3sInstalled = ownK3s;
    // Puts the answer in place directly. Its list of objects stays empty, as uninstalling depends
    // on the flag alone.
    ASSERT_TRUE(WriteKeptAnswer(keptPath(), answer));
    ASSERT_TRUE(app.PerformUninstallation("k3s"));
    if (ownK3s) {
      EXPECT_THAT(worker.calls, ElementsAre("IsK3sInstalled", "UninstallK3sDistro"));
    } else {
      // A k3s that this installation did not install is left running, and the worker is not even
      // asked about it.
      EXPECT_TRUE(worker.calls.empty());
    }
    EXPECT_EQ(kept(), "none");
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".brevinode"));
  }
}

TEST_F(AppServiceTest, UninstallationRemovesWhatK3sLeavesBehindAndGoesOnOverFailures) {
  Config().InstallInfo.InstallDir = "/data/brevinode";
  ASSERT_TRUE(saveInstallFile());
  // Makes the second of the three removals fail, so that the third shows whether the run goes on.
  runner->outcomes["rm -rf /data/brevinode"] = tl::unexpected(Error("exit status 1"));

  ASSERT_TRUE(app.PerformUninstallation("k3s"));
  // Without a kept answer the installation counts as complete, and k3s is uninstalled without a
  // further look.
  EXPECT_EQ(worker.calls, std::vector<std::string>{"UninstallK3sDistro"});
  // The order is fixed: k3s goes first, then the scanner, install and rancher directories. The
  // failed removal is logged and does not turn the result into an error.
  EXPECT_THAT(runner->Calls(),
              ElementsAre("rm -rf " + HostPaths().scannerDirectory, "rm -rf /data/brevinode",
                          "rm -rf " + HostPaths().rancherDirectory));
  EXPECT_TRUE(logger->Has(LogLevel::Error, "Failed to remove install directory"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".brevinode"));
}

TEST_F(AppServiceTest, UninstallationStopsWhenK3sStays) {
  Config().InstallInfo.InstallDir = "/data/brevinode";
  // Unlike a directory that stays, a k3s that cannot be removed ends the run.
  worker.uninstall = tl::unexpected(Error("failed to execute command"));
  auto failed = app.PerformUninstallation("k3s");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to execute command");
  EXPECT_TRUE(logger->Has(LogLevel::Error, "Failed to uninstall k3s kubernetes distribution"));
  // No directory is deleted, because the k3s that is still installed may be using them.
  EXPECT_TRUE(runner->Calls().empty());

  auto other = app.PerformUninstallation("minikube");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "other types of kubernetes distribution is not supported");
}

TEST_F(AppServiceTest, TerminateEndsTheBarAndReports) {
  // The closing message takes its middle word from this setting: "installation" gives "Brevinode
  // installation has been completed successfully!".
  Config().Setting.CommandAction = "installation";
  ASSERT_TRUE(app.TerminateApp("install"));
  EXPECT_THAT(journal, ElementsAre("bar end", "cursor"));
  EXPECT_TRUE(
      logger->Has(LogLevel::Info, "Brevinode installation has been completed successfully!"));

  // An error from ending the bar is handed to the caller unchanged.
  bar->endFailure = "progress bar not started";
  auto failed = app.TerminateApp("install");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "progress bar not started");
}

}  // namespace
}  // namespace brev
