/*
 * Exercises the client's waiting calls on a fake clock, so that timeouts of many seconds can be
 * checked exactly. A test scripts the replies that successive polls will see, the last one being
 * repeated, then starts a wait and compares the outcome with the seconds gone by on that clock.
 * The first poll comes after one second and others follow each second, so the time elapsed also
 * tells which poll ended the wait. The spinner, the progress bar and the log are fakes as well,
 * and they are checked for what a user would see on success, error and timeout.
 */
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "kube/kubeclient.h"
#include "kube_fakes.h"

namespace brev {
namespace {

using namespace brev::kube_testing;
using std::chrono::seconds;

// Tests with a table call SetUp again for each case. The override takes the start time after the
// base class has run, so Elapsed counts from zero for each of them.
class KubeclientWaitsTest : public FakeClusterTest {
 protected:
  void SetUp() override {
    FakeClusterTest::SetUp();
    start = *clock.time;
  }
  // The timeout is measured on the fake clock and not in real time. Create the context after
  // SetUp, as it has to belong to the clock that the client waits on.
  Context Deadline(int s) {
    return Context::WithTimeout(Context::Background(), seconds(s), clock.Now());
  }
  double Elapsed() const { return clock.SecondsSince(start); }

  const std::string deployments = "/apis/apps/v1/namespaces/ns/deployments";
  SteadyClock::time_point start;
};

TEST_F(KubeclientWaitsTest, NamespaceWithoutDeploymentsNeverCountsAsReady) {
  transport->Answer("GET", deployments, 200, List({}));
  auto ready = client->WaitForDeploymentsToBeReady(Deadline(5), "ns");
  ASSERT_TRUE(ready) << ready.error().message();
  // Running out of time is a good result holding false here; errors are kept for listings that
  // fail.
  EXPECT_FALSE(*ready);
  // With a limit of 5 seconds the fifth poll does not take place: the deadline ends the wait
  // first, after four requests.
  EXPECT_EQ(Elapsed(), 5);
  EXPECT_TRUE(logger->Has(LogLevel::Debug, "no k3s deployments found..."));
  EXPECT_EQ(transport->Count("GET", deployments), 4);  // polls at 1..4 s
}

TEST_F(KubeclientWaitsTest, DeploymentsBecomeReadyAtTheFirstPollThatSeesThemReady) {
  // Two replies for one path are served in turn: the poll at 1 s sees "a" not ready, the one at 2
  // s sees it ready. The deployment scaled to zero must not hold up the wait.
  transport->Answer("GET", deployments, 200, List({Deployment("a", 1, 0, 0)}));
  transport->Answer("GET", deployments, 200,
                    List({Deployment("a", 1, 1, 1), Deployment("scaled-to-zero", 0, 0, 0)}));
  auto ready = client->WaitForDeploymentsToBeReady(Context::Background(), "ns");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  EXPECT_EQ(Elapsed(), 2);
}

TEST_F(KubeclientWaitsTest, ListingErrorEndsTheDeploymentsWait) {
  // A failed listing is not tried again. The context has no deadline, so the error is what ends
  // this wait, and its text arrives without a prefix.
  transport->Answer("GET", deployments, 500, Status(500, "InternalError", "boom"));
  auto ready = client->WaitForDeploymentsToBeReady(Context::Background(), "ns");
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "boom");
}

TEST_F(KubeclientWaitsTest, NamedDeploymentWait) {
  struct Case {
    const char* name;
    // One reply for each poll; the last is repeated, so a single entry describes a state that does
    // not change.
    std::vector<Json> lists;
    int deadline;
    bool ok;
    std::string error;  // its first line
    std::string why;    // a line of the reasons after it
    double elapsed;
  } cases[] = {
      {"absent from a non-empty namespace: ready at the first poll",
       {List({Deployment("other", 1, 0, 0)})},
       30,
       true,
       "",
       "",
       1},
      {"not ready, then ready",
       {List({Deployment("app", 1, 0, 0)}), List({Deployment("app", 1, 1, 1)})},
       30,
       true,
       "",
       "",
       2},
      {"never ready: the context ends it",
       {List({Deployment("app", 1, 0, 0)})},
       3,
       false,
       "timed out waiting for app deployment to become ready",
       "deployment ns/app: 0 of 1 replicas ready",
       3},
      {"empty namespace keeps waiting",
       {List({})},
       3,
       false,
       "timed out waiting for app deployment to become ready",
       "deployment ns/app does not exist",
       3},
  };
  // An absent deployment is judged by its surroundings: if the namespace holds others the wait
  // ends as ready at the first poll, but in an empty namespace it goes on until the deadline.
  // Unlike the wait for all deployments, a timeout here is an error.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (auto& l : c.lists) transport->Answer("GET", deployments, 200, l);
    auto ready = client->WaitForDeploymentToBeReady(Deadline(c.deadline), "ns", "app");
    EXPECT_EQ(ready.has_value(), c.ok);
    if (ready) {
      EXPECT_TRUE(*ready);
    }
    if (!ready) {
      const std::string& message = ready.error().message();
      // The message is a headline followed by reasons, each on its own line and indented by two
      // spaces. If there is no line break, find returns npos and substr yields the whole text.
      EXPECT_EQ(message.substr(0, message.find('\n')), c.error);
      EXPECT_NE(message.find("\n  " + c.why), std::string::npos) << message;
      // The same reason is logged, without the indent, so that it can be read even where the
      // caller drops the error.
      EXPECT_TRUE(logger->Has(LogLevel::Info, c.why));
    }
    EXPECT_EQ(Elapsed(), c.elapsed);
    EXPECT_TRUE(logger->Has(LogLevel::Info, "Waiting for Deployments in ns namespace to be ready"));
  }
}

TEST_F(KubeclientWaitsTest, NamespaceTermination) {
  const std::string path = "/api/v1/namespaces/support";
  // The 404 is the goal of this wait and therefore a success; any other error ends it at once. Two
  // replies with the namespace still there and then a 404 give 3 seconds.
  struct Case {
    const char* name;
    std::vector<std::pair<long, Json>> answers;
    std::string error;
    double elapsed;
  } cases[] = {
      {"already gone", {{404, Status(404, "NotFound", "namespaces \"support\" not found")}}, "", 1},
      {"terminates after two polls",
       {{200, Object("support")},
        {200, Object("support")},
        {404, Status(404, "NotFound", "namespaces \"support\" not found")}},
       "",
       3},
      {"other error", {{403, Status(403, "Forbidden", "forbidden")}}, "forbidden", 1},
      {"stuck terminating",
       {{200, Object("support")}},
       "timed out waiting for support namespace termination",
       10},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    spinner->running = false;
    for (auto& [status, body] : c.answers) transport->Answer("GET", path, status, body);
    // The context has no deadline, so the 10 seconds of the stuck case come from the client's own
    // limit.
    auto done = client->WaitForNamespaceTermination(Context::Background(), "support");
    EXPECT_EQ(done.has_value(), c.error.empty());
    if (!done) {
      EXPECT_EQ(done.error().message(), c.error);
    }
    EXPECT_EQ(Elapsed(), c.elapsed);
    // The spinner has to be stopped on each way out, success, error and timeout alike. The check
    // on starts shows that it did run.
    EXPECT_FALSE(spinner->running);
    EXPECT_GE(spinner->starts, 1);
  }
  // This reads the log as the last case left it. The stuck case is the one that writes this line,
  // so it has to stay at the end of the table.
  EXPECT_TRUE(logger->Has(LogLevel::Error, "timed out waiting for support namespace termination"));
}

// The first poll finds no pod, the second finds it pending and the third sees it succeeded, hence
// 3 seconds. A missing pod is no error, as the job may not have created it yet.
TEST_F(KubeclientWaitsTest, JobPodWaitDrivesSpinnerAndProgressBar) {
  const std::string pods = "/api/v1/namespaces/ns/pods?labelSelector=job-name%3Dmigrate";
  Json pod = Object("migrate-x");
  transport->Answer("GET", pods, 200, List({}));
  transport->Answer("GET", pods, 200, List({pod}));
  Json pending = pod;
  pending["status"]["phase"] = "Pending";
  Json done = pod;
  done["status"]["phase"] = "Succeeded";
  transport->Answer("GET", "/api/v1/namespaces/ns/pods/migrate-x", 200, pending);
  transport->Answer("GET", "/api/v1/namespaces/ns/pods/migrate-x", 200, done);

  auto waited = client->WaitForJobPodReady("ns", "migrate");
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->ready);
  EXPECT_EQ(waited->podName, "migrate-x");
  EXPECT_EQ(Elapsed(), 3);
  EXPECT_EQ(spinner->starts, 1);
  EXPECT_FALSE(spinner->running);
  // Success moves the bar on by one step and leaves it in place; clearing it is for failures, as
  // the lookup error test below shows.
  EXPECT_EQ(bar->steps, 1);
  EXPECT_EQ(bar->clears, 0);
  EXPECT_TRUE(logger->Has(LogLevel::Info, "Waiting for migrate Job Pod to start"));
}

TEST_F(KubeclientWaitsTest, PodWaitTimesOutWithTheNameSoFarAndNoError) {
  Json deployment = Object("tarnwick");
  deployment["spec"]["selector"]["matchLabels"] = {{"app", "tarnwick"}};
  transport->Answer("GET", "/apis/apps/v1/namespaces/ns/deployments/tarnwick", 200, deployment);
  Json pending = Object("tarnwick-1");
  pending["status"]["phase"] = "Pending";
  transport->Answer("GET", "/api/v1/namespaces/ns/pods?labelSelector=app%3Dtarnwick", 200,
                    List({pending}));
  transport->Answer("GET", "/api/v1/namespaces/ns/pods/tarnwick-1", 200, pending);
  // The wait itself looks up the one deployment and its pod; this listing of the namespace
  // supplies the reasons given after a timeout.
  transport->Answer("GET", "/apis/apps/v1/namespaces/ns/deployments", 200, List({deployment}));

  auto waited = client->WaitForDeploymentPodReady("ns", "tarnwick");
  // A timeout is not an error here: the result says not ready and carries the last pod name and
  // the reasons, from which the caller can build its own message. The 10 seconds are again the
  // client's own limit.
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->ready);
  EXPECT_EQ(waited->podName, "tarnwick-1");
  EXPECT_EQ(Elapsed(), 10);
  // Why, for the caller's error and in the log.
  ASSERT_GE(waited->why.size(), 2u);
  // The test sets no replica counts on this deployment. A missing wanted count reads as 1, the
  // Kubernetes default, and a missing ready count as 0.
  EXPECT_EQ(waited->why[0], "deployment ns/tarnwick: 0 of 1 replicas ready");
  EXPECT_EQ(waited->why[1], "pod tarnwick-1: Pending");
  EXPECT_TRUE(logger->Has(LogLevel::Info, "pod tarnwick-1: Pending"));
  EXPECT_EQ(spinner->starts, 0);  // only the job variant shows the spinner
  EXPECT_TRUE(logger->Has(LogLevel::Info, "Waiting for tarnwick pod to start"));
}

// In contrast to a pod that stays pending, a lookup that fails ends the wait with the server's
// error. The bar is then cleared and the spinner stopped.
TEST_F(KubeclientWaitsTest, PodLookupErrorEndsTheJobWaitAndClearsTheBar) {
  transport->Answer("GET", "/api/v1/namespaces/ns/pods?labelSelector=job-name%3Dj", 500,
                    Status(500, "InternalError", "boom"));
  auto waited = client->WaitForJobPodReady("ns", "j");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "boom");
  EXPECT_EQ(bar->clears, 1);
  EXPECT_FALSE(spinner->running);
}

// The question is only whether something answers, so a 503 counts as ready after one poll. A
// refused connection is tried again until the limit of 10 seconds, and the result is a plain bool
// with no error to inspect.
TEST_F(KubeclientWaitsTest, ClusterReadinessSaysWhetherTheServerAnsweredInTime) {
  struct Case {
    const char* name;
    int status;  // 0: connection refused
    bool ready;
    int elapsed;
  } cases[] = {
      {"silent server", 0, false, 10},
      {"answering server", 200, true, 1},
      {"error status is still an answer", 503, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.status == 0) {
      transport->Refuse("GET", "/version");
    } else {
      transport->Answer("GET", "/version", c.status, Json{{"gitVersion", "v1.30.5+k3s1"}});
    }
    EXPECT_EQ(client->WaitForClusterToBeReady(), c.ready);
    EXPECT_EQ(Elapsed(), c.elapsed);
  }
}

TEST_F(KubeclientWaitsTest, ApplyDeploymentUsesServerSideApplyThenWaits) {
  const std::string apply =
      "/apis/apps/v1/namespaces/ns/deployments/tools?fieldManager=kubectl-rollout";
  // The patch is scripted together with the listing because the call does both: it applies the
  // config and then waits for the deployment to be ready.
  transport->Answer("PATCH", apply, 200, Object("tools"));
  transport->Answer("GET", deployments, 200, List({Deployment("tools", 1, 1, 1)}));
  Json config = Object("tools");
  config["apiVersion"] = "apps/v1";
  config["kind"] = "Deployment";
  auto applied = client->ApplyDeployment(Context::Background(), config, "ns");
  ASSERT_TRUE(applied) << applied.error().message();
  auto requests = transport->Requests();
  ASSERT_FALSE(requests.empty());
  // The patch has to come before the listings of the wait, so it is the first request.
  EXPECT_EQ(requests[0].path, apply);  // not forced
  // This content type is what asks the API server for a server-side apply; the restart of
  // deployments sends a strategic merge patch instead.
  EXPECT_EQ(requests[0].headers[0].second, "application/apply-patch+yaml");
}

TEST_F(KubeclientWaitsTest, ApplyDeploymentFailures) {
  const std::string apply =
      "/apis/apps/v1/namespaces/ns/deployments/tools?fieldManager=kubectl-rollout";
  transport->Answer("PATCH", apply, 200, Object("tools"));
  transport->Answer("GET", deployments, 500, Status(500, "InternalError", "boom"));
  // The spinner is set running beforehand, so the check below proves that the failing call stopped
  // it.
  spinner->running = true;
  auto applied = client->ApplyDeployment(Context::Background(), Object("tools"), "ns");
  ASSERT_FALSE(applied);
  // An error from the wait is appended after "err:" with no space. A real timeout has the same
  // headline without that part, followed by the reasons.
  EXPECT_EQ(applied.error().message(),
            "timed out on waiting for deployments to be ready - err:boom");
  EXPECT_FALSE(spinner->running);

  // Without a new fixture the replies scripted above would still be served and the clock would not
  // start from zero.
  SetUp();
  transport->Answer("PATCH", apply, 200, Object("tools"));
  transport->Answer("GET", deployments, 200, List({Deployment("tools", 1, 0, 0)}));
  applied = client->ApplyDeployment(Deadline(3), Object("tools"), "ns");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message().substr(0, applied.error().message().find('\n')),
            "timed out on waiting for deployments to be ready");
  EXPECT_NE(applied.error().message().find("\n  deployment ns/tools: 0 of 1 replicas ready"),
            std::string::npos)
      << applied.error().message();

  // A conflict comes from the patch itself, before any waiting, so no listing is scripted. Its
  // reason has to survive for callers that check for it.
  SetUp();
  transport->Answer("PATCH", apply, 409, Status(409, "Conflict", "Apply failed with 1 conflict"));
  applied = client->ApplyDeployment(Context::Background(), Object("tools"), "ns");
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().Is("Conflict"));
}

// The scale is read, changed from 0 to 1 replica and written back; then the pod is found through
// the deployment's selector and waited for. The result is the name of that pod.
TEST_F(KubeclientWaitsTest, SingleScaleSetsOneReplicaAndWaitsForTheDeploymentsPod) {
  const std::string scale = "/apis/apps/v1/namespaces/support/deployments/tools/scale";
  transport->Answer("GET", scale, 200, Json{{"kind", "Scale"}, {"spec", {{"replicas", 0}}}});
  // Only the write carries the fieldManager query, so the two requests to the scale path are
  // scripted under different keys.
  transport->Answer("PUT", scale + "?fieldManager=kubectl-rollout", 200, Json::object());
  Json deployment = Object("tools");
  deployment["spec"]["selector"]["matchLabels"] = {{"app", "tools"}};
  transport->Answer("GET", "/apis/apps/v1/namespaces/support/deployments/tools", 200, deployment);
  transport->Answer("GET", "/api/v1/namespaces/support/pods?labelSelector=app%3Dtools", 200,
                    List({Object("tools-abc")}));
  transport->Answer("GET", "/api/v1/namespaces/support/pods/tools-abc", 200,
                    Pod("tools-abc", "Running", "True"));

  auto pod = client->SingleScaleDeployment(Context::Background(), "tools", "support");
  ASSERT_TRUE(pod) << pod.error().message();
  EXPECT_EQ(*pod, "tools-abc");
  for (const auto& r : transport->Requests()) {
    if (r.method == "PUT") {
      // The scale read above holds 0, so a body sent back unchanged would fail here.
      EXPECT_EQ(Json::parse(r.body)["spec"]["replicas"], 1);
    }
  }
  EXPECT_TRUE(logger->Has(LogLevel::Info, "tools-abc is ready"));
  EXPECT_EQ(bar->steps, 1);
}

}  // namespace
}  // namespace brev
