#include "maintenance/restart.h"

#include <gtest/gtest.h>

#include "maintenance/maintenance_fakes.h"

namespace brev {
namespace {

using testing::maint::MaintenanceWorld;
using testing::maint::NamespaceList;

TEST(Restart, RestartsOnlyAnActiveAppliance) {
  struct Case {
    const char* phase;
    int restarts;
    const char* message;
  };
  const Case cases[] = {
      {"Active", 1, "Successfully restarted Brevinode Services."},
      {"Terminating", 0, "No Brevinode Services was found to restart"},
      {"", 0, "No Brevinode Services was found to restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    MaintenanceWorld world;
    world.transport->Answer("GET", "/api/v1/namespaces", 200, NamespaceList(c.phase));
    Command cmd{CommandText{"restart", "", "", ""}, UsageOnError::Show};

    ASSERT_TRUE(RestartBrevinode(cmd));
    EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), c.restarts);
    EXPECT_TRUE(world.log->Has(LogLevel::Info, c.message));
    EXPECT_EQ(world.factory->kubeconfigs, std::vector<std::string>{"/etc/rancher/k3s/k3s.yaml"});
  }
}

TEST(Restart, FailuresEndTheCommand) {
  MaintenanceWorld world;
  Command cmd{CommandText{"restart", "", "", ""}, UsageOnError::Show};

  world.transport->Answer("GET", "/api/v1/namespaces", 500,
                          R"({"kind":"Status","message":"etcd down","reason":"InternalError"})");
  auto listing = RestartBrevinode(cmd);
  ASSERT_FALSE(listing);
  EXPECT_NE(listing.error().message().find("etcd down"), std::string::npos);
  EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), 0);

  world.transport->Answer("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
  world.factory->failClientSet = true;
  auto connect = RestartBrevinode(cmd);
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(), "unable to connect to Brevinode");

  world.factory->failClientSet = false;
  world.cluster->failures = {
      {"RestartAllBrevinodeDeployments", Error("deployments.apps \"x\" is forbidden")}};
  auto patch = RestartBrevinode(cmd);
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().message(), "deployments.apps \"x\" is forbidden");
  EXPECT_FALSE(world.log->Has(LogLevel::Info, "Successfully restarted Brevinode Services."));
}

TEST(Restart, DevelopmentModeReadsTheNamespaceFlag) {
  MaintenanceWorld world;
  Config().Setting.Development = true;
  world.transport->Answer("GET", "/api/v1/namespaces", 200, NamespaceList(""));
  // restart defines no "namespace" flag, so development mode cannot read it.
  Command cmd{CommandText{"restart", "", "", ""}, UsageOnError::Show};
  auto result = RestartBrevinode(cmd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "flag accessed but not defined: namespace");
}

}  // namespace
}  // namespace brev
