/*
 * Tests the filter that a text member passes through on its way to the output. Text is written in
 * pieces of arbitrary size, and the filter can drop lines older than a given time, redact secrets
 * and cut the middle out of a long member. Output goes to a callback, while the cut byte count and
 * redaction counts are read from the filter once it is finished. The timestamp and size parsers
 * are tested separately.
 */
#include "diagnostics/member_filter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

namespace brev {
namespace {

using Clock = std::chrono::system_clock;

struct Filtered {
  std::string out;
  std::uint64_t cut = 0;
  RedactionCounts counts{};
};

// Runs `in` through a filter in awkward pieces (lines split anywhere).
Filtered filtered(const std::string& in, MemberLimits limits, std::size_t piece = 7) {
  Filtered result;
  MemberFilter filter(limits, [&result](std::string_view text) { result.out.append(text); });
  for (std::size_t at = 0; at < in.size(); at += piece) {
    filter.Write(std::string_view(in).substr(at, piece));
  }
  // Must come before the counters are read and the result is compared, because the filter cannot
  // know where the tail begins until the input has ended.
  filter.Finish();
  result.cut = filter.CutBytes();
  result.counts = filter.Counts();
  return result;
}

// "2026-12-15T11:43:16Z" (UTC) or "2026-12-15 12:43:16" (local, no zone).
std::string stamp(Clock::time_point when, bool utc) {
  // Whole seconds are all that remain, so a stamp can lie up to a second before the given time.
  // The tests stay minutes away from the cutoff, where this does not matter.
  std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  // The longer form takes 20 characters plus the terminator, so it fits.
  char text[32];
  std::strftime(text, sizeof text, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string numberedLines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + " of the log\n";
  return text;
}

TEST(MemberFilter, ALongMemberKeepsItsHeadAndTailAroundAMarkerThatSaysHowMuchWasCut) {
  struct Case {
    const char* name;
    std::string in;
    std::uint64_t max;
    bool cut;
  };
  // The cap is inclusive: 1023 characters and a line feed make exactly 1024 bytes and stay whole.
  // A cap of 0 means no limit. The last row has no line feed at which to cut, so the filter must
  // be able to split inside a line.
  const Case cases[] = {
      {"shorter than the cap", numberedLines(10), 1024, false},
      {"exactly the cap", std::string(1023, 'x') + "\n", 1024, false},
      {"no cap", numberedLines(5000), 0, false},
      {"much longer than the cap", numberedLines(5000), 4096, true},
      {"one line without line feeds", std::string(3 << 20, 'z') + "END", 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A piece size just off 4096 keeps the writes from lining up with the caps.
    Filtered f = filtered(c.in, {Redaction::Off, c.max, std::nullopt}, 4093);
    const std::string& out = f.out;
    if (!c.cut) {
      EXPECT_EQ(out, c.in);
      EXPECT_EQ(f.cut, 0u);
      continue;
    }
    std::smatch m;
    // Group 1 is the number of bytes cut. The match starts at the line feed before the bracket, so
    // that line feed belongs to the marker and is not counted as part of the head.
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(\n\[\.\.\. (\d+) bytes \([^)]*\) cut here)")))
        << out.substr(0, 200);
    std::uint64_t cut = std::stoull(m[1]);
    EXPECT_EQ(cut, f.cut);
    std::string head = out.substr(0, m.position(0));
    std::string tail = out.substr(out.find("]\n", m.position(0)) + 2);
    // Nothing is lost but what the marker accounts for, and what is kept
    // is the beginning and the very end, each within half the cap.
    EXPECT_EQ(head.size() + tail.size() + cut, c.in.size());
    EXPECT_EQ(c.in.substr(0, head.size()), head);
    EXPECT_EQ(c.in.substr(c.in.size() - tail.size()), tail);
    // The head's share is written as the remainder, so for an odd cap it gets the extra byte; with
    // 4096 both shares are 2048.
    EXPECT_LE(head.size(), c.max - c.max / 2);
    EXPECT_LE(tail.size(), c.max / 2);
    EXPECT_GT(tail.size(), 0u);
  }
}

TEST(MemberFilter, TheTailOfANumberedLogStartsOnAWholeLineAndEndsWithTheLastOne) {
  std::string out = filtered(numberedLines(100000), {Redaction::Off, 64 << 10, std::nullopt}).out;
  std::string tail = out.substr(out.find("]\n") + 2);
  // A cut at an arbitrary byte would usually land inside a line, so the partial first line has to
  // be left out of the tail.
  EXPECT_EQ(tail.substr(0, 5), "line ");
  const std::string last = "\nline 100000 of the log\n";
  EXPECT_EQ(tail.substr(tail.size() - last.size()), last);
}

TEST(MemberFilter, RedactsBeforeCappingAndCountsWhatItRemoved) {
  std::string secretLine = "login password=hunter2 ok\n";
  // The secret stands at both ends, so one copy falls in the kept head and the other in the kept
  // tail.
  std::string in = secretLine + numberedLines(2000) + secretLine;
  Filtered f = filtered(in, {Redaction::On, 8192, std::nullopt});
  EXPECT_NE(f.cut, 0u);
  EXPECT_EQ(f.out.find("hunter2"), std::string::npos);
  // The replacement is longer than "hunter2". The final line must still come out whole, which
  // shows that the cap works on the text after redaction.
  const std::string last = "login password=[REDACTED:password] ok\n";
  EXPECT_EQ(f.out.substr(f.out.size() - last.size()), last);
  EXPECT_EQ(f.counts[static_cast<std::size_t>(SecretKind::Password)], 2u);

  EXPECT_EQ(filtered(secretLine, {Redaction::Off, 0, std::nullopt}).out, secretLine);
}

TEST(MemberFilter, SinceDropsOlderStampedLinesWithTheirContinuations) {
  const Clock::time_point now = Clock::now();
  // The cutoff is one hour ago. The lines stamped three and two hours back go, those from ten
  // minutes ago and now stay, and an unstamped line shares the fate of the stamped line before it.
  // The first line has none before it and is kept. Stamps without a zone are written in local time
  // and must be read that way.
  const std::string in =
      "no stamp before any: kept\n" + ("time=\"" + stamp(now - std::chrono::hours(3), false)) +
      "\" level=info msg=old\n"
      "  continuation of old\n" +
      stamp(now - std::chrono::minutes(10), true) + " new in UTC\n" + "  continuation of new\n" +
      stamp(now - std::chrono::hours(2), true) + " old in UTC\n" + ("time=\"" + stamp(now, false)) +
      "\" level=info msg=new\n";
  std::string out = filtered(in, {Redaction::Off, 0, now - std::chrono::hours(1)}).out;
  EXPECT_EQ(out, "no stamp before any: kept\n" + stamp(now - std::chrono::minutes(10), true) +
                     " new in UTC\n" + "  continuation of new\n" + "time=\"" + stamp(now, false) +
                     "\" level=info msg=new\n");
}

TEST(LineTimestamp, ReadsTheCommonShapesAndNothingElse) {
  struct Case {
    const char* line;
    std::optional<std::time_t> utc;  // nullopt: no stamp
  };
  // The first five rows name the same instant: 12:43:16 at +01:00 and 06:43:16 at -0500 are both
  // 11:43:16 UTC. In "12026-12-15" the extra leading digit must prevent a match on the "2026"
  // inside it.
  const Case cases[] = {
      {"2026-12-15T11:43:16Z msg", 1797334996},
      {"I 2026-12-15T11:43:16.123456789Z x", 1797334996},
      {"2026-12-15T12:43:16+01:00 x", 1797334996},
      {"2026-12-15T06:43:16-0500 x", 1797334996},
      {"{\"ts\":\"2026-12-15T11:43:16Z\"}", 1797334996},
      {"no time here", std::nullopt},
      {"12026-12-15T11:43:16Z is not a year", std::nullopt},
      {"2026-12-15 only a date", std::nullopt},
      {"time=\"8950-12-15 11:43:16\" beyond the clock's range", std::nullopt},
      {"2026-13-15T11:43:16Z no such month", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = LineTimestamp(c.line);
    if (!c.utc) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    // The conversion to whole seconds drops the fraction, so the row with .123456789 equals the
    // others.
    EXPECT_EQ(Clock::to_time_t(*got), *c.utc);
  }
}

TEST(ParseByteSize, TakesPlainBytesAndBinaryUnits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // Units are powers of 1024 in either case: "10m" is 10485760 bytes, and "1.5G" is 1.5 × 2^30,
  // written as 3 × 2^29. A sign, a space before the unit or an unsupported unit gives no value,
  // while "0" is valid.
  const Case cases[] = {
      {"0", 0},
      {"2048", 2048},
      {"512KiB", 512 << 10},
      {"10MiB", 10 << 20},
      {"10m", 10 << 20},
      {"1.5G", 3ull << 29},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"10 MiB", std::nullopt},
      {"ten", std::nullopt},
      {"5TB", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseByteSize(c.text), c.want);
  }
}

}  // namespace
}  // namespace brev
