#pragma once

#include <string>
#include <vector>

// One preflight outcome and the order in which outcomes are shown. Lives in
// its own namespace because brev::Result is the error-carrying result type.
namespace brev::analyze {

// The verdict of one check; None until the check has judged.
enum class Verdict { None, Pass, Warn, Fail };

// The outcome of one check.
struct Result {
  Verdict Outcome = Verdict::None;
  std::string Title;
  std::string Message;
  std::string Details;  // empty when the check has no advice

  Result() = default;
  explicit Result(std::string title) : Title(std::move(title)) {}

  bool IsPass() const { return Outcome == Verdict::Pass; }
  bool IsWarn() const { return Outcome == Verdict::Warn; }
  bool IsFail() const { return Outcome == Verdict::Fail; }

  // Each sets the verdict (replacing any earlier one) and Message.
  Result& Pass(std::string message);
  Result& Fail(std::string message);
  Result& Warn(std::string message);
  Result& SetDetails(std::string details);

  // "✔    ", "―    ", "✘    " or "" without a verdict.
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
