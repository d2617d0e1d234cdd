#include "preflight/result.h"

#include <fmt/format.h>

namespace brev::analyze {

Result& Result::Pass(std::string message) {
  IsPass = true;
  IsFail = false;
  IsWarn = false;
  Message = std::move(message);
  return *this;
}

Result& Result::Fail(std::string message) {
  IsPass = false;
  IsFail = true;
  IsWarn = false;
  Message = std::move(message);
  return *this;
}

Result& Result::Warn(std::string message) {
  IsPass = false;
  IsFail = false;
  IsWarn = true;
  Message = std::move(message);
  return *this;
}

Result& Result::SetDetails(std::string details) {
  Details = std::move(details);
  return *this;
}

std::string Result::GetIcon() const {
  if (IsPass) return "\u2714    ";
  if (IsWarn) return "\u2015    ";
  if (IsFail) return "\u2718    ";
  return "";
}

unsigned Result::GetCriticality() const {
  if (IsPass) return 2;
  if (IsWarn) return 1;
  if (IsFail) return 0;
  return 3;
}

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
