/*
 * Runs a host program under a time limit and, separately, turns duration text into nanoseconds.
 * The runner hands a deadline check to the child-process layer and folds a timeout or failed exit
 * into one error message, returning the program's output on success. The parser keeps no state and
 * adds up number and unit pairs from left to right.
 */
#include "diagnostics/host_program.h"

#include <cctype>
#include <cmath>

#include "common/strings.h"
#include "host/child_process.h"
#include "host/command_runner.h"

namespace brev {

Result<std::string> RunProgramWithLimit(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit) {
  if (argv.empty()) return Fail("no program to run");
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  ChildOutcome outcome = BREV_TRY(
      RunChild({.argv = argv,
                .cancelled = [deadline] { return std::chrono::steady_clock::now() >= deadline; },
                .group = ChildSpec::Group::Own}));
  if (outcome.cancelled) {
    // Whole seconds are shown as such: 2000 ms reads "2s", while 1500 ms stays "1500ms".
    std::string shown = limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000)
                                                  : fmt::format("{}ms", limit.count());
    return Failf("{} did not finish within {} and was stopped", argv[0], shown);
  }
  if (auto failure = ChildFailure(outcome)) {
    std::string text = failure->message();
    std::string detail = TrimSpace(outcome.err);
    if (!detail.empty()) text += ": " + detail;
    return Fail(text);
  }
  return std::move(outcome.out);
}

// Sums the pairs as it goes, so "1h30m" is 3600e9 + 30 * 60e9 = 5.4e12 ns. One leading sign covers
// the whole text, and malformed input gives nullopt.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    double nanos;
  };
  // Longest names first, so "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"µs", 1e3},  {"ms", 1e6},
                                    {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    std::string number(s.substr(0, n));
    char* end = nullptr;
    double value = std::strtod(number.c_str(), &end);
    // The scan above lets several dots through; for "1.2.3" strtod stops after "1.2", and the text
    // is refused.
    if (end != number.c_str() + number.size()) return std::nullopt;
    s.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (s.substr(0, u.name.size()) == u.name && (!unit || u.name.size() > unit->name.size()))
        unit = &u;
    }
    if (!unit) return std::nullopt;
    s.remove_prefix(unit->name.size());
    total += value * unit->nanos;
  }
  // This bound lies just under the int64_t maximum of about 9.223e18, so the rounded value fits
  // with either sign.
  if (total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(negative ? -total : total)));
}

}  // namespace brev
