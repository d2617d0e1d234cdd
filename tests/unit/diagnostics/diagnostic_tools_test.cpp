#include "diagnostics/diagnostic_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "mock_kube_client.h"

namespace brev {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::InSequence;
using testing::MockKubeClient;
using testing::NamedObject;
using ::testing::NiceMock;
using testing::NotFound;
using ::testing::Return;
using ::testing::SaveArg;

constexpr const char* kImage = "registry.example/brev-diagnostic-tools:latest";

class StartDiagnosticToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { Config().Setting.TimeoutSeconds = 1; }
  void TearDown() override { Config() = Configuration{}; }

  // The cluster accepts everything after the namespace lookup.
  void acceptStart() {
    ON_CALL(client, CreateNamespace(_, _)).WillByDefault(Return(Result<void>()));
    ON_CALL(client, ApplyDeployment(_, _, _)).WillByDefault(Return(Result<void>()));
    ON_CALL(client, SingleScaleDeployment(_, _, _)).WillByDefault(Return(std::string("tools-pod")));
  }

  NiceMock<MockKubeClient> client;
  Context ctx = Context::Background();
};

TEST_F(StartDiagnosticToolsTest, WithoutANamespaceCreatesItAppliesTheDeploymentAndScalesIt) {
  ON_CALL(client, GetNamespaceByName(_, "support"))
      .WillByDefault(Return(Fail(NotFound("namespaces \"support\""))));
  acceptStart();
  Json ns, deployment;
  {
    InSequence order;
    EXPECT_CALL(client, CreateNamespace(_, _))
        .WillOnce(DoAll(SaveArg<1>(&ns), Return(Result<void>())));
    EXPECT_CALL(client, ApplyDeployment(_, _, "support"))
        .WillOnce(DoAll(SaveArg<1>(&deployment), Return(Result<void>())));
    EXPECT_CALL(client, SingleScaleDeployment(_, "brev-diagnostic-tools", "support"))
        .WillOnce(Return(std::string("tools-pod")));
  }
  EXPECT_CALL(client, DeleteNamespace(_, _)).Times(0);

  auto pod = StartDiagnosticTools(ctx, client, kImage, ResetTools::No);
  ASSERT_TRUE(pod) << pod.error().message();
  EXPECT_EQ(*pod, "tools-pod");
  EXPECT_EQ(ns["metadata"]["name"], "support");
  EXPECT_EQ(deployment["metadata"]["name"], "brev-diagnostic-tools");
  EXPECT_EQ(deployment["spec"]["replicas"], 0);
  const Json& container = deployment["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(container["image"], kImage);
  EXPECT_EQ(container["imagePullPolicy"], "Always");
  EXPECT_EQ(container["name"], "brev-diagnostic-tools");
  EXPECT_EQ(deployment["spec"]["template"]["metadata"]["labels"]["brevApp"],
            "brev-diagnostic-tools");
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
    NiceMock<MockKubeClient> cluster;
    ON_CALL(cluster, GetNamespaceByName(_, "support"))
        .WillByDefault(Return(NamedObject("support", c.phase)));
    ON_CALL(cluster, DeleteNamespace(_, "support")).WillByDefault(Return(c.deletion));
    ON_CALL(cluster, WaitForNamespaceTermination(_, "support"))
        .WillByDefault(Return(Result<void>()));
    ON_CALL(cluster, CreateNamespace(_, _)).WillByDefault(Return(Result<void>()));
    ON_CALL(cluster, ApplyDeployment(_, _, _)).WillByDefault(Return(Result<void>()));
    ON_CALL(cluster, SingleScaleDeployment(_, _, _)).WillByDefault(Return(std::string("p")));
    EXPECT_CALL(cluster, DeleteNamespace(_, "support")).Times(c.expectedDeletes);
    EXPECT_CALL(cluster, WaitForNamespaceTermination(_, "support")).Times(c.expectedWaits);
    EXPECT_CALL(cluster, CreateNamespace(_, _)).Times(c.expectedError.empty() ? 1 : 0);

    auto pod = StartDiagnosticTools(ctx, cluster, kImage, c.reset);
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
    NiceMock<MockKubeClient> cluster;
    ON_CALL(cluster, GetNamespaceByName(_, _)).WillByDefault(Return(c.lookup));
    ON_CALL(cluster, CreateNamespace(_, _)).WillByDefault(Return(Result<void>()));
    ON_CALL(cluster, ApplyDeployment(_, _, _)).WillByDefault(Return(c.apply));
    ON_CALL(cluster, SingleScaleDeployment(_, _, _)).WillByDefault(Return(c.scale));
    ON_CALL(cluster, DeleteNamespace(_, _)).WillByDefault(Return(Result<void>()));
    ON_CALL(cluster, WaitForNamespaceTermination(_, _)).WillByDefault(Return(Result<void>()));
    EXPECT_CALL(cluster, DeleteNamespace(_, "support")).Times(c.deletes);
    EXPECT_CALL(cluster, WaitForNamespaceTermination(_, "support")).Times(c.deletes);
    auto pod = StartDiagnosticTools(ctx, cluster, kImage, ResetTools::No);
    ASSERT_FALSE(pod);
    EXPECT_EQ(pod.error().message(), c.expectedError);
  }
}

TEST(StopDiagnosticTools, DeletesWaitsAndReturnsTheDeletionError) {
  Config().Setting.TimeoutSeconds = 1;
  for (bool deletionFails : {false, true}) {
    SCOPED_TRACE(deletionFails ? "deletion fails" : "deletion succeeds");
    NiceMock<MockKubeClient> cluster;
    Result<void> deletion;
    if (deletionFails)
      deletion = Fail("encountered unexpected error while deleting support namespace: boom");
    EXPECT_CALL(cluster, DeleteNamespace(_, "support")).WillOnce(Return(deletion));
    EXPECT_CALL(cluster, WaitForNamespaceTermination(_, "support"))
        .WillOnce(Return(Fail("timed out waiting for support namespace termination")));
    auto stopped = stopDiagnosticTools(cluster, "support");
    EXPECT_EQ(stopped.has_value(), !deletionFails);
  }
  Config() = Configuration{};
}

}  // namespace
}  // namespace brev
