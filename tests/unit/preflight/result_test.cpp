/*
 * Pins how a check result turns a chain of verdict calls into an icon, a criticality number and a
 * line of plain text, and how a list of results is sorted and counted. Criticality runs from 0 for
 * a failure, through 1 and 2 for a warning and a pass, to 3 for a result without a verdict, so an
 * ascending sort puts the worst first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "preflight/result.h"

namespace brev::analyze {
namespace {

TEST(PreflightResult, TheLastVerdictDecidesIconAndCriticality) {
  struct Case {
    std::string name;
    std::function<void(Result&)> apply;
    Verdict verdict;
    std::string icon;
    unsigned criticality;
  };
  const Case cases[] = {
      {"fresh", [](Result&) {}, Verdict::None, "", 3},
      {"pass", [](Result& r) { r.Pass("ok"); }, Verdict::Pass, "\u2714    ", 2},
      {"warn", [](Result& r) { r.Warn("hm"); }, Verdict::Warn, "\u2015    ", 1},
      {"fail", [](Result& r) { r.Fail("no"); }, Verdict::Fail, "\u2718    ", 0},
      {"fail then pass", [](Result& r) { r.Fail("no").Pass("ok"); }, Verdict::Pass, "\u2714    ",
       2},
      {"pass then warn", [](Result& r) { r.Pass("ok").Warn("hm"); }, Verdict::Warn, "\u2015    ",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r("Title");
    c.apply(r);
    EXPECT_EQ(r.Outcome, c.verdict);
    EXPECT_EQ(r.IsPass(), c.verdict == Verdict::Pass);
    EXPECT_EQ(r.IsWarn(), c.verdict == Verdict::Warn);
    EXPECT_EQ(r.IsFail(), c.verdict == Verdict::Fail);
    EXPECT_EQ(r.GetIcon(), c.icon);
    EXPECT_EQ(r.GetCriticality(), c.criticality);
  }
}

// The title is padded to 40 columns: "Required CPUs" has 13 characters and gets 27 spaces. A title
// of 45 characters is neither cut nor padded, so the tab follows it directly.
TEST(PreflightResult, PlainTextPadsTheTitleAndLeavesDetailsOut) {
  Result r("Required CPUs");
  r.Pass("Number of CPUs Available >= 2. CPUS: 4").SetDetails("advice");
  EXPECT_EQ(r.FormatPlainText(),
            "\u2714     Required CPUs                           \t:\tNumber of CPUs Available >= "
            "2. CPUS: 4");
  Result longTitle(std::string(45, 'T'));
  longTitle.Fail("m");
  EXPECT_EQ(longTitle.FormatPlainText(), "\u2718     " + std::string(45, 'T') + "\t:\tm");
}

TEST(PreflightResult, SortingPutsFailuresFirstAndUnjudgedLast) {
  std::vector<Result> results(5);
  results[0].Pass("p");
  results[2].Warn("w");
  results[3].Fail("f");
  results[4].Pass("p2");
  // The criticalities go in as 2, 3, 1, 0, 2, because results[1] was left without a verdict.
  std::stable_sort(results.begin(), results.end(), ByCriticality());
  std::vector<unsigned> order;
  for (const Result& r : results) order.push_back(r.GetCriticality());
  EXPECT_EQ(order, (std::vector<unsigned>{0, 1, 2, 2, 3}));
  // The unjudged result lands in none of the three counters, which add up to 4 for 5 results.
  Counts counts = CountByCriticality(results);
  EXPECT_EQ(counts.failures, 1);
  EXPECT_EQ(counts.warnings, 1);
  EXPECT_EQ(counts.passes, 2);
}

}  // namespace
}  // namespace brev::analyze
