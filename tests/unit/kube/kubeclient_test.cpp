#include "kube/kubeclient.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/configuration.h"
#include "kube/api_error.h"
#include "kube_fakes.h"

namespace brev {
namespace {

using namespace brev::kube_testing;

class KubeclientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<FakeTransport>();
    RestConfig config;
    config.server = "https://127.0.0.1:6443";
    client = std::make_unique<Kubeclient>(std::make_shared<ApiClient>(config, transport),
                                          clock.Clock());
    logger = std::make_shared<RecordingLogger>();
    SetLogger(logger);
    Config().Setting.TimeoutSeconds = 10;
  }
  void TearDown() override {
    SetLogger(nullptr);
    Config().Setting.TimeoutSeconds = savedTimeout;
  }

  std::shared_ptr<FakeTransport> transport;
  FakeClock clock;
  std::unique_ptr<Kubeclient> client;
  std::shared_ptr<RecordingLogger> logger;
  ScopedService<SpinnerService, FakeSpinner> spinner{std::make_unique<FakeSpinner>()};
  ScopedService<ProgressBar, FakeProgressBar> bar{std::make_unique<FakeProgressBar>()};
  int64_t savedTimeout = Config().Setting.TimeoutSeconds;
};

TEST_F(KubeclientTest, NotFoundKeepsTheServerTextAndReason) {
  transport->Answer("GET", "/api/v1/namespaces/support", 404,
                    Status(404, "NotFound", "namespaces \"support\" not found"));
  auto ns = client->GetNamespaceByName(Context::Background(), "support");
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().message(), "namespaces \"support\" not found");
  EXPECT_TRUE(IsNotFound(ns.error()));
}

TEST_F(KubeclientTest, GetPodsWrapsItsFailureAndKeepsTheCause) {
  transport->Answer("GET", "/api/v1/namespaces/x/pods", 403,
                    Status(403, "Forbidden", "pods is forbidden"));
  auto pods = client->GetPods("x");
  ASSERT_FALSE(pods);
  EXPECT_EQ(pods.error().message(), "getting pods failed: pods is forbidden");
  EXPECT_TRUE(pods.error().Is("Forbidden"));
}

TEST_F(KubeclientTest, DeleteNamespaceLogsAndRewordsItsError) {
  transport->Answer("DELETE", "/api/v1/namespaces/support", 500,
                    Status(500, "InternalError", "etcd is down"));
  auto deleted = client->DeleteNamespace(Context::Background(), "support");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(),
            "encountered unexpected error while deleting support namespace: etcd is down");
  EXPECT_TRUE(logger->Has(LogLevel::Info, "initiating deletion of 'support' namespace"));
}

TEST_F(KubeclientTest, ReplyThatIsNotJsonIsAnErrorNotACrash) {
  transport->AnswerRaw("GET", "/api/v1/namespaces", 200, "<html>proxy login</html>");
  auto all = client->GetAllNamespaces();
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().message().find("did not answer with JSON"), std::string::npos);
}

TEST_F(KubeclientTest, ProxyConfigMapsAreCollectedInNamespaceOrderSkippingFailures) {
  transport->Answer("GET", "/api/v1/namespaces", 200,
                    List({Object("a"), Object("b"), Object("c")}));
  transport->Answer("GET", "/api/v1/namespaces/a/configmaps/brev-proxy-config", 200,
                    Object("brev-proxy-config", "a"));
  transport->Answer("GET", "/api/v1/namespaces/b/configmaps/brev-proxy-config", 500,
                    Status(500, "InternalError", "boom"));
  transport->Answer("GET", "/api/v1/namespaces/c/configmaps/brev-proxy-config", 200,
                    Object("brev-proxy-config", "c"));
  auto found = client->GetAllBrevinodeProxyConfigMap();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]["metadata"]["namespace"], "a");
  EXPECT_EQ((*found)[1]["metadata"]["namespace"], "c");

  transport->Refuse("GET", "/api/v1/namespaces");
  EXPECT_FALSE(client->GetAllBrevinodeProxyConfigMap());
}

TEST_F(KubeclientTest, IsDeploymentReadyComparesTheThreeCounts) {
  struct Case {
    Json deployment;
    bool ready;
  } cases[] = {
      {Deployment("d", 2, 2, 2), true},
      {Deployment("d", 2, 1, 2), false},
      {Deployment("d", 2, 2, 1), false},
      {Object("scaled-to-zero"), true},  // no counts at all: 0 = 0 = 0
      {Deployment("d", 1, 0, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deployment.dump());
    EXPECT_EQ(client->IsDeploymentReady(c.deployment), c.ready);
  }
}

TEST_F(KubeclientTest, PodEventsAreFormattedForThePodOnly) {
  const char* savedTz = std::getenv("TZ");
  std::string saved = savedTz ? savedTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  Json mine{{"involvedObject", {{"name", "p1"}}},
            {"firstTimestamp", "2024-03-01T10:00:00Z"},
            {"lastTimestamp", "2024-03-01T10:05:30Z"},
            {"reason", "Pulled"},
            {"message", "image pulled"}};
  Json other{{"involvedObject", {{"name", "p2"}}}, {"reason", "Other"}, {"message", "x"}};
  Json noTimes{{"involvedObject", {{"name", "p1"}}}, {"reason", "Failed"}, {"message", "bad"}};
  transport->Answer("GET", "/api/v1/namespaces/ns/events", 200, List({mine, other, noTimes}));
  auto text = client->GetPodEvents("ns", "p1");
  if (savedTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[2024-03-01 10:00:00 +0000 UTC - 2024-03-01 10:05:30 +0000 UTC] Pulled: image pulled\n"
            "[0001-01-01 00:00:00 +0000 UTC - 0001-01-01 00:00:00 +0000 UTC] Failed: bad\n");
}

TEST_F(KubeclientTest, PodForDeploymentIsChosenByItsSelector) {
  Json deployment = Object("tools", "support");
  deployment["spec"]["selector"]["matchLabels"] = {{"app", "tools"}};
  transport->Answer("GET", "/apis/apps/v1/namespaces/support/deployments/tools", 200, deployment);
  Json leaving = Object("tools-old");
  leaving["metadata"]["deletionTimestamp"] = "2024-01-01T00:00:00Z";
  transport->Answer("GET", "/api/v1/namespaces/support/pods?labelSelector=app%3Dtools", 200,
                    List({leaving, Object("tools-new")}));
  auto pod = client->GetPodForDeployment("tools", "support");
  ASSERT_TRUE(pod) << pod.error().message();
  EXPECT_EQ(*pod, "tools-new");
}

TEST_F(KubeclientTest, PodForJobIsChosenByTheJobNameLabel) {
  transport->Answer("GET", "/api/v1/namespaces/ns/pods?labelSelector=job-name%3Dmigrate", 200,
                    List({}));
  auto pod = client->GetPodForJob("migrate", "ns");
  ASSERT_TRUE(pod);
  EXPECT_EQ(*pod, "");
}

TEST_F(KubeclientTest, PreviousLogOfAContainerThatNeverRestartedIsNone) {
  transport->Answer("GET", "/api/v1/namespaces/ns/pods/p/log?previous=true", 400,
                    Status(400, "BadRequest", "previous terminated container \"c\" not found"));
  auto log = client->GetPreviousPodLog("ns", "p");
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->has_value());
}

TEST_F(KubeclientTest, JobStatusOfAnEmptyAnswerIsAnError) {
  transport->Answer("GET", "/apis/batch/v1/namespaces/ns/jobs/j", 200, Json::object());
  auto status = client->GetJobStatus("ns", "j");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed to retrieve job j");
}

TEST_F(KubeclientTest, RestartAllPatchesOnlyTheApplianceDeployments) {
  Json mine = Object("tarnwick", "tarnwick");
  mine["metadata"]["labels"]["app"] = "tarnwick";
  Json similar = Object("other", "plugins");
  similar["metadata"]["labels"]["app"] = "tarnwick-extra";
  Json plugin = Object("runner", "plugins");
  plugin["metadata"]["labels"]["app"] = "tarnwick";
  transport->Answer("GET", "/apis/apps/v1/deployments", 200, List({mine, similar, plugin}));
  const std::string p1 =
      "/apis/apps/v1/namespaces/tarnwick/deployments/tarnwick?fieldManager=kubectl-rollout";
  const std::string p2 =
      "/apis/apps/v1/namespaces/plugins/deployments/runner?fieldManager=kubectl-rollout";
  transport->Answer("PATCH", p1, 200, mine);
  transport->Answer("PATCH", p2, 200, plugin);
  ASSERT_TRUE(client->RestartAllBrevinodeDeployments());

  std::vector<RestRequest> patches;
  for (const auto& r : transport->Requests()) {
    if (r.method == "PATCH") patches.push_back(r);
  }
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].path, p1);
  EXPECT_EQ(patches[1].path, p2);
  EXPECT_EQ(patches[0].body, patches[1].body);  // one body for all
  auto body = Json::parse(patches[0].body);
  EXPECT_TRUE(body["spec"]["template"]["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/restartedAt"));
  EXPECT_EQ(patches[0].headers[0],
            std::make_pair(std::string("Content-Type"),
                           std::string("application/strategic-merge-patch+json")));
}

TEST_F(KubeclientTest, RestartAllStopsAtTheFirstPatchError) {
  Json a = Object("a", "tarnwick");
  a["metadata"]["labels"]["app"] = "tarnwick";
  Json b = Object("b", "tarnwick");
  b["metadata"]["labels"]["app"] = "tarnwick";
  transport->Answer("GET", "/apis/apps/v1/deployments", 200, List({a, b}));
  auto restarted = client->RestartAllBrevinodeDeployments();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(transport->Count("PATCH",
                             "/apis/apps/v1/namespaces/tarnwick/deployments/b?fieldManager=kubectl-rollout"),
            0);
}

TEST(RestartTimestampTest, HasNanosecondsAndZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::nanoseconds(120);
  EXPECT_EQ(RestartTimestamp(t), "2023-11-14 22:13:20.00000012 +0000 UTC");
  EXPECT_EQ(RestartTimestamp(std::chrono::system_clock::from_time_t(1700000000)),
            "2023-11-14 22:13:20 +0000 UTC");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace brev
