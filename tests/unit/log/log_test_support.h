/*
 * Gives the logging tests a fixed clock, chosen file dates and outputs kept in memory. LocalTime
 * turns wall-clock fields into an instant in the process's time zone, SetModified stamps such an
 * instant on a file, and RecordedOutputs lends the logger callbacks that work on its own fields.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/configuration.h"
#include "fakes/scoped_config.h"
#include "log/hook_logger.h"
#include "test_support.h"

namespace brev::logtest {

using brev::testing::ReadFile;
using brev::testing::TempDir;

// `name` inside the temporary directory `dir`.
inline std::string In(const brev::testing::TempDir& dir, const std::string& name) {
  return (dir.path() / name).string();
}

// The instant of a local wall-clock time.
inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour,
                                                       int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime decide whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

inline void SetModified(const std::string& path, std::chrono::system_clock::time_point when) {
  timespec times[2];
  // Index 0 is the access time and index 1 the modification time.
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Outputs that record what the logger writes, with a fixed clock.
struct RecordedOutputs {
  std::string out;
  std::string err;
  std::chrono::system_clock::time_point now = LocalTime(2024, 3, 5, 7, 8, 9);

  // The callbacks capture `this`, so the object must outlive the logger and stay at its address; a
  // later change to `now` shows in the next call.
  LogOutputs Outputs() {
    return LogOutputs{
        [this] { return now; },
        [this](std::string_view text) -> Result<void> {
          out += text;
          return {};
        },
        [this](std::string_view text) -> Result<void> {
          err += text;
          return {};
        },
    };
  }
};

}  // namespace brev::logtest
