/*
 * Replaces a file by writing a temporary one in the same directory and renaming it into place.
 * Being in one directory keeps both names on one file system, which rename needs.
 */
#include "maintenance/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brev {

Result<void> ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  std::string temporary = path + ".tmp-XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return Fail(SystemError("open", path, errno));
  // Saves errno first, because close and unlink may overwrite it.
  auto abandon = [&](const char* operation) {
    int saved = errno;
    close(fd);
    unlink(temporary.c_str());
    return Fail(SystemError(operation, path, saved));
  };
  // mkstemp creates 0600; set the wanted bits exactly, whatever the umask.
  if (fchmod(fd, mode) != 0) return abandon("chmod");
  size_t written = 0;
  // write may take fewer bytes than asked: if it takes 4096 of 5000, the next call sends the
  // remaining 904.
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write");
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return abandon("sync");
  // Not done through abandon, which would close the descriptor a second time.
  if (close(fd) != 0) {
    int saved = errno;
    unlink(temporary.c_str());
    return Fail(SystemError("close", path, saved));
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    unlink(temporary.c_str());
    return Fail(SystemError("rename", path, saved));
  }
  return {};
}

}  // namespace brev
