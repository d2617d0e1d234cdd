// The cluster client against the simulated cluster, faults included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "config/configuration.h"
#include "fakes/recording_logger.h"
#include "kube/api_error.h"
#include "kube/kube_client_factory.h"
#include "kube/not_ready_reasons.h"
#include "kube_fakes.h"
#include "kube_sim.h"

namespace brev {
namespace {

using namespace brev::kube_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One simulator serves the whole suite, so namespaces and changes made by one test are still there
// for the next; each test therefore works in namespaces of its own or on the seed's objects.
// Clients, spinner, progress bar and configuration are made afresh for every test.
class KubeclientSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves sim null without a failure; SetUp then skips each test.
    if (!KubeSim::Available()) return;
    sim = new KubeSim();
    // A failed start is recorded as a null pointer, which SetUp turns into a failure of each test
    // that is not skipped.
    if (!sim->Start({"--seed", "appliance", "--ready-delay", "0.2"})) {
      delete sim;
      sim = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }

  void SetUp() override {
    // Both skips must come before the null check: sim is also null when the executable is absent
    // or the real cluster cannot be used, and neither should count as a failure.
    if (!KubeSim::Available()) GTEST_SKIP() << "sim/kube-sim is not in this tree";
    if (!KubeSim::Unavailable().empty()) GTEST_SKIP() << KubeSim::Unavailable();
    ASSERT_NE(sim, nullptr) << "kube-sim did not start";
    // Tests that want a wait to run out lower this themselves, after their setup steps have had
    // the full 20 seconds.
    Config().Setting.TimeoutSeconds = 20;
    control = sim->Control();
    ASSERT_TRUE(control);
    // Faults posted without "times" outlive the test that posted them, so they are dropped here
    // before the shared simulator is used again.
    if (!KubeSim::Real()) (void)control->Delete("/_sim/faults");
    // The client under test comes from the factory, as opposed to control, a raw client that the
    // tests use to arrange state and to check results independently.
    auto made = GetKubeClientFactory().NewKubeClient(sim->Kubeconfig());
    ASSERT_TRUE(made) << made.error().message();
    client = *made;
  }

  // ASSERT_TRUE needs a function returning void. When it fails it leaves this helper only, and the
  // calling test goes on with the failure recorded.
  void Fault(Json fault) {
    auto posted = control->Post("/_sim/faults", fault);
    ASSERT_TRUE(posted) << posted.error().message();
  }
  Json Requests() { return sim->Requests(); }
  // The key has the form "METHOD path", such as "GET /apis/apps/v1/deployments". A request that
  // was never made has no entry, so contains() is asked first and the answer is 0.
  int CountOf(const std::string& key) {
    Json counts = Requests()["counts"];
    return counts.contains(key) ? counts[key].get<int>() : 0;
  }

  // Static because SetUpTestSuite runs before any fixture object exists; a pointer so that null
  // can mean "not running".
  static KubeSim* sim;
  std::shared_ptr<ApiClient> control;
  std::shared_ptr<KubeClient> client;
  ScopedService<SpinnerService, FakeSpinner> spinner{std::make_unique<FakeSpinner>()};
  ScopedService<ProgressBar, FakeProgressBar> bar{std::make_unique<FakeProgressBar>()};
  ::brev::testing::ScopedConfig config;
};

KubeSim* KubeclientSimTest::sim = nullptr;

// A deployment of one container named like it, its pods labelled app=`name`.
Json DeploymentOf(const std::string& name, const std::string& image, int replicas) {
  // The same labels go into the selector and the pod template, since Kubernetes refuses an apps/v1
  // Deployment whose selector does not match its own template.
  Json labels{{"app", name}};
  // No namespace is set in the metadata; callers name it in the request path, pass it to the
  // client, or add it. The three opening braces after "containers" make an array holding one
  // object.
  return Json{{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", {{"name", name}}},
              {"spec",
               {{"replicas", replicas},
                {"selector", {{"matchLabels", labels}}},
                {"template",
                 {{"metadata", {{"labels", labels}}},
                  {"spec", {{"containers", {{{"name", name}, {"image", image}}}}}}}}}}};
}

TEST_F(KubeclientSimTest, NamespaceLifecycle) {
  Context ctx = Context::Background();
  // ApplyThenScaleToOnePod creates "support" further down on the same server, so this relies on
  // the tests running in the order they are written.
  auto missing = client->GetNamespaceByName(ctx, "support");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "namespaces \"support\" not found");
  EXPECT_TRUE(IsNotFound(missing.error()));

  auto created = client->CreateNamespace(ctx, Json{{"metadata", {{"name", "lifecycle"}}}});
  ASSERT_TRUE(created) << created.error().message();
  // The same body a second time: the name is taken now, and callers can tell this from other
  // failures by the reason AlreadyExists.
  auto again = client->CreateNamespace(ctx, Json{{"metadata", {{"name", "lifecycle"}}}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is("AlreadyExists"));
  auto all = client->GetAllNamespaces();
  ASSERT_TRUE(all);
  // The seed has namespaces of its own, so the loop looks for the new one among them instead of
  // comparing the whole list.
  bool listed = false;
  for (const auto& ns : *all) listed = listed || ns["metadata"]["name"] == "lifecycle";
  EXPECT_TRUE(listed);

  // Deleting a namespace only begins its termination. The wait has to come between the delete and
  // the final look-up, which could otherwise still find it.
  ASSERT_TRUE(client->DeleteNamespace(ctx, "lifecycle"));
  auto terminated = client->WaitForNamespaceTermination(ctx, "lifecycle");
  EXPECT_TRUE(terminated) << terminated.error().message();
  EXPECT_FALSE(client->GetNamespaceByName(ctx, "lifecycle"));
}

TEST_F(KubeclientSimTest, NamespaceThatNeverFinishesTerminatingTimesOut) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: a namespace held in Terminating";
  Context ctx = Context::Background();
  ASSERT_TRUE(client->CreateNamespace(ctx, Json{{"metadata", {{"name", "stuck"}}}}));
  // Has to be posted before the delete, or the namespace could be gone before it is held.
  ASSERT_TRUE(control->Post("/_sim/stuck-namespaces", Json{{"name", "stuck"}}));
  ASSERT_TRUE(client->DeleteNamespace(ctx, "stuck"));
  Config().Setting.TimeoutSeconds = 2;
  // The context has no deadline, so what ends this wait is the 2 seconds just set in the
  // configuration.
  auto terminated = client->WaitForNamespaceTermination(ctx, "stuck");
  ASSERT_FALSE(terminated);
  EXPECT_EQ(terminated.error().message(), "timed out waiting for stuck namespace termination");
  (void)control->Delete("/_sim/stuck-namespaces/stuck");
}

TEST_F(KubeclientSimTest, ConfigMapsAndClusterRoles) {
  auto proxies = client->GetAllBrevinodeProxyConfigMap();
  ASSERT_TRUE(proxies) << proxies.error().message();
  std::vector<std::string> where;
  for (const auto& cm : *proxies) where.push_back(cm["metadata"]["namespace"]);
  // Comparing vectors checks the order as well as the content: "plugins" comes before "tarnwick".
  EXPECT_EQ(where, (std::vector<std::string>{"plugins", "tarnwick"}));

  auto cm = client->GetConfigMap("tarnwick", "trusted-ca-certificates-state");
  ASSERT_TRUE(cm) << cm.error().message();
  (*cm)["data"]["changed-by"] = "test";
  ASSERT_TRUE(client->UpdateConfigMap(*cm));
  // Read again from the server, because the local copy holds the change whether or not it was
  // stored.
  auto reread = client->GetConfigMap("tarnwick", "trusted-ca-certificates-state");
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)["data"]["changed-by"], "test");

  Context ctx = Context::Background();
  auto role = client->GetClusterRole(ctx, "tarnwick");
  ASSERT_TRUE(role) << role.error().message();
  (*role)["rules"].push_back(
      Json{{"apiGroups", {""}}, {"resources", {"pods"}}, {"verbs", {"get"}}});
  ASSERT_TRUE(client->UpdateClusterRole(ctx, *role));
  auto updated = client->GetClusterRole(ctx, "tarnwick");
  ASSERT_TRUE(updated);
  // The local role has one rule more than the server first returned, so a lost update would leave
  // the sizes one apart.
  EXPECT_EQ((*updated)["rules"].size(), (*role)["rules"].size());
}

TEST_F(KubeclientSimTest, DeploymentsPodsLogsAndEvents) {
  auto deployments = client->GetDeployments("tarnwick");
  ASSERT_TRUE(deployments);
  EXPECT_EQ(deployments->size(), 3u);
  auto ready = client->WaitForDeploymentsToBeReady(
      Context::WithTimeout(Context::Background(), std::chrono::seconds(20)), "tarnwick");
  // Two separate questions: whether the wait ran without an error, and, on the next line, whether
  // its answer was true.
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);

  // Every pod of the namespace carries app=tarnwick: only the selector
  // tells the appliance's own pod apart.
  auto waited = client->WaitForDeploymentPodReady("tarnwick", "tarnwick");
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_TRUE(waited->ready);
  // rfind with position 0 can only match at the start, so this is a prefix test; the rest of a
  // pod's name is generated. The same idiom is used in the tests below.
  EXPECT_EQ(waited->podName.rfind("tarnwick-", 0), 0u) << waited->podName;

  auto log = client->GetPodLog("tarnwick", waited->podName);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_FALSE(log->empty());
  auto previous = client->GetPreviousPodLog("tarnwick", waited->podName);
  ASSERT_TRUE(previous);
  // A container that has not restarted has no previous log. That is a success holding an empty
  // optional, not an error.
  EXPECT_FALSE(previous->has_value());
  auto events = client->GetPodEvents("tarnwick", waited->podName);
  ASSERT_TRUE(events);
  EXPECT_NE(events->find("] Scheduled: "), std::string::npos) << *events;
  auto pods = client->GetPods("tarnwick");
  ASSERT_TRUE(pods);
  EXPECT_GE(pods->size(), 3u);
}

TEST_F(KubeclientSimTest, RestartAllIsOneListAndOnePatchPerApplianceDeployment) {
  // Drops what earlier tests and SetUp have sent, so that the counts below belong to the restart
  // alone.
  sim->ClearRequests();
  ASSERT_TRUE(client->RestartAllBrevinodeDeployments());
  EXPECT_EQ(CountOf("GET /apis/apps/v1/deployments"), 1);
  int patches = 0;
  Json counts = Requests()["counts"];
  // Each deployment is patched under its own path and so has its own key; the PATCH entries are
  // added up over all paths.
  for (const auto& [key, n] : counts.items()) {
    if (key.rfind("PATCH ", 0) == 0) patches += n.get<int>();
  }
  EXPECT_EQ(patches, 4);  // three in "tarnwick", one in "plugins"
  // Read through control, so the check does not depend on the client being tested.
  auto d = control->Get("/apis/apps/v1/namespaces/plugins/deployments/brev-plugin-runner");
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)["spec"]["template"]["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/restartedAt"));

  // The patch total was taken above, so this restart of a single deployment does not enter into
  // it.
  ASSERT_TRUE(client->RestartDeployment(Context::Background(), "connaisseur", "connaisseur"));
  auto missing = client->RestartDeployment(Context::Background(), "connaisseur", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(KubeclientSimTest, ApplyThenScaleToOnePod) {
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(client->CreateNamespace(ctx, Json{{"metadata", {{"name", "support"}}}}));
  // With 0 replicas the apply has no pod to wait for, so the pod named below can only come from
  // the scaling step.
  Json deployment = DeploymentOf("brev-diagnostic-tools", "tools:1", 0);
  deployment["metadata"]["namespace"] = "support";
  auto applied = client->ApplyDeployment(ctx, deployment, "support");
  ASSERT_TRUE(applied) << applied.error().message();
  // Returns the name of the pod, which the readiness check then uses.
  auto pod = client->SingleScaleDeployment(ctx, "brev-diagnostic-tools", "support");
  ASSERT_TRUE(pod) << pod.error().message();
  EXPECT_EQ(pod->rfind("brev-diagnostic-tools-", 0), 0u) << *pod;
  auto ready = client->VerifyPodReady(*pod, "support");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
}

TEST_F(KubeclientSimTest, PodThatNeverStartsEndsTheWaitAtTheTimeLimit) {
  Context ctx = Context::Background();
  ASSERT_TRUE(client->CreateNamespace(ctx, Json{{"metadata", {{"name", "stalled"}}}}));
  // The simulator takes the mark before the deployment exists. The real server's version of
  // MakeUnready patches an existing deployment, so there the annotation goes into the template
  // below instead.
  if (!KubeSim::Real()) ASSERT_TRUE(sim->MakeUnready("stalled", "web"));
  Json deployment = DeploymentOf("web", "web:1", 1);
  if (KubeSim::Real()) {
    // The node agent keeps such pods from starting, as a failed pull does.
    deployment["spec"]["template"]["metadata"]["annotations"] = {
        {"fakenode.test/unready", "ImagePullBackOff"}};
  }
  // Posted directly because ApplyDeployment waits for readiness, which this pod never reaches.
  ASSERT_TRUE(control->Post("/apis/apps/v1/namespaces/stalled/deployments", deployment));
  Config().Setting.TimeoutSeconds = 3;
  auto waited = client->WaitForDeploymentPodReady("stalled", "web");
  // Running out of time is not an error for this call: the result arrives with ready false, the
  // pod's name and the reasons. WaitForDeploymentToBeReady, used in the next test, returns an
  // error instead.
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_FALSE(waited->ready);
  EXPECT_EQ(waited->podName.rfind("web-", 0), 0u) << waited->podName;
  auto events = client->GetPodEvents("stalled", waited->podName);
  ASSERT_TRUE(events);
  EXPECT_NE(events->find("Failed"), std::string::npos) << *events;
  // The wait says why the pod is not ready.
  std::string why = NotReadyText(waited->why);
  EXPECT_THAT(why, HasSubstr("pod " + waited->podName + ": Pending")) << why;
  EXPECT_THAT(why, HasSubstr("ImagePullBackOff")) << why;
  if (!KubeSim::Real()) (void)control->Delete("/_sim/unready");
}

// A deployment that does not become ready ends its wait at the limit with
// what `kubectl describe` would show: its ready count, each pod's phase and
// waiting reason (a crash with its restarts and last log line), and the last
// Warning events; the same lines are logged at information level.
TEST_F(KubeclientSimTest, AWaitThatRunsOutSaysWhyTheDeploymentIsNotReady) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: the reasons the simulator gives";
  struct Case {
    std::string nameSpace;
    std::string reason;
    std::vector<std::string> says;
  };
  // Pod names end in a generated part, so the expected texts are fragments that stop before it or
  // start after it, for example "Warning Failed pod/web-".
  const Case cases[] = {
      {"why-pull",
       "ImagePullBackOff",
       {"deployment why-pull/web: 0 of 1 replicas ready",
        ": Pending; container web: "
        "ImagePullBackOff (Back-off pulling "
        "image \"web:1\")",
        "Warning Failed pod/web-", "Failed to pull image \"web:1\""}},
      {"why-crash",
       "CrashLoopBackOff",
       {"deployment why-crash/web: 0 of 1 replicas ready",
        ": Running; container web: CrashLoopBackOff, restarts: 1, last log line: web exited with "
        "an error",
        "Warning BackOff pod/web-", "Back-off restarting failed container web"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameSpace);
    // Made inside the loop, so a line logged for the first case cannot satisfy the second.
    testing::ScopedRecordingLogger log;
    ASSERT_TRUE(client->CreateNamespace(Context::Background(),
                                        Json{{"metadata", {{"name", c.nameSpace}}}}));
    // Marked before the deployment is created, so that its pod has no chance to become ready
    // first.
    ASSERT_TRUE(sim->MakeUnready(c.nameSpace, "web", c.reason));
    ASSERT_TRUE(control->Post("/apis/apps/v1/namespaces/" + c.nameSpace + "/deployments",
                              DeploymentOf("web", "web:1", 1)));
    // Until the pod has met its fault, there is less to tell.
    std::string why;
    // Up to 300 tries 100 ms apart, about 30 seconds. The loop ends as soon as the reason shows up
    // in the text.
    for (int i = 0; i < 300 && why.find(c.reason) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      why = NotReadyText(client->WhyNotReady(c.nameSpace, "web"));
    }
    ASSERT_THAT(why, HasSubstr(c.reason));

    // One second is enough: the reasons are already in place and the deployment cannot become
    // ready.
    Context limited = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
    auto waited = client->WaitForDeploymentToBeReady(limited, c.nameSpace, "web");
    ASSERT_FALSE(waited);
    std::string message = waited.error().message();
    // The first line says what timed out; the details follow on lines indented by two spaces.
    EXPECT_THAT(message, StartsWith("timed out waiting for web deployment to become ready\n  "));
    for (const auto& text : c.says) {
      EXPECT_THAT(message, HasSubstr(text));
      auto logged = log->Messages(LogLevel::Info);
      // The details are logged as several messages, so each fragment needs to appear in just one
      // of them.
      EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
      })) << text;
    }
  }
  (void)control->Delete("/_sim/unready");
}

// The scheduler's reason for a pod that is not scheduled, and a waiting
// message with control characters (a registry's answer, say) made plain.
TEST_F(KubeclientSimTest, WhyNotReadyNamesTheSchedulersReasonAndPrintsPlainText) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: fault injection";
  ASSERT_TRUE(
      client->CreateNamespace(Context::Background(), Json{{"metadata", {{"name", "why-sched"}}}}));
  ASSERT_TRUE(control->Post("/apis/apps/v1/namespaces/why-sched/deployments",
                            DeploymentOf("web", "web:1", 1)));
  // A made-up pod list with one pod for each path: web-1 is not scheduled and has no container
  // status, web-2 has a container that is waiting with a reason and a message.
  Json pods = {
      {"kind", "PodList"},
      {"apiVersion", "v1"},
      {"metadata", Json::object()},
      {"items",
       {{{"metadata", {{"name", "web-1"}, {"namespace", "why-sched"}}},
         {"status",
          {{"phase", "Pending"},
           {"conditions",
            {{{"type", "PodScheduled"},
              {"status", "False"},
              {"reason", "Unschedulable"},
              {"message", "0/1 nodes are available: 1 Insufficient memory."}}}}}}},
        {{"metadata", {{"name", "web-2"}, {"namespace", "why-sched"}}},
         {"status",
          {{"phase", "Pending"},
           {"containerStatuses",
            {{{"name", "web"},
              {"ready", false},
              {"state",
               {{"waiting",
                 {{"reason", "ErrImagePull"}, {"message", "pull \x1b[2Jfailed\r\nok"}}}}}}}}}}}}}};
  // Only the pod listing is replaced; the deployment itself is the one created above. Without
  // "times" the answer stays in force until the next SetUp clears it.
  Fault(Json{{"method", "GET"},
             {"path", "/api/v1/namespaces/why-sched/pods"},
             {"status", 200},
             {"contentType", "application/json"},
             {"body", pods.dump()}});
  auto why = client->WhyNotReady("why-sched", "web");
  std::string text = NotReadyText(why);
  EXPECT_THAT(text, HasSubstr("pod web-1: Pending, not scheduled: Unschedulable: 0/1 nodes are "
                              "available: 1 Insufficient memory."));
  // Each control character turns into one space: ESC leaves two spaces before "[2J", which stays
  // as ordinary text, and "\r\n" becomes two spaces before "ok".
  EXPECT_THAT(text, HasSubstr("pod web-2: Pending; container web: ErrImagePull (pull  [2Jfailed  "
                              "ok)"));
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;

  // A deployment that is not there is said to be missing.
  EXPECT_EQ(client->WhyNotReady("why-sched", "absent"),
            std::vector<std::string>{"deployment why-sched/absent does not exist"});
}

TEST_F(KubeclientSimTest, ServerFaultsBecomeClearErrors) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: fault injection";
  // With "times" 1 the fault covers a single request, so a client that quietly tried again would
  // get the real ConfigMap and fail the check below.
  Fault(Json{{"method", "GET"},
             {"path", "/api/v1/namespaces/tarnwick/configmaps/*"},
             {"status", 500},
             {"message", "etcdserver: request timed out"},
             {"times", 1}});
  auto cm = client->GetConfigMap("tarnwick", "tarnwick");
  ASSERT_FALSE(cm);
  EXPECT_EQ(cm.error().message(), "etcdserver: request timed out");
  EXPECT_TRUE(cm.error().Is("InternalError"));

  // A success status is not enough: the body has to be JSON, and HTML such as a proxy might send
  // must end in an error.
  Fault(Json{{"method", "GET"},
             {"path", "/apis/apps/v1/namespaces/tarnwick/deployments"},
             {"status", 200},
             {"body", "<html>not json</html>"},
             {"contentType", "text/html"},
             {"times", 1}});
  auto deployments = client->GetDeployments("tarnwick");
  ASSERT_FALSE(deployments);
  EXPECT_NE(deployments.error().message().find("did not answer with JSON"), std::string::npos)
      << deployments.error().message();

  // The body is not a Kubernetes Status object, so there is no server message to pass on and the
  // error quotes the raw text.
  Fault(Json{{"method", "GET"},
             {"path", "/api/v1/namespaces/tarnwick/pods"},
             {"status", 503},
             {"body", "upstream connect error"},
             {"times", 1}});
  auto pods = client->GetPods("tarnwick");
  ASSERT_FALSE(pods);
  EXPECT_EQ(pods.error().message(),
            "getting pods failed: an error on the server (\"upstream connect error\") has "
            "prevented the request from succeeding");
}

// A slow server never holds a command past its time limit: the request
// in flight is abandoned with the context, and says why it ended.
TEST_F(KubeclientSimTest, TimeLimitsHoldAgainstASlowServer) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: fault injection";
  // Has no "times", so it slows both look-ups of "slow" below: the one that expires and the one
  // that is cancelled.
  Fault(Json{{"method", "GET"}, {"path", "/api/v1/namespaces/slow"}, {"delay", 20}});
  Context expiring = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto expired = client->GetNamespaceByName(expiring, "slow");
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().message().find("context deadline exceeded"), std::string::npos)
      << expired.error().message();

  Context cancelled = Context::WithCancel(Context::Background());
  // The look-up blocks this thread, so the cancel has to come from another one. The lambda holds
  // the context by reference, which is valid because the thread is joined within this scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled.Cancel();
  });
  auto stopped = client->GetNamespaceByName(cancelled, "slow");
  // Joined before the ASSERT, which may return from the test: destroying a thread that is still
  // joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(stopped);
  // A cancelled context reads differently from one that ran out, which says "context deadline
  // exceeded" above.
  EXPECT_NE(stopped.error().message().find("context canceled"), std::string::npos)
      << stopped.error().message();

  // ApplyDeployment's waiter is stuck in a listing that takes 20 seconds;
  // the command ends with its context all the same.
  ASSERT_TRUE(
      client->CreateNamespace(Context::Background(), Json{{"metadata", {{"name", "late"}}}}));
  // Matches GET only, so the deployment itself can still be sent and it is the waiting that gets
  // stuck.
  Fault(Json{
      {"method", "GET"}, {"path", "/apis/apps/v1/namespaces/late/deployments"}, {"delay", 20}});
  Json deployment = DeploymentOf("web", "web:1", 1);
  Context limited = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  auto started = SteadyClock::now();
  auto applied = client->ApplyDeployment(limited, deployment, "late");
  double took = std::chrono::duration<double>(SteadyClock::now() - started).count();
  ASSERT_FALSE(applied);
  // Why it is not ready cannot be looked up either (the same listing is
  // stuck); that look-up has a short limit of its own and says so.
  EXPECT_THAT(applied.error().message(),
              ::testing::StartsWith("timed out on waiting for deployments to be ready\n  could "
                                    "not look up /apis/apps/v1/namespaces/late/deployments: "));
  EXPECT_THAT(applied.error().message(), ::testing::HasSubstr("context deadline exceeded"));
  // Ended well before the stuck request would have: the fault's own size,
  // not a tight margin that a loaded machine could miss.
  EXPECT_LT(took, 20);
}

TEST_F(KubeclientSimTest, UnreachableServerAndRejectedCertificatesFailFast) {
  auto config = BuildConfigFromFlags("", sim->Kubeconfig());
  ASSERT_TRUE(config);
  // Each of the three clients starts from a copy of the working configuration and changes one
  // aspect, so its failure can be put down to that.
  RestConfig closed = *config;
  closed.server = "https://127.0.0.1:1";
  Kubeclient refused(std::make_shared<ApiClient>(closed, NewCurlTransport(closed)));
  auto all = refused.GetAllNamespaces();
  ASSERT_FALSE(all);
  // Only the part up to the colon is compared; what follows is the reason the connection failed.
  EXPECT_NE(all.error().message().find("Get \"https://127.0.0.1:1/api/v1/namespaces\": "),
            std::string::npos)
      << all.error().message();

  // Trusting the wrong authority: the server's certificate is refused.
  RestConfig wrongCa = *config;
  std::ifstream clientCa(sim->Dir() / "client-ca.crt");
  wrongCa.caData.assign(std::istreambuf_iterator<char>(clientCa), {});
  Kubeclient untrusted(std::make_shared<ApiClient>(wrongCa, NewCurlTransport(wrongCa)));
  auto rejected = untrusted.GetAllNamespaces();
  ASSERT_FALSE(rejected);
  // The TLS handshake fails before any HTTP answer exists, so the reason is "Transport" and not
  // one given by the server.
  EXPECT_TRUE(rejected.error().Is("Transport"));

  // No client certificate: the server's own 401.
  RestConfig anonymous = *config;
  // The certificate authority stays in place, so the connection is made and it is the server that
  // turns the request down.
  anonymous.clientCertData.clear();
  anonymous.clientKeyData.clear();
  Kubeclient nobody(std::make_shared<ApiClient>(anonymous, NewCurlTransport(anonymous)));
  auto unauthorized = nobody.GetAllNamespaces();
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(unauthorized.error().Is("Unauthorized")) << unauthorized.error().message();
}

// Gathers what TailPodLogs reports. The callbacks run on the follower thread while the test reads
// from its own, so the mutex guards the fields.
class CollectingHandler : public LogHandler {
 public:
  void OnComplete(const std::optional<Error>& err) override {
    std::lock_guard lock(mutex);
    completed = true;
    completion = err;
  }
  void OnMessageReceived(const std::string& message, const std::optional<Error>&) override {
    std::lock_guard lock(mutex);
    messages.push_back(message);
  }
  // Returns a copy made under the lock, so the caller can go through it while more messages
  // arrive.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
  std::optional<Error> completion;
  // The tests read this and completion without the lock, which is sound only after the follower
  // thread has been joined.
  bool completed = false;
};

// Polls up to 200 times, 50 ms apart, for about 10 seconds. The condition runs again on each try,
// so any side effects in it must bear repeating.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(KubeclientSimTest, FollowedLogDeliversAppendedLinesUntilTheContextEnds) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: pod logs";
  // A container that has not started yet has no log to follow.
  ASSERT_TRUE(client->WaitForDeploymentPodReady("tarnwick", "brev-crypto"));
  auto pod = client->GetPodForDeployment("brev-crypto", "tarnwick");
  // An empty name means that no pod was found, which is not an error of the call and so is checked
  // separately.
  ASSERT_TRUE(pod && !pod->empty());
  Context ctx = Context::WithCancel(Context::Background());
  CollectingHandler handler;
  // TailPodLogs blocks until the follow ends, hence the thread. It uses local variables by
  // reference, so from here to the join only EXPECT is used; an ASSERT could leave the test with
  // the thread running.
  std::thread follower([&] { client->TailPodLogs(ctx, "tarnwick", *pod, handler); });
  // Lines appended while following reach the handler; non-JSON is skipped.
  bool seen = eventually([&] {
    (void)control->Post("/_sim/logs", Json{{"namespace", "tarnwick"},
                                           {"pod", *pod},
                                           {"lines", {"not json", "{\"msg\":\"hello\"}"}},
                                           {"append", true}});
    // The lines are appended anew on every try, because the stream may not be open yet at the
    // first one.
    auto got = handler.Messages();
    // The handler is given the value of "msg", here "hello", not the JSON line around it.
    return std::find(got.begin(), got.end(), "hello") != got.end();
  });
  EXPECT_TRUE(seen);
  // "not json" is posted ahead of the "hello" line in the same request, so had it been passed on
  // it would be in the list by now.
  for (const auto& m : handler.Messages()) EXPECT_NE(m, "not json");
  ctx.Cancel();
  follower.join();
  EXPECT_TRUE(handler.completed);
  // Ending the context is the normal way to stop following, so completion carries no error.
  EXPECT_FALSE(handler.completion.has_value()) << handler.completion->message();
}

TEST_F(KubeclientSimTest, ServerGoingAwayMidStreamEndsTheFollow) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: pod logs, a server of its own";
  // Stopping the shared simulator would break the tests that come after, so this one starts its
  // own.
  KubeSim own;
  ASSERT_TRUE(own.Start({"--seed", "appliance"}));
  auto made = GetKubeClientFactory().NewKubeClient(own.Kubeconfig());
  ASSERT_TRUE(made);
  auto mine = *made;
  auto pod = mine->GetPodForDeployment("tarnwick", "tarnwick");
  ASSERT_TRUE(pod && !pod->empty());
  CollectingHandler handler;
  // The background context never ends, so only the loss of the server can finish this follow.
  std::thread follower(
      [&] { mine->TailPodLogs(Context::Background(), "tarnwick", *pod, handler); });
  // Gives the follower time to open its stream, so that the stop hits a running follow and not the
  // first connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  own.Stop();  // the server goes away mid-stream
  follower.join();
  // The join above already shows that the call returned; this adds that the handler was told.
  // Whether an error came with it is left open.
  EXPECT_TRUE(handler.completed);
}

}  // namespace
}  // namespace brev
