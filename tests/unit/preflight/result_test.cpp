#include <gtest/gtest.h>

#include <algorithm>

#include "preflight/result.h"

namespace brev::analyze {
namespace {

TEST(PreflightResult, VerdictsAreExclusiveAndDecideIconAndCriticality) {
  struct Case {
    std::string name;
    std::function<void(Result&)> apply;
    std::string icon;
    unsigned criticality;
  };
  const Case cases[] = {
      {"fresh", [](Result&) {}, "", 3},
      {"pass", [](Result& r) { r.Pass("ok"); }, "\u2714    ", 2},
      {"warn", [](Result& r) { r.Warn("hm"); }, "\u2015    ", 1},
      {"fail", [](Result& r) { r.Fail("no"); }, "\u2718    ", 0},
      {"fail then pass", [](Result& r) { r.Fail("no").Pass("ok"); }, "\u2714    ", 2},
      {"pass then warn", [](Result& r) { r.Pass("ok").Warn("hm"); }, "\u2015    ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r("Title");
    c.apply(r);
    EXPECT_LE(int(r.IsPass) + int(r.IsWarn) + int(r.IsFail), 1);
    EXPECT_EQ(r.GetIcon(), c.icon);
    EXPECT_EQ(r.GetCriticality(), c.criticality);
  }
}

TEST(PreflightResult, FlagsAreExaminedPassWarningFailure) {
  // A record with several flags set (built field by field) is judged by the
  // first one in that order.
  Result r;
  r.IsFail = true;
  r.IsWarn = true;
  EXPECT_EQ(r.GetCriticality(), 1u);
  r.IsPass = true;
  EXPECT_EQ(r.GetIcon(), "\u2714    ");
}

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
  std::stable_sort(results.begin(), results.end(), ByCriticality());
  std::vector<unsigned> order;
  for (const Result& r : results) order.push_back(r.GetCriticality());
  EXPECT_EQ(order, (std::vector<unsigned>{0, 1, 2, 2, 3}));
  Counts counts = CountByCriticality(results);
  EXPECT_EQ(counts.failures, 1);
  EXPECT_EQ(counts.warnings, 1);
  EXPECT_EQ(counts.passes, 2);
}

}  // namespace
}  // namespace brev::analyze
