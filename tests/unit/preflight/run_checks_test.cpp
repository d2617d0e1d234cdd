/*
 * Runs the whole set of preflight checks against a fake host and looks at the list that comes
 * back: which checks are in it, how it is ordered and how verdicts add up. The configuration picks
 * the checks, while the fields of the fake host decide their outcome. Both must therefore be set
 * before runPreflightChecks is called.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "fake_preflight_service.h"
#include "preflight/checks.h"

namespace brev {
namespace {

using testing::FakePreflightService;

class RunPreflightChecks : public ::testing::Test {
 private:
  testing::ScopedPreflightConfig config_;
};

std::vector<std::string> titles(const std::vector<analyze::Result>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Title);
  return out;
}

// An install directory swaps the VAR mount check for its own check, so the count stays at 15. The
// distribution "rhel" adds one check and gives 16; the match is case-sensitive, as "RHEL" stays at
// 15.
TEST_F(RunPreflightChecks, CatalogueDependsOnInstallDirAndDistribution) {
  struct Case {
    std::string installDir;
    std::string distribution;
    std::size_t count;
    std::string fifteenth;
    bool rhelServices;
  };
  const Case cases[] = {
      {"", "ubuntu", 15, "VAR mount as exec", false},
      {"/data/brevinode", "ubuntu", 15, "Install Directory check", false},
      {"", "rhel", 16, "VAR mount as exec", true},
      {"", "RHEL", 15, "VAR mount as exec", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installDir + " " + c.distribution);
    Config().InstallInfo.InstallDir = c.installDir;
    Config().OsInfo.Distribution = c.distribution;
    FakePreflightService host;
    auto results = runPreflightChecks(host);
    ASSERT_EQ(results.size(), c.count);
    auto names = titles(results);
    EXPECT_THAT(names, ::testing::Contains(c.fifteenth));
    EXPECT_EQ(std::count(names.begin(), names.end(), "System services on RHEL"),
              c.rhelServices ? 1 : 0);
    // Criticality 3 means that a check returned without passing, warning or failing.
    for (const auto& r : results) EXPECT_NE(r.GetCriticality(), 3u) << r.Title << " has no verdict";
  }
}

TEST_F(RunPreflightChecks, ResultsComeSortedWithTheDetailsFoldedIn) {
  FakePreflightService host;
  host.cpus = 1;                            // failure
  host.ndots = NdotsOptions{false, false};  // warning
  host.corePatternDiscarded = false;        // warning
  host.firewallConfig = {true, false};      // firewalld running: detail fails
  host.firewalld = {true, true, {{"6443", "tcp"}, {"10250", "tcp"}}};
  auto results = runPreflightChecks(host);
  ASSERT_EQ(results.size(), 15u);
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_LE(results[i - 1].GetCriticality(), results[i].GetCriticality());
  }
  // The CPU check is the single failure here, so the sort must bring it to the front.
  EXPECT_EQ(results.front().Title, "Required CPUs");
  analyze::Counts counts = analyze::CountByCriticality(results);
  EXPECT_EQ(counts.failures, 1);
  // ndots, core pattern, and SSL and connectivity turned by the failed
  // firewall detail.
  EXPECT_EQ(counts.warnings, 4);
  // 1 failure, 4 warnings and 10 passes make up the 15 results, which leaves none without a
  // verdict.
  EXPECT_EQ(counts.passes, 10);
  for (const auto& r : results) {
    // These two checks pass or warn partly on the firewall state: the firewall's finding is folded
    // into their details and lowers them to a warning, not to a failure.
    if (r.Title == "SSL Decryption" || r.Title == "SaaS URLs connectivity") {
      EXPECT_TRUE(r.IsWarn()) << r.Title;
      EXPECT_THAT(
          r.Details,
          ::testing::HasSubstr("\u2218 Local firewall configuration: (WARN) Installed & started."));
    }
  }
  // The firewall was probed once for the detail and once for its check.
  auto calls = host.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetFirewallConfig"), 2);
}

}  // namespace
}  // namespace brev
