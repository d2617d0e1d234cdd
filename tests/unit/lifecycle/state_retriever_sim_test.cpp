// The uninstall's state query against a cluster: the simulator, or the real
// control plane with BREVCTL_KUBE_TARGET=real.
#include <gtest/gtest.h>

#include "cli/commands.h"
#include "config/configuration.h"
#include "fakes/scoped_config.h"
#include "kube/kube_sim.h"
#include "lifecycle/state_retriever.h"

namespace brev {
namespace {

using kube_testing::KubeSim;

TEST(GetActiveStateOnACluster, FollowsTheApplianceNamespace) {
  if (!KubeSim::Available()) GTEST_SKIP() << "sim/kube-sim is not in this tree";
  if (!KubeSim::Unavailable().empty()) GTEST_SKIP() << KubeSim::Unavailable();
  KubeSim sim;
  ASSERT_TRUE(sim.Start({"--seed", "appliance"})) << "the cluster did not start";
  testing::ScopedConfig config;  // put back however the test ends
  Config().Setting.KubeConfig = sim.Kubeconfig();
  auto cmd = MakeUninstall();

  auto running = DefaultStateRetriever().GetActiveState(*UninstallTarget(*cmd));
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ(*running, "VERSION-2");

  // Right after the deletion the namespace is still there, terminating.
  auto control = sim.Control();
  ASSERT_TRUE(control);
  ASSERT_TRUE(control->Delete("/api/v1/namespaces/tarnwick"));
  auto removed = DefaultStateRetriever().GetActiveState(*UninstallTarget(*cmd));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, "TERMINATED");
}

}  // namespace
}  // namespace brev
