#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/strings.h"
#include "config/configuration.h"
#include "host/file_operation.h"
#include "k3s/k3s_download.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/shell_word.h"
#include "log/logger.h"
#include "term/progress_bar.h"

namespace brev {
namespace {

namespace fs = std::filesystem;

const char* kDefaultBinDir = "/usr/local/bin";

bool isRhelFamily(const std::string& distribution) {
  return distribution == "rhel" || distribution == "ol" || distribution == "rocky";
}

// Where the upgrade puts k3s: D/bin with an installation directory D, else
// /usr/local/bin.
std::string targetDir() {
  const std::string& installDir = Config().InstallInfo.InstallDir;
  return installDir.empty() ? kDefaultBinDir : installDir + "/bin";
}

// The directory GetK3sVersion reads k3s from (its own rule: D/bin only
// when /usr/local/bin/k3s is absent and D/bin/k3s present).
std::string versionDir() {
  const std::string& installDir = Config().InstallInfo.InstallDir;
  std::error_code ec;
  if (!installDir.empty() && !fs::exists(std::string(kDefaultBinDir) + "/k3s", ec) &&
      fs::exists(installDir + "/bin/k3s", ec)) {
    return installDir + "/bin";
  }
  return kDefaultBinDir;
}

Result<void> checkTargetDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failf("{} is not a directory; the installed k3s is unchanged (check --install-dir)",
                 dir);
  }
  // After the upgrade the version is read back from where GetK3sVersion
  // looks; an upgrade elsewhere would report the old version as the new.
  std::string readFrom = versionDir();
  if (readFrom != dir) {
    return Failf(
        "k3s runs from {}, not from {}; the installed k3s is unchanged (check --install-dir)",
        readFrom, dir);
  }
  return {};
}

// The k3s about to be moved into place runs as root: it must be the one
// the download site publishes a checksum for. Returns that checksum.
Result<std::string> verifyDownload(ExecOperator& op, const std::string& base,
                                   const PrivateDirectory& downloads) {
  std::string listingFile = downloads / kK3sChecksumFile;
  auto fetched = op.Executep({CurlCommand(ShellWord(base) + "/" + kK3sChecksumFile, listingFile),
                              "Verifying downloaded k3s", true});
  if (!fetched) {
    CurrentLogger().Debugf("error downloading k3s checksums: error: {}", fetched.error().message());
    return Fail(
        "error downloading the checksum of latest Brevinode cluster, please check k3s.log for more "
        "details");
  }
  std::string listing = BREV_TRY(Services::Get<FileOperation>().ReadFile(listingFile));
  std::string expected = ChecksumFor(listing, kK3sExecutable);
  if (expected.empty()) {
    return Failf("no checksum for k3s in {}; the installed k3s is unchanged", kK3sChecksumFile);
  }
  std::string actual = BREV_TRY(Sha256OfFile(downloads / kK3sExecutable));
  if (actual != expected) {
    return Failf(
        "downloaded k3s does not match its published checksum (expected {}, got {}); the "
        "installed k3s is unchanged",
        expected, actual);
  }
  return expected;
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

  const auto& config = Config();
  if (isRhelFamily(config.OsInfo.Distribution)) {
    std::string binary = ShellWord(dir + "/k3s");
    std::string label =
        config.InstallInfo.InstallDir.empty()
            ? "restorecon -Rv " + binary
            : "semanage fcontext -a -t bin_t " + binary + " && restorecon -Rv " + binary;
    if (auto labelled = op.Executep({label, "Labelling k3s for SELinux", true}); !labelled) {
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

Result<std::string> Sha256OfFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail(SystemError("open", path, errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  unsigned char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) EVP_DigestUpdate(ctx, buffer, n);
  bool readError = std::ferror(file) != 0;
  std::fclose(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  if (readError) return Failf("read {}: input/output error", path);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string ChecksumFor(const std::string& listing, const std::string& fileName) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t space = line.find(' ');
    if (space != 64) continue;
    std::string name = line.substr(space + 1);
    if (!name.empty() && (name.front() == ' ' || name.front() == '*')) name.erase(0, 1);
    if (name != fileName) continue;
    std::string digest = line.substr(0, 64);
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (digest.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    return digest;
  }
  return "";
}

Result<void> UpgradeK3sDistributionForCommonLinux(ExecOperator& op) {
  Logger& log = CurrentLogger();
  const std::string& base = Config().Kubernetes.K3sInstallURL;
  std::string dir = targetDir();
  BREV_CHECK(checkTargetDir(dir));

  // The downloads go to a directory of their own that never outlives this
  // call, whichever way it ends.
  PrivateDirectory downloads = BREV_TRY(PrivateDirectory::Make("k3s-upgrade"));
  std::string download = downloads / kK3sExecutable;

  TimeLimitedOperator limited(op, kK3sDownloadLimit);
  auto downloaded = limited.Executep(
      {CurlCommand(ShellWord(base) + "/k3s", download) + " && chmod +x " + ShellWord(download),
       "Downloading latest stable k3s", true});
  if (!downloaded) {
    log.Debugf("error downloading latest Brevinode cluster (k3s): error: {}",
               downloaded.error().message());
    return Fail(
        "error downloading latest Brevinode cluster, please check k3s.log for more details");
  }
  limited.SetLimit(ConfiguredTimeLimit());
  std::string expected = BREV_TRY(verifyDownload(limited, base, downloads));
  BREV_CHECK(install(limited, download, dir, expected));
  return RestartK3sDistributionForCommonLinux(limited);
}

Result<void> UpgradeK3sDistro(ExecOperator& op) {
  auto started = Services::Get<ProgressBar>().InitProgressBar(1);
  if (!started) {
    CurrentLogger().Error("failed to initialize progress bar");
    return Fail(started.error());
  }
  return UpgradeK3sDistributionForCommonLinux(op);
}

}  // namespace brev
