#include "common/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/scope_guard.h"

namespace brev {

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                    struct stat* status) {
  // Non-blocking, so that opening a FIFO nobody writes to returns at once
  // and the type check below can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  UniqueFd closer(fd);

  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail(SystemError("stat", path, errno));
  if (S_ISDIR(info.st_mode)) return Fail(SystemError("read", path, EISDIR));
  if (!S_ISREG(info.st_mode)) return Failf("read {}: not a regular file", path);
  auto tooLarge = [&] {
    return Failf("read {}: the file is larger than {} bytes", path, maxBytes);
  };
  if (static_cast<std::size_t>(info.st_size) > maxBytes) return tooLarge();
  if (status != nullptr) *status = info;

  // A regular file never blocks; the flag only mattered for the open. The
  // limit holds also for a file that grows while it is read.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return ReadAll(fd, path, maxBytes);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open", path, errno));
  return ReadAll(fd.get(), path);
}

Result<std::string> ReadAll(int fd, const std::string& path, std::size_t maxBytes) {
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
      if (content.size() > maxBytes) {
        return Failf("read {}: the file is larger than {} bytes", path, maxBytes);
      }
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return Fail(SystemError("read", path, errno));
    }
  }
}

}  // namespace brev
