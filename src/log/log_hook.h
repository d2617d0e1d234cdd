#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "log/log_entry.h"

namespace brev {

// One output of the logger. The logger hands an entry to a hook only when
// the entry's level is among the hook's Levels().
class LogHook {
 public:
  virtual ~LogHook() = default;
  virtual std::vector<LogLevel> Levels() const = 0;
  // Writes `entry` to the output; an error stops the entry from reaching
  // the hooks added after this one.
  virtual Result<void> Fire(const LogEntry& entry) = 0;
};

// A destination for whole formatted lines (standard output, standard
// error, or a test's buffer); reports a failed write as an error.
using LogWriter = std::function<Result<void>(std::string_view text)>;

}  // namespace brev
