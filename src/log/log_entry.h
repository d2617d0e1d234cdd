#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace brev {

// One logging call: when it happened, how severe it is and what it says.
struct LogEntry {
  std::chrono::system_clock::time_point Time;
  LogLevel Level = LogLevel::Info;
  std::string Message;
};

// The lower-case word of `level` as written in file lines ("warning").
std::string_view LevelName(LogLevel level);

// The level named by `name` after upper-casing: PANIC, FATAL, ERROR, WARN,
// WARNING, INFO, DEBUG, TRACE. Any other name means Debug.
LogLevel ParseLogLevel(std::string_view name);

// Every level from Panic down to and including `least`.
std::vector<LogLevel> LevelsUpTo(LogLevel least);

}  // namespace brev
