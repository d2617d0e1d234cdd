/*
 * Drives ClusterInfoCollector with a fake command runner, so no host program is started. The fake
 * records the argument list and time limit of each call and answers with text derived from the
 * command, or with a failure for "top", which lets the tests trace a stored entry back to its
 * command. The last test covers HostCommandTimeout, which reads the shared Store() and falls back
 * to five seconds.
 */
#include "diagnostics/cluster_info_collector.h"

#include <gtest/gtest.h>

#include "collector_entries.h"
#include "common/strings.h"
#include "config/config_store.h"
#include "test_support.h"

namespace brev {
namespace {

using namespace std::chrono_literals;

// The returned runner captures this, so the recorder must outlive the collector that holds the
// runner. It reads argv[1], so a command needs at least two elements.
struct RecordingRunner {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> limits;
  ClusterInfoCollector::Runner runner() {
    return [this](const std::vector<std::string>& argv,
                  std::chrono::milliseconds limit) -> Result<std::string> {
      calls.push_back(argv);
      limits.push_back(limit);
      // One command fails on purpose: Collect must still succeed, with the error text stored as
      // that row's content.
      if (argv[1] == "top") return Fail("exit status 1: Metrics API not available");
      return "out of " + Join(argv, " ");
    };
  }
};

TEST(ClusterInfoCollector, RunsEveryRowWithTheLimitAndStoresOutputOrErrorText) {
  RecordingRunner run;
  ClusterInfoCollector collector("", 1500ms, run.runner());
  ASSERT_TRUE(collector.Collect());

  ASSERT_EQ(run.calls.size(), 11u);
  for (auto limit : run.limits) EXPECT_EQ(limit, 1500ms);
  // The fixed path, never whatever "kubectl" comes first on PATH.
  EXPECT_EQ(run.calls[0],
            (std::vector<std::string>{"/usr/local/bin/kubectl", "describe", "nodes"}));
  auto data = testing::Contents(collector.GetData());
  EXPECT_EQ(data.at("resource-info"), "out of /usr/local/bin/kubectl get all -A");
  EXPECT_EQ(data.at("node-top-pod"), "exit status 1: Metrics API not available");
  EXPECT_EQ(data.at("disk-info-var-lib-rancher"), "out of df -h /var/lib/rancher");
  EXPECT_EQ(data.count("disk-info-install-dir"), 0u);
  EXPECT_EQ(collector.GetName(), "cluster-info");
}

TEST(ClusterInfoCollector, AnInstallationDirectoryBringsItsKubectlAndItsDiskRow) {
  RecordingRunner run;
  ClusterInfoCollector collector("/data/brevinode", 5s, run.runner());
  ASSERT_TRUE(collector.Collect());

  // The exact path is counted, so a row still using /usr/local/bin/kubectl would leave the total
  // short of four.
  int kubectlRows = 0;
  for (const auto& argv : run.calls) {
    EXPECT_NE(argv[0], "kubectl");
    if (argv[0] == "/data/brevinode/bin/kubectl") ++kubectlRows;
  }
  EXPECT_EQ(kubectlRows, 4);
  EXPECT_EQ(collector.GetData().at("disk-info-install-dir").text, "out of df -h /data/brevinode");
}

TEST(HostCommandTimeout, ComesFromTheStoreWithAFiveSecondFallback) {
  struct Case {
    std::optional<std::string> value;
    // "soon" is no duration, and "0s" and "-3s" are not positive, so all three must give 5s even
    // though the store holds a value.
    std::chrono::milliseconds expected;
  } cases[] = {
      {std::nullopt, 5s}, {"10s", 10s}, {"250ms", 250ms}, {"soon", 5s}, {"0s", 5s}, {"-3s", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Store().Reset();
    brev::testing::ScopedEnv env("HOSTCOMMANDTIMEOUT", c.value);
    Store().AutomaticEnv();
    // Covers the row with no variable. In the other rows the environment value takes precedence
    // over this default, as "10s" giving 10s shows.
    Store().SetDefault("HostCommandTimeout", "5s");
    EXPECT_EQ(HostCommandTimeout(), c.expected);
  }
  Store().Reset();
}

}  // namespace
}  // namespace brev
