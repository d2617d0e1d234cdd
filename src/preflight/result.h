#pragma once

#include <string>
#include <vector>

// One preflight outcome and the order in which outcomes are shown. Lives in
// its own namespace because brev::Result is the error-carrying result type.
namespace brev::analyze {

// The outcome of one check: at most one of the three flags is set.
struct Result {
  bool IsPass = false;
  bool IsFail = false;
  bool IsWarn = false;
  std::string Title;
  std::string Message;
  std::string Details;  // empty when the check has no advice

  Result() = default;
  explicit Result(std::string title) : Title(std::move(title)) {}

  // Each sets its flag, clears the other two and sets Message.
  Result& Pass(std::string message);
  Result& Fail(std::string message);
  Result& Warn(std::string message);
  Result& SetDetails(std::string details);

  // "✔    ", "―    ", "✘    " or "" when no flag is set (pass, warning,
  // failure examined in that order).
  std::string GetIcon() const;
  // 0 failure, 1 warning, 2 pass, 3 no verdict.
  unsigned GetCriticality() const;
  // "<icon> <title padded to 40>\t:\t<message>"; details are left out.
  std::string FormatPlainText() const;
};

// The display order: true when `a` is more critical than `b`, so sorting
// puts failures first, then warnings, passes and results without a verdict.
struct ByCriticality {
  bool operator()(const Result& a, const Result& b) const {
    return a.GetCriticality() < b.GetCriticality();
  }
};

// Counts by criticality; results without a verdict are not counted.
struct Counts {
  int failures = 0;
  int warnings = 0;
  int passes = 0;
};
Counts CountByCriticality(const std::vector<Result>& results);

}  // namespace brev::analyze
