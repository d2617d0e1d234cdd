/*
 * Records the verdict of a check and derives its icon, its rank and its plain-text line from it.
 * The rank from GetCriticality links the pieces: ByCriticality sorts by it and CountByCriticality
 * groups by it, so a new verdict needs a place in both switches and in the counts.
 */
#include "preflight/result.h"

#include <fmt/format.h>

namespace brev::analyze {

// Returns the object itself, so SetDetails can be chained; details set earlier are kept.
Result& Result::Pass(std::string message) {
  Outcome = Verdict::Pass;
  Message = std::move(message);
  return *this;
}

Result& Result::Fail(std::string message) {
  Outcome = Verdict::Fail;
  Message = std::move(message);
  return *this;
}

Result& Result::Warn(std::string message) {
  Outcome = Verdict::Warn;
  Message = std::move(message);
  return *this;
}

Result& Result::SetDetails(std::string details) {
  Details = std::move(details);
  return *this;
}

std::string Result::GetIcon() const {
  switch (Outcome) {
    case Verdict::Pass: return "\u2714    ";
    case Verdict::Warn: return "\u2015    ";
    case Verdict::Fail: return "\u2718    ";
    case Verdict::None: break;
  }
  return "";
}

unsigned Result::GetCriticality() const {
  switch (Outcome) {
    case Verdict::Pass: return 2;
    case Verdict::Warn: return 1;
    case Verdict::Fail: return 0;
    case Verdict::None: break;
  }
  return 3;
}

// A title longer than 40 is not cut; it pushes the rest of the line to the right.
std::string Result::FormatPlainText() const {
  // Titles are ASCII, so padding by bytes pads by characters.
  return fmt::format("{} {:<40}\t:\t{}", GetIcon(), Title, Message);
}

Counts CountByCriticality(const std::vector<Result>& results) {
  Counts counts;
  for (const Result& result : results) {
    switch (result.GetCriticality()) {
      case 0: ++counts.failures; break;
      case 1: ++counts.warnings; break;
      case 2: ++counts.passes; break;
      default: break;
    }
  }
  return counts;
}

}  // namespace brev::analyze
