#include "cli/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/strings.h"

namespace brev {
namespace {

// One fixed place for every run on the host, whatever its environment:
// runs with different TMPDIR must still exclude each other. Tests that run
// many commands at once move it with a variable meant for them alone.
std::string lockDirectory() {
  const char* dir = std::getenv("BREVCTL_TEST_LOCK_DIR");
  return dir == nullptr || *dir == '\0' ? "/run" : dir;
}

Result<void> checkOwner(int fd, const std::string& path) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return FailWrap("failed to check whether there is another instance running, err: {}\n",
                    SystemError("stat", path, errno));
  }
  if (info.st_uid != 0) {
    return Failf(
        "the lock file {} belongs to user {}, not to root, so another user may be holding it; "
        "remove it and run the command again",
        path, info.st_uid);
  }
  if ((info.st_mode & 077) != 0) {
    return Failf(
        "the lock file {} can be opened by other users (mode {:04o}), so another user may be "
        "holding it; remove it and run the command again",
        path, info.st_mode & 07777);
  }
  return {};
}

}  // namespace

DefaultSingleInstance::~DefaultSingleInstance() {
  if (fd_ >= 0) close(fd_);
}

Result<void> DefaultSingleInstance::CheckLock() {
  auto failed = [](const Error& cause) {
    return FailWrap("failed to check whether there is another instance running, err: {}\n", cause);
  };
  path_ = PathJoin(lockDirectory(), Single + ".lock");
  for (;;) {
    // Never follow a link planted where the lock lives, or root would
    // create or lock a file of someone else's choosing.
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed(SystemError("open", path_, errno));
    // Whoever can open the file can hold the lock on it and so keep every
    // install, recover and uninstall out: only root's private file counts.
    if (auto trusted = checkOwner(fd, path_); !trusted) {
      close(fd);
      return trusted;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) {
        return Fail("detected there is another instance of brevctl running currently, exiting");
      }
      return failed(SystemError("lock", path_, err));
    }
    // A holder that just finished may have deleted the file we locked; the
    // lock only counts while the name still points at our file.
    struct stat held {
    }, named{};
    if (fstat(fd, &held) == 0 && lstat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      fd_ = fd;
      return {};
    }
    close(fd);
  }
}

Result<void> DefaultSingleInstance::TryUnlock() {
  if (fd_ < 0) return Fail("the single-instance lock is not held");
  // Delete while still holding the lock, so no other run can lock the old
  // file between the unlock and the removal.
  int unlinkErr = unlink(path_.c_str()) == 0 ? 0 : errno;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
  if (unlinkErr != 0) return Fail(SystemError("remove", path_, unlinkErr));
  return {};
}

Result<void> initSingleLock() {
  auto& single = Services::Get<SingleInstance>();
  single.NewSingle();
  return single.CheckLock();
}

}  // namespace brev
