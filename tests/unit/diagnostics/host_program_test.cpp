/*
 * Runs real programs through RunProgramWithLimit and checks the output, the error texts and what
 * happens when the time limit passes. ParseDuration, which turns text such as "1m30s" into a
 * duration, is tested on its own.
 */
#include "diagnostics/host_program.h"

#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/cluster_info_collector.h"
#include "test_support.h"

namespace brev {
namespace {

using namespace std::chrono_literals;
using brev::testing::TempDir;

TEST(RunProgramWithLimit, ReturnsStandardOutputWithoutAShell) {
  // A shell would expand $HOME and turn * into file names; getting both back unchanged shows the
  // arguments go straight to the program.
  auto out = RunProgramWithLimit({"echo", "$HOME", "*"}, 5s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "$HOME *\n");
}

TEST(RunProgramWithLimit, FailuresBecomeErrorTexts) {
  // The expected text is searched for inside the message, since the wording after "signal: " is
  // left open. In that row $$ is the shell's own process id, so the shell dies by a signal and has
  // no exit status.
  struct Case {
    std::vector<std::string> argv;
    std::string expectedPart;
  } cases[] = {
      {{"sh", "-c", "echo partial; echo 'no such node' >&2; exit 3"},
       "exit status 3: no such node"},
      {{"brevctl-test-no-such-program"}, "brevctl-test-no-such-program: No such file or directory"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto out = RunProgramWithLimit(c.argv, 5s);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(c.expectedPart), std::string::npos)
        << out.error().message();
  }
}

TEST(RunProgramWithLimit, AProgramPastItsLimitIsStoppedWithEverythingItStarted) {
  TempDir dir;
  std::string marker = dir.str() + "/child-survived";
  // The background child keeps the output pipe open; it must be stopped
  // too, or it would write the marker after the limit.
  std::string script = "(sleep 2; touch " + marker + ") & sleep 60";
  // At 300ms the shell is in its 60 second sleep and the background child in its 2 second one, so
  // both are still alive when the limit strikes.
  auto out = RunProgramWithLimit({"sh", "-c", script}, 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "sh did not finish within 300ms and was stopped");
  // About 2.8 seconds have passed after this wait, beyond the 2 seconds at which a surviving child
  // would create the marker.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ParseDuration, ReadsTheUsualNotation) {
  struct Case {
    std::string text;
    // "1m30s" is 60000 + 30000 and "1.5h" is 1.5 × 3600000. A number needs a unit, so "2" is
    // refused; zero is the exception.
    std::optional<int64_t> millis;
  } cases[] = {
      {"5s", 5000},       {"300ms", 300},        {"1m30s", 90000},      {"1.5h", 5400000},
      {"0", 0},           {"2", std::nullopt},   {"5 s", std::nullopt}, {"s", std::nullopt},
      {"", std::nullopt}, {"10x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseDuration(c.text);
    ASSERT_EQ(parsed.has_value(), c.millis.has_value());
    if (parsed)
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*parsed).count(), *c.millis);
  }
}

}  // namespace
}  // namespace brev
