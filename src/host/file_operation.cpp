/*
 * Reads, writes, copies and opens host files on top of plain descriptors. Every operation opens
 * through openPath, and those that write share writeAll, which reports a short count and an error
 * number separately so that each caller can word its own failure. UniqueFd owns a descriptor until
 * it is closed explicitly or handed to a stdio stream, so early returns release it.
 */
#include "host/file_operation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/regular_file.h"
#include "common/scope_guard.h"
#include "common/strings.h"

namespace brev {
namespace {

Result<int> openPath(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // Close-on-exec keeps programs started meanwhile from inheriting the descriptor.
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  return fd;
}

// Writes as much of `content` as the file takes; the count written.
size_t writeAll(int fd, std::string_view content, int& error) {
  size_t done = 0;
  error = 0;
  while (done < content.size()) {
    // A write may take only part of the data: if 6 of 10 bytes go out, the next round starts at
    // offset 6.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so `error` stays 0 and only the short count shows
      // the failure. CopyFile and WriteFile turn that into EIO.
      error = n < 0 ? errno : 0;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Picks the fdopen mode that agrees with the open flags. fdopen does not truncate, so "w" is
// harmless for a file opened without O_TRUNC; O_WRONLY with O_APPEND gives "a".
const char* stdioMode(int flags) {
  bool append = (flags & O_APPEND) != 0;
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return append ? "a" : "w";
    case O_RDWR: return append ? "a+" : "r+";
    default: return "r";
  }
}

class DefaultFileOperation : public FileOperation {
 public:
  Result<void> CopyFile(const std::string& source, const std::string& destination) override {
    UniqueFd in(BREV_TRY(openPath(source, O_RDONLY, 0)));
    // Opened after the source, so a source that cannot be opened leaves the destination untouched.
    UniqueFd out(BREV_TRY(openPath(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666)));
    char buffer[65536];
    for (;;) {
      ssize_t n = read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SystemError("read", source, errno));
      if (n == 0) break;
      int error = 0;
      if (writeAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)), error) !=
          static_cast<size_t>(n)) {
        return Fail(SystemError("write", destination, error ? error : EIO));
      }
    }
    if (fsync(out.get()) != 0) return Fail(SystemError("sync", destination, errno));
    // Released first so that the destructor does not close the descriptor a second time. The
    // result is checked because some file systems report write errors only at close.
    if (close(out.release()) != 0) return Fail(SystemError("close", destination, errno));
    return {};
  }

  Result<FilePtr> OpenFile(const std::string& path, int flags, mode_t mode) override {
    UniqueFd fd(BREV_TRY(openPath(path, flags, mode)));
    std::FILE* file = fdopen(fd.get(), stdioMode(flags));
    if (file == nullptr) return Fail(SystemError("open", path, errno));
    // The stream owns the descriptor from here on; until fdopen succeeded, `fd` still had to close
    // it.
    fd.release();
    return FilePtr(file);
  }

  Result<std::string> ReadBootstrapObjectsFromFile(const std::string& path) override {
    std::string document = BREV_TRY(ReadFile(path));
    return RawJsonMember(document, "bootstrapObjects");
  }

  Result<std::string> ReadFile(const std::string& path) override {
    UniqueFd in(BREV_TRY(openPath(path, O_RDONLY, 0)));
    return ReadAll(in.get(), path);
  }

  Result<void> WriteFile(const std::string& path, const std::string& content,
                         mode_t mode) override {
    UniqueFd out(BREV_TRY(openPath(path, O_WRONLY | O_CREAT | O_TRUNC, mode)));
    int error = 0;
    if (writeAll(out.get(), content, error) != content.size()) {
      return Fail(SystemError("write", path, error ? error : EIO));
    }
    if (close(out.release()) != 0) return Fail(SystemError("close", path, errno));
    return {};
  }

  Result<size_t> WriteToFile(const std::string& content, const std::string& path) override {
    UniqueFd out(BREV_TRY(openPath(path, O_WRONLY | O_CREAT | O_TRUNC, 0666)));
    int error = 0;
    size_t written = writeAll(out.get(), content, error);
    if (error != 0) return Fail(SystemError("write", path, error));
    // Reached when a write made no progress without giving an error number.
    if (written != content.size()) return Failf("failed to write content to file: {}", path);
    return written;
  }
};

}  // namespace

std::unique_ptr<FileOperation> DefaultService<FileOperation>::Make() {
  return std::make_unique<DefaultFileOperation>();
}

}  // namespace brev
