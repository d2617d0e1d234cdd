/*
 * Reads a file to its end in pieces of 16 KiB, repeating a read that a signal interrupted and
 * closing the descriptor on success and failure alike.
 */
#include "host/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brev {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close may overwrite errno, so the reason is saved first.
      int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
  }
  ::close(fd);
  return content;
}

}  // namespace brev
