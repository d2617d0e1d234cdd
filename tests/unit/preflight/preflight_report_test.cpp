/*
 * Checks the plain-text report as a sequence of log entries, both text and level. The first test
 * runs the whole command on a fake host, with a recording logger and a fake spinner in place of
 * the real services; the second hands ready-made results straight to LogPlainTextReport. Entry
 * positions matter throughout, since the report puts failures first, then warnings, then passes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/services.h"
#include "config/configuration.h"
#include "fakes/fake_progress.h"
#include "preflight/fake_preflight_service.h"
#include "preflight/preflight_report.h"
#include "term/terminal_fakes.h"

namespace brev {
namespace {

TEST(PreflightReport, PlainTextLogsTitleSummaryAndOneLinePerCheck) {
  testing::ScopedPreflightConfig config;
  std::vector<std::string> journal;
  ScopedService<SpinnerService, testing::FakeSpinner> spinner(
      std::make_unique<testing::FakeSpinner>(journal));
  testing::ScopedRecordingLogger log;
  testing::FakePreflightService host;
  host.textMode = true;
  host.cpus = 1;                            // the failure
  host.ndots = NdotsOptions{false, false};  // a warning
  host.corePatternDiscarded = false;        // another
  host.firewallConfig = {false, true};      // ufw running with both ports open
  host.ufw = {true, true, {{"6443", "tcp"}, {"10250", "tcp"}}};

  auto done = runPreflightCommand(host);
  ASSERT_TRUE(done) << done.error().message();
  // An exact match: the spinner starts once and is stopped once, even though the run has failures.
  EXPECT_EQ(journal, (std::vector<std::string>{"spinner start", "spinner stop"}));

  const auto& entries = log->entries;
  // Three leading entries (the announcement, the title and the summary), then one for each of the
  // 15 checks.
  ASSERT_EQ(entries.size(), 3u + 15u);
  EXPECT_EQ(entries[0].level, LogLevel::Info);
  EXPECT_EQ(entries[0].message, "Running preflight checks...");
  EXPECT_EQ(entries[1].level, LogLevel::Info);
  // The title is centred in 91 columns: 33 + 26 + 32, the odd space going to the left.
  EXPECT_EQ(entries[1].message,
            std::string(33, ' ') + "Brevinode Preflight Checks" + std::string(32, ' ') + "\n\n");
  EXPECT_EQ(entries[2].level, LogLevel::Error);
  EXPECT_EQ(entries[2].message, "(1 - error, 2 - warning, 12 - success)\n\n");
  EXPECT_EQ(entries[3].level, LogLevel::Error);
  EXPECT_EQ(entries[3].message,
            "\u2718     Required CPUs                           \t:\tNumber of CPUs Available < 2. "
            "CPUS: 1");
  EXPECT_EQ(entries[4].level, LogLevel::Warning);
  EXPECT_EQ(entries[5].level, LogLevel::Warning);
  // Entries 3 to 5 hold the failure and the two warnings, so the 12 passes start at 6. Only the
  // last one may carry the extra blank lines that close the report.
  for (std::size_t i = 6; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].message);
    EXPECT_EQ(entries[i].level, LogLevel::Info);
    EXPECT_THAT(entries[i].message, ::testing::StartsWith("\u2714     "));
    EXPECT_EQ(entries[i].message.find("\n\n\n") != std::string::npos, i + 1 == entries.size());
  }
}

TEST(PreflightReport, SummaryLevelFollowsTheWorstVerdict) {
  struct Case {
    std::vector<int> verdicts;  // 0 fail, 1 warn, 2 pass
    LogLevel level;
  };
  const Case cases[] = {
      {{2, 2}, LogLevel::Info}, {{1, 2}, LogLevel::Warning}, {{0, 1, 2}, LogLevel::Error}};
  for (const Case& c : cases) {
    std::vector<analyze::Result> results;
    for (int v : c.verdicts) {
      results.emplace_back("T");
      v == 0   ? results.back().Fail("f")
      : v == 1 ? results.back().Warn("w")
               : results.back().Pass("p");
    }
    testing::ScopedRecordingLogger log;
    LogPlainTextReport(results);
    ASSERT_GE(log->entries.size(), 2u);
    // Called directly, the report has no announcement entry, so the summary sits at index 1 here
    // and not at 2 as above.
    EXPECT_EQ(log->entries[1].level, c.level);
  }
}

}  // namespace
}  // namespace brev
