/*
 * Maps severities to words and back, and expands a threshold into the list of levels that hooks
 * return from Levels().
 */
#include "log/log_entry.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace brev {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Panic: return "panic";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

LogLevel ParseLogLevel(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 8> kLevels{{
      {"PANIC", LogLevel::Panic},
      {"FATAL", LogLevel::Fatal},
      {"ERROR", LogLevel::Error},
      {"WARN", LogLevel::Warning},
      {"WARNING", LogLevel::Warning},
      {"INFO", LogLevel::Info},
      {"DEBUG", LogLevel::Debug},
      {"TRACE", LogLevel::Trace},
  }};
  std::string upper(name);
  // The unsigned char parameter keeps bytes above 0x7F from reaching toupper as negative values,
  // which would be undefined.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const auto& [word, level] : kLevels) {
    if (word == upper) return level;
  }
  return LogLevel::Debug;
}

std::vector<LogLevel> LevelsUpTo(LogLevel least) {
  std::vector<LogLevel> levels;
  // Relies on Panic being the first enumerator and the rest following without gaps: Warning yields
  // Panic, Fatal, Error, Warning.
  for (int l = static_cast<int>(LogLevel::Panic); l <= static_cast<int>(least); ++l) {
    levels.push_back(static_cast<LogLevel>(l));
  }
  return levels;
}

}  // namespace brev
