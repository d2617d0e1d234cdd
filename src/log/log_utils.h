#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// Where a command's log file lives and how many files to keep.
struct LogOptions {
  std::string FileName;  // the log file's name, e.g. "install.log"
  std::string Directory;
  std::string Path;      // the log file itself
  int64_t MaxCount = 0;  // the current file and its backups
};

// Prepares the log file of a run.
class LogUtils {
 public:
  virtual ~LogUtils() = default;
  // Creates Directory (one level, 0755) when it is missing, then keeps the
  // previous run's Path as Directory/FileName.<YYYYMMDDhhmmss> (its
  // modification time, local), first deleting the oldest such backup when
  // the directory already holds MaxCount files of this name. A file that
  // does not yet exist needs no backup.
  virtual Result<void> SetupLogFile(const LogOptions& options) = 0;
};

class logUtils : public LogUtils {
 public:
  Result<void> SetupLogFile(const LogOptions& options) override;
};

template <>
struct DefaultService<LogUtils> {
  static std::unique_ptr<LogUtils> Make();
};

}  // namespace brev
