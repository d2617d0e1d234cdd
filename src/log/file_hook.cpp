/*
 * Opens the log file, checks that it is a regular file with a single link before changing it, and
 * writes formatted entries to it. Open checks the descriptor rather than the path, so the result
 * holds for the very file that will be written even if the path is swapped meanwhile. Fire then
 * writes to that same descriptor, past the stdio layer.
 */
#include "log/file_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/log_format.h"

namespace brev {

FileHook::FileHook(std::FILE* file, std::string path, int flag, mode_t chmod, LogLevel level)
    : file_(file),
      path_(std::move(path)),
      flag_(flag),
      chmod_(chmod),
      formatter_(FormatFileLine),
      levels_(LevelsUpTo(level)) {}

Result<std::unique_ptr<FileHook>> FileHook::Open(const std::string& path, int flag, mode_t chmod,
                                                 LogLevel level) {
  // Close-on-exec: the tool runs installers and shells that must not
  // inherit the log file. Truncation waits until the file is known to be
  // ours: a planted link must not empty its target.
  int fd = ::open(path.c_str(), (flag & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, chmod);
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link.
  if (fd < 0 && errno == ELOOP) {
    return Failf(
        "refusing to write the log file {}: it is a symbolic link; remove it and run the "
        "command again",
        path);
  }
  if (fd < 0) return Fail(SystemError("open", path, errno));
  struct stat info {};
  Result<void> checked = ::fstat(fd, &info) == 0 ? CheckLogFileStatus(path, info)
                                                 : Fail(SystemError("stat", path, errno));
  // Runs only after the check has passed: a file with two hard links is refused with its contents
  // intact.
  if (checked && (flag & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
    checked = Fail(SystemError("truncate", path, errno));
  }
  // F_SETFL replaces the status flags. This drops O_NONBLOCK, which was there so that open would
  // not wait on something like a FIFO, and O_APPEND has to be passed again to survive.
  if (checked && ::fcntl(fd, F_SETFL, flag & O_APPEND) != 0) {
    checked = Fail(SystemError("open", path, errno));
  }
  if (!checked) {
    ::close(fd);
    return Fail(checked.error());
  }
  // Unlike fopen, fdopen with "w" does not truncate, so the mode only has to match the descriptor.
  std::FILE* file = ::fdopen(fd, (flag & O_APPEND) != 0 ? "a" : "w");
  if (file == nullptr) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(SystemError("open", path, err));
  }
  // Unbuffered: every entry reaches the file at once, and whoever writes
  // through File() cannot reorder entries.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return std::unique_ptr<FileHook>(new FileHook(file, path, flag, chmod, level));
}

Result<void> CheckLogFileStatus(const std::string& path, const struct stat& info) {
  // Can only be true for an lstat result, since fstat on an open descriptor describes the file
  // itself.
  if (S_ISLNK(info.st_mode)) {
    return Failf(
        "refusing to write the log file {}: it is a symbolic link; remove it and run the "
        "command again",
        path);
  }
  if (!S_ISREG(info.st_mode)) {
    return Failf("refusing to write the log file {}: it is not a regular file", path);
  }
  if (info.st_nlink > 1) {
    return Failf(
        "refusing to write the log file {}: it has other hard links; remove it and run "
        "the command again",
        path);
  }
  return {};
}

Result<void> FileHook::Fire(const LogEntry& entry) {
  std::string line = formatter_(entry);
  int fd = ::fileno(file_.get());
  std::size_t written = 0;
  // write may accept only part of the line. If 50 of 120 bytes are taken, the next call starts at
  // offset 50 with 70 left; an interrupted call is repeated from the same offset.
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path_, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace brev
