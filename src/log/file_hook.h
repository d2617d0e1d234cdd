#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "log/log_hook.h"

namespace brev {

// The log file: entries from panic down to a configured level, each
// written as one file line in a single write.
class FileHook : public LogHook {
 public:
  using Formatter = std::function<std::string(const LogEntry&)>;

  // Opens `path` with the open(2) flags `flag` and permission bits `chmod`
  // (before the umask); the file is closed when the hook is destroyed.
  // Accepts the levels from panic down to and including `level`. The log
  // directory may be shared with other users, so a symbolic link, a file
  // with further hard links or anything but a regular file at `path` is
  // refused, and O_TRUNC only empties the file once that is checked.
  static Result<std::unique_ptr<FileHook>> Open(const std::string& path, int flag, mode_t chmod,
                                                LogLevel level);

  std::vector<LogLevel> Levels() const override { return levels_; }
  Result<void> Fire(const LogEntry& entry) override;

  // The open file (unbuffered, so writes through it and through Fire keep
  // their order).
  std::FILE* File() const { return file_.get(); }
  int Flag() const { return flag_; }
  mode_t Chmod() const { return chmod_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  FileHook(std::FILE* file, std::string path, int flag, mode_t chmod, LogLevel level);

  std::unique_ptr<std::FILE, Closer> file_;
  std::string path_;
  int flag_;
  mode_t chmod_;
  Formatter formatter_;
  std::vector<LogLevel> levels_;
};

// Refuses a log file (or one about to be backed up) that another user could
// have planted to make root write into, or copy out of, a file of theirs
// choosing: anything but a regular file with a single link. `info` is the
// lstat or fstat of `path`.
Result<void> CheckLogFileStatus(const std::string& path, const struct stat& info);

}  // namespace brev
