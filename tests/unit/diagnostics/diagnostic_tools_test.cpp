/*
 * Checks how the diagnostic tools are started in and removed from the "support" namespace, using a
 * fake cluster that records its calls. A start looks up the namespace, clears or refuses an
 * existing one, creates it, applies a deployment with no replicas and then scales it to obtain the
 * pod name. The tests check the call order, the objects sent, the error texts and the cleanup
 * after a failed start. Stopping deletes the namespace and waits for it to go.
 */
#include "diagnostics/diagnostic_tools.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "fakes/fake_kube_client.h"
#include "fakes/scoped_config.h"

namespace brev {
namespace {

using testing::FakeKubeClient;
using testing::NamedObject;
using testing::NotFound;
using testing::ScopedConfig;
using Calls = std::vector<std::string>;

constexpr const char* kImage = "registry.example/brev-diagnostic-tools:latest";

// A cluster that answers the namespace lookup with `lookup`, accepts the
// namespace, the deployment and its deletion, and scales it to `pod`.
void Script(FakeKubeClient& cluster, Result<Json> lookup, std::string pod = "tools-pod") {
  // Answers are captured by value because these handlers run after Script has returned. Tests
  // replace single handlers afterwards, so Script has to be called first or it would overwrite
  // them.
  cluster.on.GetNamespaceByName = [lookup](auto&, auto&) { return lookup; };
  cluster.on.CreateNamespace = [](auto&, auto&) { return Result<void>(); };
  cluster.on.ApplyDeployment = [](auto&, auto&, auto&) { return Result<void>(); };
  cluster.on.SingleScaleDeployment = [pod](auto&, auto&, auto&) {
    return Result<std::string>(pod);
  };
  cluster.on.DeleteNamespace = [](auto&, auto&) { return Result<void>(); };
  cluster.on.WaitForNamespaceTermination = [](auto&, auto&) { return Result<void>(); };
}

class StartDiagnosticToolsTest : public ::testing::Test {
 protected:
  // SetUp runs after the members are constructed, so ScopedConfig is in place before the timeout
  // is changed. One second is also the figure expected in the "within 1s" message.
  void SetUp() override { Config().Setting.TimeoutSeconds = 1; }

  ScopedConfig config;
  FakeKubeClient client;
  Context ctx = Context::Background();
};

TEST_F(StartDiagnosticToolsTest, WithoutANamespaceCreatesItAppliesTheDeploymentAndScalesIt) {
  // The error has to be a NotFound for the start to go on and create the namespace; another lookup
  // error ends it, as the "lookup" row further down shows.
  Script(client, Fail(NotFound("namespaces \"support\"")));
  Json ns, deployment;
  // These two replacements keep a copy of the object sent, so its content can be checked after the
  // start has finished.
  client.on.CreateNamespace = [&](const Context&, const Json& made) {
    ns = made;
    return Result<void>();
  };
  client.on.ApplyDeployment = [&](const Context&, const Json& applied, const std::string&) {
    deployment = applied;
    return Result<void>();
  };

  auto pod = StartDiagnosticTools(ctx, client, kImage, ResetTools::No);
  ASSERT_TRUE(pod) << pod.error().message();
  EXPECT_EQ(*pod, "tools-pod");
  // In this order, and nothing deleted.
  EXPECT_EQ(client.Calls(), (Calls{"GetNamespaceByName support", "CreateNamespace support",
                                   "ApplyDeployment support/brev-diagnostic-tools",
                                   "SingleScaleDeployment support/brev-diagnostic-tools"}));
  EXPECT_EQ(ns["metadata"]["name"], "support");
  EXPECT_EQ(deployment["metadata"]["name"], "brev-diagnostic-tools");
  // Applying the deployment starts no pod. The pod comes from the later scaling step, which also
  // returns its name.
  EXPECT_EQ(deployment["spec"]["replicas"], 0);
  const Json& container = deployment["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(container["image"], kImage);
  // With this policy the node asks the registry at each container start, so a tag that moves, such
  // as "latest", is not served from an old cached image.
  EXPECT_EQ(container["imagePullPolicy"], "Always");
  EXPECT_EQ(container["name"], "brev-diagnostic-tools");
  EXPECT_EQ(deployment["spec"]["template"]["metadata"]["labels"]["brevApp"],
            "brev-diagnostic-tools");
  // The whole object is compared, so an additional label would fail the test. The brevApp label
  // belongs to the pod template and must stay out of the selector.
  EXPECT_EQ(deployment["spec"]["selector"]["matchLabels"],
            (Json{{"app.kubernetes.io/instance", "brev"},
                  {"app.kubernetes.io/name", "diagnostic-tools"}}));
}

TEST_F(StartDiagnosticToolsTest, AnExistingNamespaceIsWaitedOutRefusedOrReset) {
  struct Case {
    std::string phase;
    ResetTools reset;
    Result<void> deletion;
    int expectedDeletes;
    int expectedWaits;
    // A terminating namespace is just waited for. An active one is refused untouched without a
    // reset; with a reset it is deleted and waited for. If the deletion fails, the wait still
    // takes place, but the deletion error is returned and nothing is created.
    std::string expectedError;  // empty: the tools start
  } cases[] = {
      {"Terminating", ResetTools::No, {}, 0, 1, ""},
      {"Active",
       ResetTools::No,
       {},
       0,
       0,
       "diagnostic tools are currently in use and being accessed in another session"},
      {"Active", ResetTools::Yes, {}, 1, 1, ""},
      {"Active", ResetTools::Yes, Fail("forbidden"), 1, 1, "failed to delete namespace: forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + (c.reset == ResetTools::Yes ? " with reset" : ""));
    FakeKubeClient cluster;
    Script(cluster, NamedObject("support", c.phase), "p");
    // Replaces the always successful deletion from Script. Capturing c by reference is fine
    // because the cluster is destroyed at the end of the same iteration.
    cluster.on.DeleteNamespace = [&](auto&, auto&) { return c.deletion; };

    auto pod = StartDiagnosticTools(ctx, cluster, kImage, c.reset);
    EXPECT_EQ(cluster.Count("DeleteNamespace support"), c.expectedDeletes);
    EXPECT_EQ(cluster.Count("WaitForNamespaceTermination support"), c.expectedWaits);
    // A start that succeeds creates the namespace once, also after an old one was removed; a
    // refused or failed one must not create it.
    EXPECT_EQ(cluster.Count("CreateNamespace support"), c.expectedError.empty() ? 1 : 0);
    if (c.expectedError.empty()) {
      ASSERT_TRUE(pod) << pod.error().message();
      EXPECT_EQ(*pod, "p");
    } else {
      ASSERT_FALSE(pod);
      EXPECT_EQ(pod.error().message(), c.expectedError);
    }
  }
}

TEST_F(StartDiagnosticToolsTest, AFailedStartRemovesOnlyTheNamespaceItMade) {
  struct Case {
    std::string name;
    Result<Json> lookup;
    Result<void> apply;
    Result<std::string> scale;
    std::string expectedError;
    // In the "lookup" row the start ends before creating anything, so there is nothing to remove.
    // The "no pod" row has a scaling call that succeeds with an empty name, which must be turned
    // into an error naming the deployment, the timeout and the image.
    int deletes;  // the namespace is removed when this start created it
  } cases[] = {
      {"lookup", Fail("Unauthorized"), {}, std::string("p"), "Unauthorized", 0},
      {"apply", Fail(NotFound("namespaces \"support\"")),
       Fail("timed out on waiting for deployments to be ready"), std::string("p"),
       "timed out on waiting for deployments to be ready", 1},
      {"scale",
       Fail(NotFound("namespaces \"support\"")),
       {},
       Fail("scale refused"),
       "scale refused",
       1},
      {"no pod",
       Fail(NotFound("namespaces \"support\"")),
       {},
       std::string(""),
       "no pod of brev-diagnostic-tools appeared within 1s; check that the cluster can pull the "
       "image registry.example/brev-diagnostic-tools:latest",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKubeClient cluster;
    Script(cluster, c.lookup);
    // Set after Script so that the row's own results take the place of the successful ones.
    cluster.on.ApplyDeployment = [&](auto&, auto&, auto&) { return c.apply; };
    cluster.on.SingleScaleDeployment = [&](auto&, auto&, auto&) { return c.scale; };
    auto pod = StartDiagnosticTools(ctx, cluster, kImage, ResetTools::No);
    ASSERT_FALSE(pod);
    EXPECT_EQ(pod.error().message(), c.expectedError);
    EXPECT_EQ(cluster.Count("DeleteNamespace support"), c.deletes);
    // The cleanup also waits for the deletion to finish, once per deletion, and still returns the
    // error that stopped the start.
    EXPECT_EQ(cluster.Count("WaitForNamespaceTermination support"), c.deletes);
  }
}

TEST(StopDiagnosticTools, DeletesWaitsAndReturnsTheDeletionError) {
  ScopedConfig config;
  Config().Setting.TimeoutSeconds = 1;
  for (bool deletionFails : {false, true}) {
    SCOPED_TRACE(deletionFails ? "deletion fails" : "deletion succeeds");
    FakeKubeClient cluster;
    Result<void> deletion;
    if (deletionFails)
      deletion = Fail("encountered unexpected error while deleting support namespace: boom");
    cluster.on.DeleteNamespace = [&](auto&, auto&) { return deletion; };
    // The wait fails in both rounds, yet a successful deletion must still give success, so the
    // wait's error does not reach the caller. The wait is also expected after a failed deletion.
    cluster.on.WaitForNamespaceTermination = [](auto&, auto&) -> Result<void> {
      return Fail("timed out waiting for support namespace termination");
    };
    auto stopped = stopDiagnosticTools(cluster, "support");
    EXPECT_EQ(stopped.has_value(), !deletionFails);
    EXPECT_EQ(cluster.Calls(),
              (Calls{"DeleteNamespace support", "WaitForNamespaceTermination support"}));
  }
}

}  // namespace
}  // namespace brev
