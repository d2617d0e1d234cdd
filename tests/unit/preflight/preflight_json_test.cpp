/*
 * Checks the JSON document of a preflight run and the exit status drawn from its counts. A fake
 * host with a few faults goes through runPreflightChecksTimed, and PreflightDocument joins the
 * timed results with the host facts and a version. The test then walks document and results by the
 * same index, so both must keep one order.
 */
#include "preflight/preflight_json.h"

#include <gtest/gtest.h>

#include <set>

#include "config/configuration.h"
#include "fake_preflight_service.h"

namespace brev {
namespace {

using testing::FakePreflightService;

class PreflightJSON : public ::testing::Test {
 private:
  testing::ScopedPreflightConfig config_;
};

TEST_F(PreflightJSON, TheDocumentCarriesEveryCheckOnceWithItsVerdictAndTheSummaryAgrees) {
  FakePreflightService host;
  host.cpus = 1;                           // a failure
  // An unreadable fact has to become null in the document, not 0, which would read as a measured
  // value.
  host.memory = Fail("no /proc/meminfo");  // a failure with a null fact
  host.corePatternDiscarded = false;       // a warning
  std::vector<TimedResult> timed = runPreflightChecksTimed(host);
  auto doc = PreflightDocument(timed, PreflightHostFacts(host), "2.1.0");

  EXPECT_EQ(doc["version"], "2.1.0");
  EXPECT_EQ(doc["host"]["cpus"], 1);
  EXPECT_TRUE(doc["host"]["memoryBytes"].is_null());
  EXPECT_EQ(doc["host"]["distribution"], "ubuntu");
  ASSERT_EQ(doc["checks"].size(), timed.size());
  std::set<std::string> names;
  int failures = 0, warnings = 0, passes = 0;
  for (std::size_t i = 0; i < timed.size(); ++i) {
    const auto& check = doc["checks"][i];
    const analyze::Result& r = timed[i].result;
    SCOPED_TRACE(r.Title);
    EXPECT_EQ(check["title"], r.Title);
    EXPECT_EQ(check["message"], r.Message);
    EXPECT_EQ(check["details"], r.Details);
    std::string verdict = check["verdict"];
    EXPECT_EQ(verdict, r.IsFail() ? "fail" : r.IsWarn() ? "warn" : "pass");
    // Tallied from the document's own verdicts, so the summary is later compared with the list it
    // sums up.
    failures += verdict == "fail", warnings += verdict == "warn", passes += verdict == "pass";
    // insert() reports false in `second` for a name already seen, which catches duplicates.
    EXPECT_TRUE(names.insert(check["name"].get<std::string>()).second) << check["name"];
    EXPECT_GE(check["durationSeconds"].get<double>(), 0.0);
  }
  EXPECT_FALSE(names.count(""));
  // Lower bounds only: the faults set above guarantee this many.
  EXPECT_GE(failures, 2);
  EXPECT_GE(warnings, 1);
  EXPECT_EQ(doc["summary"]["failures"], failures);
  EXPECT_EQ(doc["summary"]["warnings"], warnings);
  EXPECT_EQ(doc["summary"]["passes"], passes);
  EXPECT_EQ(doc["summary"]["total"], timed.size());
  // The document lists the report's order: failures first.
  EXPECT_EQ(doc["checks"][0]["verdict"], "fail");
}

TEST(PreflightExitStatus, TellsTheWorstVerdict) {
  struct Case {
    analyze::Counts counts;
    int want;
  };
  // The counts stand for failures, warnings and passes. {1, 2, 12} gives 3 because one failure
  // outranks two warnings, and {0, 2, 13} gives 4, so a higher status is not a worse one.
  const Case cases[] = {
      {{0, 0, 15}, 0},
      {{0, 2, 13}, 4},
      {{1, 2, 12}, 3},
      {{1, 0, 14}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PreflightExitStatus(c.counts), c.want);
  }
}

}  // namespace
}  // namespace brev
