/*
 * Downloads the k3s executable, checks it against a published SHA-256 listing, and works out which
 * directory k3s belongs in or is found in. The downloads run through an ExecOperator wrapped in
 * TimeLimitedOperator, which puts a time limit around each command. FetchK3s has to run before
 * VerifyK3s on the same PrivateDirectory: the first leaves the executable there, the second adds
 * the listing and compares the two. The directory is deleted along with the object that owns it.
 */
#include "k3s/k3s_download.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "common/strings.h"
#include "config/configuration.h"
#include "host/file_operation.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/shell_word.h"
#include "log/logger.h"

namespace brev {
namespace {

// A download that does not start within this time, or moves less than
// kStallBytes per second for kStallSeconds, is given up (both capped by
// the configured time limit).
constexpr int kConnectSeconds = 30;
constexpr int kStallSeconds = 60;
constexpr int kStallBytes = 1024;
// Exit statuses of timeout(1): the limit passed; the command then ignored
// SIGTERM and was killed.
constexpr int kTimedOut = 124;
// 128 plus 9, the number of SIGKILL.
constexpr int kKilledAfterTimeout = 137;

constexpr const char* kDefaultBinDir = "/usr/local/bin";

// Present: true; does not exist: false; any other failure of the query:
// the error.
Result<bool> isPresent(const std::string& root, const std::string& path) {
  struct stat info {};
  if (::stat((root + path).c_str(), &info) == 0) return true;
  // ENOTDIR means that a parent in the path is a plain file, so the path cannot exist either. stat
  // follows links, so a link to a missing target also counts as absent.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(SystemError("stat", path, errno));
}

// `command` as the shown step `step`, or as a command of its own.
Result<CommandRes> runStep(ExecOperator& op, const std::string& command, const std::string& step) {
  if (step.empty()) return op.Execute(command, OnNonZeroExit::Fail);
  return op.Executep({command, step, true});
}

}  // namespace

Result<CommandRes> TimeLimitedOperator::Execute(const std::string& command,
                                                OnNonZeroExit onNonZero) {
  // The inner operator must not fail on a non-zero status itself: judge needs the status to tell a
  // timeout from an ordinary failure, and applies the caller's choice afterwards.
  auto res = BREV_TRY(inner_.Execute(limited(command), OnNonZeroExit::Ignore));
  return judge(command, command, res, onNonZero);
}

Result<CommandRes> TimeLimitedOperator::Executep(const CommandDes& description) {
  auto res = BREV_TRY(inner_.Executep(
      {limited(description.Command), description.Description, /*RaiseOnError=*/false}));
  // judge gets the command without the timeout wrapper, so messages show what the caller asked
  // for.
  return judge(description.Command,
               description.Description.empty() ? description.Command : description.Description, res,
               description.RaiseOnError ? OnNonZeroExit::Fail : OnNonZeroExit::Ignore);
}

std::string TimeLimitedOperator::limited(const std::string& command) const {
  // timeout starts a program and knows no shell syntax, so the command goes to bash as one quoted
  // word and its pipes and "&&" fall under the limit together. With "-k 10", a command that
  // ignores SIGTERM is killed 10 seconds later.
  return fmt::format("timeout -k 10 {} bash -c {}", limit_.count(), ShellWord(command));
}

Result<CommandRes> TimeLimitedOperator::judge(const std::string& command, const std::string& what,
                                              CommandRes& res, OnNonZeroExit onNonZero) const {
  // Tested before onNonZero is looked at, so a timeout is an error even for callers that ignore
  // the exit status.
  if (res.ExitCode == kTimedOut || res.ExitCode == kKilledAfterTimeout) {
    std::string message =
        fmt::format("{} did not finish within {}s and was stopped", what, limit_.count());
    CurrentLogger().Error(message);
    return Fail(message);
  }
  if (res.ExitCode != 0 && onNonZero == OnNonZeroExit::Fail) {
    CurrentLogger().Debugf("{} ended with status {}: {}", command, res.ExitCode,
                           TrimSpace(res.StdErr));
    return Failf("failed to execute command: {}, see log for detailed error", command);
  }
  return std::move(res);
}

std::chrono::seconds ConfiguredTimeLimit() {
  // timeout(1) reads 0 as no limit at all, so a setting of zero or below is raised to 1.
  return std::chrono::seconds(std::max<int64_t>(1, Config().Setting.TimeoutSeconds));
}

// `url` enters the command as it stands, so the caller must quote it for the shell; `output` is
// quoted here. With a configured limit of 20 both waiting times shrink to 20, with 300 they stay
// at 30 and 60.
std::string CurlCommand(const std::string& url, const std::string& output) {
  auto limit = static_cast<int>(ConfiguredTimeLimit().count());
  // -f: an HTTP error is a failed download, not an error page saved.
  return fmt::format("curl -fsSL --connect-timeout {} --speed-limit {} --speed-time {} -o {} {}",
                     std::min(kConnectSeconds, limit), kStallBytes, std::min(kStallSeconds, limit),
                     ShellWord(output), url);
}

std::string PrivateDirectory::Base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

Result<PrivateDirectory> PrivateDirectory::Make(const char* purpose) {
  // mkdtemp writes the final name over the six X's, so afterwards `pattern` holds the real path.
  std::string pattern = fmt::format("{}/brevctl-{}-XXXXXX", Base(), purpose);
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(SystemError("mkdtemp", pattern, errno));
  return PrivateDirectory(std::move(pattern));
}

PrivateDirectory& PrivateDirectory::operator=(PrivateDirectory&& other) noexcept {
  if (this != &other) {
    // The directory held so far is deleted before the other one is taken over. `other` must end up
    // empty, or its destructor would delete the directory that now belongs to this object.
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

PrivateDirectory::~PrivateDirectory() { Remove(); }

void PrivateDirectory::Remove() {
  // An empty path means that nothing is owned, which makes repeated calls and moved-from objects
  // harmless. Errors of the deletion are dropped, as a destructor cannot return them.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

// Goes by name, type and owner alone and cannot tell whether a directory is still in use, so call
// it before making one for the same purpose.
void RemoveStalePrivateDirectories(const char* purpose) {
  std::string prefix = fmt::format("brevctl-{}-", purpose);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(PrivateDirectory::Base(), ec)) {
    std::string name = entry.path().filename().string();
    // mkdtemp's six characters after the prefix, and a directory (not a
    // link) of this user's: anything else is not ours to remove.
    struct stat info {};
    // The exact length keeps purposes apart when one begins with another: for "k3s" the prefix has
    // 12 characters, so only names of 18 match and "brevctl-k3s-extra-" plus six does not.
    if (name.size() != prefix.size() + 6 || !HasPrefix(name, prefix) ||
        ::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::string K3sBinDir() {
  const std::string& installDir = Config().InstallInfo.InstallDir;
  return installDir.empty() ? kDefaultBinDir : installDir + "/bin";
}

// Looks at the disk below `root`, unlike K3sBinDir, which goes by the configuration alone. The
// configured directory is returned only if it holds k3s and the default one does not; when neither
// has it, the default is the answer. The returned path does not include `root`.
Result<std::string> RunningK3sDir(const std::string& root) {
  const std::string& installDir = Config().InstallInfo.InstallDir;
  if (!installDir.empty() && !BREV_TRY(isPresent(root, std::string(kDefaultBinDir) + "/k3s")) &&
      BREV_TRY(isPresent(root, installDir + "/bin/k3s"))) {
    return installDir + "/bin";
  }
  return std::string(kDefaultBinDir);
}

bool IsRhelFamily(const std::string& distribution) {
  return distribution == "rhel" || distribution == "ol" || distribution == "rocky";
}

std::string SELinuxLabelCommand() {
  std::string binary = ShellWord(K3sBinDir() + "/k3s");
  if (Config().InstallInfo.InstallDir.empty()) return "restorecon -Rv " + binary;
  // restorecon applies the label that the policy records for a path. A directory of the user's
  // choice needs its own rule first, and "&&" stops the relabelling if adding that rule fails.
  return "semanage fcontext -a -t bin_t " + binary + " && restorecon -Rv " + binary;
}

Result<void> FetchK3s(ExecOperator& op, const std::string& base, const PrivateDirectory& dir,
                      const std::string& step) {
  TimeLimitedOperator limited(op, kK3sDownloadLimit);
  // Quoting `base` alone is enough, since the shell joins a quoted word with the text that touches
  // it.
  BREV_TRY(runStep(
      limited, CurlCommand(ShellWord(base) + "/" + kK3sExecutable, dir / kK3sExecutable), step));
  return {};
}

Result<std::string> VerifyK3s(ExecOperator& op, const std::string& base,
                              const PrivateDirectory& dir, const std::string& unchanged,
                              const std::string& step, bool* fetchFailed) {
  std::string listingFile = dir / kK3sChecksumFile;
  TimeLimitedOperator limited(op, ConfiguredTimeLimit());
  auto fetched =
      runStep(limited, CurlCommand(ShellWord(base) + "/" + kK3sChecksumFile, listingFile), step);
  if (!fetched) {
    // Tells the caller that the listing could not be fetched, as opposed to a missing or wrong
    // checksum. It is not set to false elsewhere, so the caller must initialise it.
    if (fetchFailed != nullptr) *fetchFailed = true;
    return Fail(fetched.error());
  }
  std::string listing = BREV_TRY(Services::Get<FileOperation>().ReadFile(listingFile));
  std::string expected = ChecksumFor(listing, kK3sExecutable);
  if (expected.empty()) return Failf("no checksum for k3s in {}; {}", kK3sChecksumFile, unchanged);
  std::string actual = BREV_TRY(Sha256OfFile(dir / kK3sExecutable));
  if (actual != expected) {
    return Failf("downloaded k3s does not match its published checksum (expected {}, got {}); {}",
                 expected, actual, unchanged);
  }
  return expected;
}

Result<std::string> DownloadVerifiedK3s(ExecOperator& op, const std::string& base,
                                        const PrivateDirectory& dir, const std::string& unchanged) {
  BREV_CHECK(FetchK3s(op, base, dir));
  return VerifyK3s(op, base, dir, unchanged);
}

Result<std::string> Sha256OfFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail(SystemError("open", path, errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  unsigned char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) EVP_DigestUpdate(ctx, buffer, n);
  // fread returns 0 both at the end and on an error, and only ferror tells them apart; it has to
  // be asked before fclose. Otherwise the digest of a partly read file would be returned.
  bool readError = std::ferror(file) != 0;
  std::fclose(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  if (readError) return Failf("read {}: input/output error", path);
  std::string hex;
  // Two lower-case digits per byte turn the 32 bytes into 64 characters, the form in which
  // ChecksumFor returns its digest.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string ChecksumFor(const std::string& listing, const std::string& fileName) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    // In a listing with CRLF line ends the name would otherwise keep the "\r" and match nothing.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t space = line.find(' ');
    // A SHA-256 digest is 64 hexadecimal digits, so the first space of a usable line is at index
    // 64.
    if (space != 64) continue;
    std::string name = line.substr(space + 1);
    // sha256sum puts a second character before the name, a space for text mode or "*" for binary
    // mode.
    if (!name.empty() && (name.front() == ' ' || name.front() == '*')) name.erase(0, 1);
    if (name != fileName) continue;
    std::string digest = line.substr(0, 64);
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A line with other characters in the digest is passed over and the search goes on, so the
    // first well-formed entry for the name wins.
    if (digest.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    return digest;
  }
  return "";
}

}  // namespace brev
