/*
 * Drives RestartBrevinode through fakes for the cluster, the transport and the clock. The first
 * tests cover the namespace lookup that decides whether anything is restarted, the error of each
 * step and the development-mode override. HasRolledOut is then tested on single deployments, and
 * after that through the optional wait, which polls deployment listings until the appliance's own
 * have rolled out or the timeout is reached. RolloutWorld adds the clock, the spinner and a short
 * timeout to the shared world.
 */
#include "maintenance/restart.h"

#include <gtest/gtest.h>

#include "kube/kube_fakes.h"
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
  // A namespace that is terminating or absent is no error: the command succeeds, restarts nothing
  // and says so at Info level.
  const Case cases[] = {
      {"Active", 1, "Successfully restarted Brevinode Services."},
      {"Terminating", 0, "No Brevinode Services was found to restart"},
      {"", 0, "No Brevinode Services was found to restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    MaintenanceWorld world;
    world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList(c.phase));
    // Has to come after the world, whose constructor sets the kubeconfig path in the settings;
    // that path is the one expected in configPaths below.
    proxy::ApplianceTarget target = proxy::SettingsTarget();

    ASSERT_TRUE(RestartBrevinode(target));
    EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), c.restarts);
    EXPECT_TRUE(world.log->Has(LogLevel::Info, c.message));
    EXPECT_EQ(world.factory->configPaths, std::vector<std::string>{"/etc/rancher/k3s/k3s.yaml"});
  }
}

TEST(Restart, FailuresEndTheCommand) {
  // One world serves three attempts. Each repairs what stopped the attempt before and breaks the
  // next step: first the namespace listing, then the client set, then the restart itself.
  MaintenanceWorld world;
  proxy::ApplianceTarget target = proxy::SettingsTarget();

  world.transport->ReplaceRaw(
      "GET", "/api/v1/namespaces", 500,
      R"({"kind":"Status","message":"etcd down","reason":"InternalError"})");
  auto listing = RestartBrevinode(target);
  ASSERT_FALSE(listing);
  EXPECT_NE(listing.error().message().find("etcd down"), std::string::npos);
  EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), 0);

  world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
  world.factory->failClientSet = true;
  auto connect = RestartBrevinode(target);
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(), "unable to connect to Brevinode");

  world.factory->failClientSet = false;
  world.cluster->failures = {
      {"RestartAllBrevinodeDeployments", Error("deployments.apps \"x\" is forbidden")}};
  auto patch = RestartBrevinode(target);
  ASSERT_FALSE(patch);
  EXPECT_EQ(patch.error().message(), "deployments.apps \"x\" is forbidden");
  // The log is not cleared between the attempts, so this covers all three of them.
  EXPECT_FALSE(world.log->Has(LogLevel::Info, "Successfully restarted Brevinode Services."));
}

TEST(Restart, ANamespaceOverrideCountsOnlyInDevelopmentMode) {
  struct Case {
    const char* name;
    proxy::ApplianceTarget target;
    int restarts;
  } cases[] = {
      {"development with an override", {"/dev.yaml", "lab", true}, 1},
      {"development without one", {"/dev.yaml", "", true}, 0},
      {"override outside development", {"/dev.yaml", "lab", false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceWorld world;
    // The list holds only "default", so a restart here can come only from the override. "lab" is
    // used without being in the list, but only when the target's development flag is set.
    world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList(""));
    ASSERT_TRUE(RestartBrevinode(c.target));
    EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), c.restarts);
    EXPECT_EQ(world.factory->configPaths, std::vector<std::string>{"/dev.yaml"});
  }
}

TEST(Restart, DevelopmentModeFromTheSettingsNeedsNoNamespaceFlag) {
  // restart has no "namespace" flag; development mode must not make it
  // look for one.
  MaintenanceWorld world;
  // Set before SettingsTarget() is called below, so that the target is built with development mode
  // on. No override is given, so the restart has to come from finding "tarnwick" Active in the
  // list.
  Config().Setting.Development = true;
  world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
  ASSERT_TRUE(RestartBrevinode(proxy::SettingsTarget()));
  EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), 1);
}

// A deployment of `ns` with the appliance's label (or `app`), whose status
// says how far its rollout has come.
Json Deployment(const std::string& ns, const std::string& name, Json status, int64_t generation = 2,
                const std::string& app = "tarnwick") {
  // Generation 2 is the default that a status is measured against: observedGeneration 2 is up to
  // date, 1 is one change behind.
  return {
      {"metadata",
       {{"name", name}, {"namespace", ns}, {"generation", generation}, {"labels", {{"app", app}}}}},
      {"spec", {{"replicas", 1}}},
      {"status", std::move(status)}};
}

// Fits the defaults of Deployment(): observedGeneration equals generation 2, and the three counts
// equal the one replica in the spec.
const Json kRolledOut = {
    {"observedGeneration", 2}, {"replicas", 1}, {"updatedReplicas", 1}, {"availableReplicas", 1}};

TEST(Restart, HasRolledOutOnlyWhenTheCurrentTemplateRunsEverywhere) {
  struct Case {
    const char* name;
    Json spec;
    Json status;
    bool rolledOut;
  };
  // Each copy spoils a single field, so each failing row proves one condition: generation 1 seen
  // of 2, two replicas with only one updated, none available, none updated.
  Json lagging = kRolledOut;
  lagging["observedGeneration"] = 1;
  Json oldPodLeft = kRolledOut;
  oldPodLeft["replicas"] = 2;
  Json notAvailable = kRolledOut;
  notAvailable["availableReplicas"] = 0;
  Json notUpdated = kRolledOut;
  notUpdated["updatedReplicas"] = 0;
  // The last row has no replica counts in its status at all. They are taken as 0, which is enough
  // when 0 replicas are wanted, as long as the generation has been observed.
  const Case cases[] = {
      {"rolled out", {{"replicas", 1}}, kRolledOut, true},
      {"controller has not seen the restart", {{"replicas", 1}}, lagging, false},
      {"an old pod is still there", {{"replicas", 1}}, oldPodLeft, false},
      {"new pod not available", {{"replicas", 1}}, notAvailable, false},
      {"no pod of the new template", {{"replicas", 1}}, notUpdated, false},
      {"status still empty", {{"replicas", 1}}, Json::object(), false},
      {"replicas absent means one", Json::object(), kRolledOut, true},
      {"scaled to zero", {{"replicas", 0}}, {{"observedGeneration", 2}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json d = Deployment("tarnwick", "tarnwick", c.status);
    // Replaces the whole spec, because Deployment() always writes one replica and the "absent" row
    // needs the field gone.
    d["spec"] = c.spec;
    EXPECT_EQ(HasRolledOut(d), c.rolledOut);
  }
}

// The base constructor runs first, so `target` is built from settings that already hold the
// kubeconfig path. The timeout is set only afterwards, in the constructor body, and the wait still
// honours it, as the "timed out after 5s" text below shows.
struct RolloutWorld : MaintenanceWorld {
  kube_testing::FakeClock clock;
  ScopedService<SpinnerService, kube_testing::FakeSpinner> spinner{
      std::make_unique<kube_testing::FakeSpinner>()};
  proxy::ApplianceTarget target = proxy::SettingsTarget();
  RolloutWorld() {
    Config().Setting.TimeoutSeconds = 5;
    transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
  }
};

TEST(Restart, WaitReturnsOnceEveryApplianceDeploymentHasRolledOut) {
  RolloutWorld world;
  Json pending = {{"observedGeneration", 1}};
  // connaisseur is not the appliance's and never rolls out here.
  Json other = Deployment("connaisseur", "connaisseur", Json::object(), 2, "connaisseur");
  // One listing per poll: nothing ready, then only "a", then both. The wait has to go on after the
  // second, because one deployment of the appliance is still pending, and has to end at the third
  // although connaisseur is not ready.
  world.cluster->deploymentListings = {
      std::vector<Json>{Deployment("tarnwick", "a", pending), Deployment("plugins", "b", pending),
                        other},
      std::vector<Json>{Deployment("tarnwick", "a", kRolledOut),
                        Deployment("plugins", "b", pending), other},
      std::vector<Json>{Deployment("tarnwick", "a", kRolledOut),
                        Deployment("plugins", "b", kRolledOut), other},
  };
  // A copy of the fake time, so it stays put while the wait moves the clock on.
  auto start = *world.clock.time;

  ASSERT_TRUE(RestartBrevinode(world.target, WaitForRollout::Yes, world.clock.Clock()));
  EXPECT_EQ(world.cluster->Count("GetDeployments"), 3);
  // Three listings in three seconds fit a pause of one second before each of them, the first
  // included.
  EXPECT_EQ(world.clock.SecondsSince(start), 3.0);
  EXPECT_FALSE(world.spinner->IsRunning());
  // Success is reported only after the wait.
  ASSERT_FALSE(world.log->entries.empty());
  EXPECT_EQ(world.log->entries.back().message, "Successfully restarted Brevinode Services.");
}

TEST(Restart, WaitFailsNamingTheDeploymentsThatDidNotRollOut) {
  RolloutWorld world;
  // "a" has rolled out and must not be named. The other two are behind in different ways: one has
  // an empty status, the other has observed generation 1 of 2.
  world.cluster->deploymentListings = {
      std::vector<Json>{Deployment("tarnwick", "a", kRolledOut),
                        Deployment("tarnwick", "brev-crypto", Json::object()),
                        Deployment("plugins", "runner", {{"observedGeneration", 1}})}};
  // Why each is not ready follows, in the error and in the log.
  world.cluster->on.WhyNotReady = [](const std::string& ns, const std::string& name) {
    return std::vector<std::string>{"deployment " + ns + "/" + name + ": 0 of 1 replicas ready"};
  };
  auto start = *world.clock.time;

  auto result = RestartBrevinode(world.target, WaitForRollout::Yes, world.clock.Clock());
  ASSERT_FALSE(result);
  // The names keep the order of the listing, as namespace/name. The lines from WhyNotReady follow,
  // indented by two spaces here but logged without the indent.
  EXPECT_EQ(result.error().message(),
            "timed out after 5s waiting for Brevinode Services to roll out, not ready: "
            "tarnwick/brev-crypto, plugins/runner; check them with 'brevctl support-bundle' or "
            "raise setting.timeoutSeconds\n"
            "  deployment tarnwick/brev-crypto: 0 of 1 replicas ready\n"
            "  deployment plugins/runner: 0 of 1 replicas ready");
  EXPECT_TRUE(world.log->Has(LogLevel::Info, "deployment plugins/runner: 0 of 1 replicas ready"));
  // The wait uses up the 5 second timeout and does not run past it.
  EXPECT_EQ(world.clock.SecondsSince(start), 5.0);
  // The spinner has to be stopped on the failure path too, not just after a success.
  EXPECT_FALSE(world.spinner->IsRunning());
  EXPECT_FALSE(world.log->Has(LogLevel::Info, "Successfully restarted Brevinode Services."));

  // Declared after the first world and therefore destroyed before it, so the nested scoped fakes
  // are taken down in reverse order. A listing that fails ends the wait with its own error instead
  // of the timeout text.
  RolloutWorld failing;
  failing.cluster->deploymentListings = {Fail(Error("deployments.apps is forbidden"))};
  auto listing = RestartBrevinode(failing.target, WaitForRollout::Yes, failing.clock.Clock());
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(),
            "failed to check the restarted Brevinode Services: deployments.apps is forbidden");
}

TEST(Restart, WithoutWaitNothingIsPolled) {
  RolloutWorld world;
  // WaitForRollout::No drops only the polling; the restart itself still happens once.
  ASSERT_TRUE(RestartBrevinode(world.target, WaitForRollout::No, world.clock.Clock()));
  EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), 1);
  EXPECT_EQ(world.cluster->Count("GetDeployments"), 0);
}

}  // namespace
}  // namespace brev
