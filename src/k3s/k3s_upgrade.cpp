// Upgrading k3s in place: the download is checked, staged beside the
// installed executable and swapped in by renames, then checked again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/configuration.h"
#include "k3s/k3s_download.h"
#include "k3s/k3s_maintenance.h"
#include "log/logger.h"

namespace brev {
namespace {

Result<void> checkTargetDir(const std::string& dir, const std::string& root) {
  struct stat st {};
  if (::stat((root + dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failf("{} is not a directory; the installed k3s is unchanged (check --install-dir)",
                 dir);
  }
  // After the upgrade the version is read back from the k3s that runs; an upgrade elsewhere would
  // report the old version as the new.
  std::string readFrom = BREV_TRY(RunningK3sDir(root));
  if (readFrom != dir) {
    return Failf(
        "k3s runs from {}, not from {}; the installed k3s is unchanged (check --install-dir)",
        readFrom, dir);
  }
  return {};
}

// Copies the download into `dir` under a temporary name (same file system
// as the final one, so the swap below is a rename), executable, flushed.
Result<std::string> stageInto(const std::string& download, const std::string& dir) {
  std::string staged = dir + "/.k3s.new-XXXXXX";
  int out = ::mkstemp(staged.data());
  if (out < 0) return Fail(SystemError("create", staged, errno));
  auto abandon = [&](const char* operation, int error) {
    ::close(out);
    ::unlink(staged.c_str());
    return Fail(SystemError(operation, staged, error));
  };
  int in = ::open(download.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return abandon("open", errno);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(in);
      return abandon("read", error);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int error = errno;
        ::close(in);
        return abandon("write", error);
      }
      done += w;
    }
  }
  ::close(in);
  if (::fchmod(out, 0755) != 0) return abandon("chmod", errno);
  if (::fsync(out) != 0) return abandon("sync", errno);
  if (::close(out) != 0) {
    int error = errno;
    ::unlink(staged.c_str());
    return Fail(SystemError("close", staged, error));
  }
  return staged;
}

// Puts the staged k3s in place as dir/k3s, keeping the one it replaces as
// dir/k3s.previous. Each step is a rename or a link within `dir`, so at
// every moment dir/k3s is either the old or the new executable.
Result<void> swapIn(const std::string& staged, const std::string& dir) {
  std::string current = dir + "/k3s";
  std::string previous = dir + "/k3s.previous";
  auto fail = [&](const char* operation, const std::string& path, int error) {
    ::unlink(staged.c_str());
    return Fail(SystemError(operation, path, error));
  };
  struct stat st {};
  if (::lstat(current.c_str(), &st) == 0) {
    std::string keep = dir + "/.k3s.previous-XXXXXX";
    int fd = ::mkstemp(keep.data());
    if (fd < 0) return fail("create", keep, errno);
    ::close(fd);
    ::unlink(keep.c_str());
    if (::link(current.c_str(), keep.c_str()) != 0) return fail("link", current, errno);
    if (::rename(keep.c_str(), previous.c_str()) != 0) {
      int error = errno;
      ::unlink(keep.c_str());
      return fail("rename", previous, error);
    }
  }
  if (::rename(staged.c_str(), current.c_str()) != 0) return fail("rename", current, errno);
  return {};
}

Result<void> install(ExecOperator& op, const std::string& download, const std::string& dir,
                     const std::string& expected) {
  Logger& log = CurrentLogger();
  log.Info("Upgrading k3s cluster");
  auto configuring = [&](const Error& cause) {
    log.Debugf("error moving Brevinode cluster (k3s): error: {}", cause.message());
    return Fail(
        "error configuring latest Brevinode cluster, please check k3s.log for more details");
  };
  auto staged = stageInto(download, dir);
  if (!staged) return configuring(staged.error());
  if (auto swapped = swapIn(*staged, dir); !swapped) return configuring(swapped.error());

  if (IsRhelFamily(Config().OsInfo.Distribution)) {
    if (auto labelled = op.Executep({SELinuxLabelCommand(), "Labelling k3s for SELinux", true});
        !labelled) {
      return configuring(labelled.error());
    }
  }
  // What the restart will run must be what was verified.
  std::string inPlace = BREV_TRY(Sha256OfFile(dir + "/k3s"));
  if (inPlace != expected) {
    return Failf(
        "{}/k3s does not match the verified download after the move (expected {}, got {}); the "
        "previous k3s is kept as {}/k3s.previous",
        dir, expected, inPlace, dir);
  }
  return {};
}

}  // namespace

Result<void> UpgradeK3sDistributionForCommonLinux(ExecOperator& op, const std::string& root) {
  Logger& log = CurrentLogger();
  const std::string& base = Config().Kubernetes.K3sInstallURL;
  std::string dir = K3sBinDir();
  BREV_CHECK(checkTargetDir(dir, root));

  // The downloads go to a directory of their own that never outlives this
  // call, whichever way it ends.
  PrivateDirectory downloads = BREV_TRY(PrivateDirectory::Make("k3s-upgrade"));
  if (auto downloaded = FetchK3s(op, base, downloads, "Downloading latest stable k3s");
      !downloaded) {
    log.Debugf("error downloading latest Brevinode cluster (k3s): error: {}",
               downloaded.error().message());
    return Fail(
        "error downloading latest Brevinode cluster, please check k3s.log for more details");
  }
  // The k3s about to be moved into place runs as root: it must be the one
  // the download site publishes a checksum for.
  bool listFailed = false;
  auto verified = VerifyK3s(op, base, downloads, "the installed k3s is unchanged",
                            "Verifying downloaded k3s", &listFailed);
  if (!verified && listFailed) {
    log.Debugf("error downloading k3s checksums: error: {}", verified.error().message());
    return Fail(
        "error downloading the checksum of latest Brevinode cluster, please check k3s.log for more "
        "details");
  }
  if (!verified) return Fail(verified.error());
  TimeLimitedOperator limited(op, ConfiguredTimeLimit());
  BREV_CHECK(install(limited, downloads / kK3sExecutable, root + dir, *verified));
  return RestartK3sDistributionForCommonLinux(limited);
}

}  // namespace brev
