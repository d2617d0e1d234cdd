#include "host/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brev {
namespace {

// Reads `fd` to its end, or fails once more than `maxBytes` arrive.
Result<std::string> readAll(int fd, const std::string& path, std::size_t maxBytes) {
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

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(SystemError("open", path, errno));
  return readAll(in.fd, path, std::string().max_size());
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                    struct stat* status) {
  // Non-blocking, so that opening a FIFO nobody writes to returns at once
  // and the type check below can refuse it.
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (in.fd < 0) return Fail(SystemError("open", path, errno));
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return Fail(SystemError("stat", path, errno));
  if (S_ISDIR(info.st_mode)) return Fail(SystemError("read", path, EISDIR));
  if (!S_ISREG(info.st_mode)) return Failf("read {}: not a regular file", path);
  if (static_cast<std::size_t>(info.st_size) > maxBytes) {
    return Failf("read {}: the file is larger than {} bytes", path, maxBytes);
  }
  if (status != nullptr) *status = info;
  // A regular file never blocks; the flag only mattered for the open.
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
  return readAll(in.fd, path, maxBytes);
}

}  // namespace brev
