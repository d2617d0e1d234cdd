/*
 * Checks the status command in its two halves. GatherStatus collects facts from the host, and
 * JudgeStatus turns them into rows with verdicts, from which StatusExitStatus, StatusText and
 * StatusDocument derive what the user gets. The judging tests need no fakes: they change a few
 * facts of healthyHost() and look at the outcome. A fact can hold a value, an error text or
 * neither, the last meaning it was not asked for, and the verdicts depend on which of these it is.
 */
#include "maintenance/status.h"

#include <gtest/gtest.h>

#include "fakes/fake_command_runner.h"
#include "fakes/fake_os_worker.h"
#include "fakes/scoped_config.h"
#include "host/exec_task.h"
#include "k3s/k3s_install.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::FakeCommandRunner;
using testing::FakeOsWorkerState;
using testing::ScopedFakeWorkers;

// A healthy appliance on this host's k3s, as the queries report it.
StatusFacts healthyHost() {
  // The baseline has to judge as exit status 0, so that any other result in a table comes from
  // that row's change. A deployments entry {"tarnwick", 3, 3, {}} prints as "tarnwick 3/3"; its
  // list names the deployments that are behind.
  StatusFacts facts;
  facts.kubeconfig = kK3sKubeconfig;
  facts.hostCluster = true;
  facts.k3sInstalled.value = true;
  facts.k3sService.value = "active";
  facts.apiServer.value = "v1.30.5+k3s1";
  facts.nodes.value = std::vector<NodeState>{{"tarnwick-node", true}};
  facts.deployments.value = std::vector<NamespaceDeployments>{{"tarnwick", 3, 3, {}}};
  facts.applianceNamespace.value = "tarnwick";
  facts.activeState.value = "ACTIVE";
  facts.detectionMode.value = false;
  facts.cloudAddress.value = CloudAddress{"wss://cloud.example/api/system/socket2", "443"};
  return facts;
}

// The reference points into `report`, so the report has to outlive it. An unknown name gives a
// static "missing" row with an empty message, so a lost row fails the message comparison instead
// of crashing the test.
const StatusRow& row(const StatusReport& report, const std::string& name) {
  for (const StatusRow& r : report.rows) {
    if (r.name == name) return r;
  }
  static const StatusRow none{"missing", "", StatusVerdict::None, ""};
  return none;
}

// On this host's k3s the executables and the service are judged, and a
// host without k3s (and without an unfinished installation) is "not
// installed", whatever the cluster's rows say.
TEST(StatusJudgeTest, TheHostsK3sDecidesWhetherBrevinodeIsInstalled) {
  struct Case {
    const char* name;
    std::function<void(StatusFacts&)> change;
    StatusVerdict k3s;
    std::string k3sMessage;
    // Across the tables here, 0 means healthy, 3 at least one failure, 4 warnings only and 5 not
    // installed.
    int exitStatus;
  } cases[] = {
      {"healthy", [](StatusFacts&) {}, StatusVerdict::Pass, "active, v1.30.5+k3s1", 0},
      {"service stopped",
       [](StatusFacts& f) {
         // A stopped k3s takes its API server with it, so both facts change. The message then
         // gives the state and where to look, without a version.
         f.k3sService.value = "inactive";
         f.apiServer = {std::nullopt, "connection refused"};
       },
       StatusVerdict::Fail, "inactive: see 'systemctl status k3s' and 'journalctl -u k3s'", 3},
      {"service state unknown",
       [](StatusFacts& f) {
         // No value but an error: not knowing the state counts as a failure, and the error text is
         // passed on to the user.
         f.k3sService = {std::nullopt, "systemctl: not found"};
       },
       StatusVerdict::Fail, "cannot tell whether the k3s service runs: systemctl: not found", 3},
      {"no k3s",
       [](StatusFacts& f) {
         // A known false, unlike an unset value, is what leads to "not installed". The service
         // fact is left without value and error, because it is not asked for when k3s is absent.
         f.k3sInstalled.value = false;
         f.k3sService = {};
         f.apiServer = {std::nullopt, "stat /etc/rancher/k3s/k3s.yaml: no such file"};
       },
       StatusVerdict::Fail, "k3s is not installed", 5},
      {"no k3s, unfinished installation",
       [](StatusFacts& f) {
         // The facts are those of the row above except for this flag, which alone moves the exit
         // status from 5 to 3: a half-done installation is a failure, not an absence.
         f.unfinished = true;
         f.k3sInstalled.value = false;
         f.k3sService = {};
         f.apiServer = {std::nullopt, "stat /etc/rancher/k3s/k3s.yaml: no such file"};
       },
       StatusVerdict::Fail, "k3s is not installed", 3},
      {"k3s cannot be looked for",
       [](StatusFacts& f) {
         // The exit status is 3 and not 5, since a failed lookup does not show that k3s is absent.
         // The healthy service and API server facts left in place do not outweigh it.
         f.k3sInstalled = {std::nullopt, "stat /usr/local/bin: denied"};
       },
       StatusVerdict::Fail, "cannot tell whether k3s is installed: stat /usr/local/bin: denied", 3},
      {"another cluster",
       [](StatusFacts& f) {
         // The host's k3s says nothing about a foreign cluster, so its facts stay unasked and the
         // row gets no verdict. The cluster's own facts are healthy, which gives 0.
         f.hostCluster = false;
         f.kubeconfig = "/tmp/kubeconfig";
         f.k3sInstalled = {};
         f.k3sService = {};
       },
       StatusVerdict::None, "not judged: the cluster is /tmp/kubeconfig, not this host's k3s", 0},
      {"another cluster without the appliance",
       [](StatusFacts& f) {
         // With the host's k3s out of the picture, the appliance missing from the cluster is what
         // makes the result "not installed".
         f.hostCluster = false;
         f.kubeconfig = "/tmp/kubeconfig";
         f.applianceNamespace.value = "";
         f.activeState = {};
       },
       StatusVerdict::None, "not judged: the cluster is /tmp/kubeconfig, not this host's k3s", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusFacts facts = healthyHost();
    c.change(facts);
    StatusReport report = JudgeStatus(facts);
    EXPECT_EQ(row(report, "k3s-service").verdict, c.k3s);
    EXPECT_EQ(row(report, "k3s-service").message, c.k3sMessage);
    EXPECT_EQ(StatusExitStatus(report), c.exitStatus);
  }
}

// The worst row decides: a failure over a warning, a warning over passes;
// rows without a verdict never count.
TEST(StatusJudgeTest, ExitStatusAndSummaryFollowTheWorstRow) {
  struct Case {
    const char* name;
    std::function<void(StatusFacts&)> change;
    int exitStatus;
    std::string summary;
  } cases[] = {
      {"healthy", [](StatusFacts&) {}, 0, "Brevinode is healthy.\n"},
      {"detection mode is a choice, not a warning",
       [](StatusFacts& f) { f.detectionMode.value = true; }, 0, "Brevinode is healthy.\n"},
      {"rolling out",
       [](StatusFacts& f) {
         // Two of three deployments ready is a warning, so this alone ends in 4.
         f.deployments.value =
             std::vector<NamespaceDeployments>{{"tarnwick", 2, 3, {"brev-crypto"}}};
       },
       4, "Brevinode is running, 1 with a warning.\n"},
      {"unfinished installation", [](StatusFacts& f) { f.unfinished = true; }, 4,
       "Brevinode is running, 1 with a warning.\n"},
      {"appliance inactive, rolling out",
       [](StatusFacts& f) {
         // A failure and a warning together: the exit status follows the failure, while the
         // summary still counts both.
         f.activeState.value = "TERMINATED";
         f.deployments.value =
             std::vector<NamespaceDeployments>{{"tarnwick", 2, 3, {"brev-crypto"}}};
       },
       3, "Brevinode is not healthy: 1 failed, 1 with a warning.\n"},
      {"node not ready",
       [](StatusFacts& f) {
         f.nodes.value = std::vector<NodeState>{{"tarnwick-node", false}};
       },
       3, "Brevinode is not healthy: 1 failed, 0 with a warning.\n"},
      {"status service silent",
       [](StatusFacts& f) {
         // An active state that could not be read fails just as one that is not active does.
         f.activeState = {std::nullopt, "failed getting active state"};
       },
       3, "Brevinode is not healthy: 1 failed, 0 with a warning.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusFacts facts = healthyHost();
    c.change(facts);
    StatusReport report = JudgeStatus(facts);
    EXPECT_EQ(StatusExitStatus(report), c.exitStatus);
    std::string text = StatusText(report);
    // The summary is the last paragraph, and adding 2 steps over the blank line before it. If that
    // blank line were lost, rfind would return npos, npos + 2 would wrap round to 1, and the
    // comparison would fail on nearly the whole text, which is then printed.
    EXPECT_EQ(text.substr(text.rfind("\n\n") + 2), c.summary) << text;
    auto doc = StatusDocument(facts, report, "2.0.60");
    // An equivalence, so it also requires zero failures in the document for the exit statuses 0
    // and 4.
    EXPECT_EQ(doc["summary"]["failures"].get<int>() > 0, c.exitStatus == 3);
  }
}

TEST(StatusJudgeTest, TextRowsAreLabelVerdictAndMessage) {
  StatusFacts facts = healthyHost();
  // healthyHost() leaves the record fields unset; they are filled here so that the Installation
  // row has something to print.
  facts.recordPath = "/root/.brevinode";
  facts.recordedAt = "2026-12-18T04:10:00Z";
  facts.installDir = "/data/brevinode";
  facts.activeState.value = "INACTIVE";
  std::string text = StatusText(JudgeStatus(facts));
  // The full text pins the layout: the label is padded to 20 columns and the verdict to 6, and a
  // row without a verdict shows "-".
  EXPECT_EQ(text,
            "Installation        -     record /root/.brevinode (saved 2026-12-18T04:10:00Z), "
            "installation directory /data/brevinode\n"
            "Unfinished install  ok    none\n"
            "k3s service         ok    active, v1.30.5+k3s1\n"
            "API server          ok    reachable, version v1.30.5+k3s1\n"
            "Node                ok    tarnwick-node Ready\n"
            "Deployments         ok    tarnwick 3/3\n"
            "Appliance           FAIL  INACTIVE (namespace tarnwick): the appliance is not active\n"
            "Image verification  -     enforcing\n"
            "Cloud address       -     wss://cloud.example/api/system/socket2, gRPC port 443\n"
            "\n"
            "Brevinode is not healthy: 1 failed, 0 with a warning.\n");
}

// On this host's k3s the service is asked only when k3s is there; the
// query's printed state counts also when systemctl ends non-zero, as it
// does for every state but "active".
TEST(StatusGatherTest, SystemdIsAskedOnlyWhenK3sIsInstalled) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<Result<std::string>> systemctl;  // none: never asked
    std::optional<std::string> state;
    std::string error;
  };
  // The output travels as the error's detail. The state is taken from there without its newline,
  // "inactive\n" becoming "inactive". The "systemctl missing" row has no such detail, so its
  // message ends up as the fact's error.
  Error inactive = Error("exit status 3").WithDetail(CommandRes{"inactive\n", "", 3});
  std::vector<Case> cases = {
      {"active", true, Result<std::string>(std::string("active\n")), "active", ""},
      {"inactive", true, Result<std::string>(tl::unexpected(inactive)), "inactive", ""},
      {"systemctl missing", true,
       Result<std::string>(tl::unexpected(Error("exec: \"systemctl\": not found"))), std::nullopt,
       "exec: \"systemctl\": not found"},
      {"no k3s", false, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedConfig config;
    testing::TempDir home;
    // Points HOME at an empty directory, so that an installation record of the account running the
    // tests cannot be found; the recordPath check below relies on it.
    testing::ScopedEnv homeEnv{"HOME", home.str()};
    // Selecting this path is what makes the cluster count as the host's own, and so what makes the
    // k3s queries run.
    Config().Setting.KubeConfig = kK3sKubeconfig;
    FakeOsWorkerState worker;
    worker.installed = c.installed;
    ScopedFakeWorkers workers{worker};
    ScopedService<CommandRunner, FakeCommandRunner> runner{std::make_unique<FakeCommandRunner>()};
    if (c.systemctl) runner->outcomes.emplace("systemctl is-active k3s", *c.systemctl);

    StatusFacts facts = GatherStatus(std::chrono::seconds(2));
    EXPECT_TRUE(facts.hostCluster);
    // Compared as an optional, so "not installed" has to be a known false and not merely an unset
    // value.
    EXPECT_EQ(facts.k3sInstalled.value, std::optional<bool>(c.installed));
    // Counts every command given to the runner, so the gathering may run nothing but the one
    // systemctl query here.
    EXPECT_EQ(runner->Calls().size(), c.systemctl ? 1u : 0u);
    EXPECT_EQ(facts.k3sService.value, c.state);
    EXPECT_EQ(facts.k3sService.error, c.error);
    EXPECT_TRUE(facts.recordPath.empty());
  }
}

}  // namespace
}  // namespace brev
