#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "host/exec_operator.h"

// Fetching k3s's files from the download site, shared by the installation
// and the upgrade: every command is limited in time, every file lands in a
// private directory (never the operator's working directory), and k3s is
// only used once it matches the checksum published beside it.
namespace brev {

// The published checksum list and the executable's name in it.
inline constexpr const char* kK3sChecksumFile = "sha256sum-amd64.txt";
inline constexpr const char* kK3sExecutable = "k3s";

// A whole download may take this long.
inline constexpr std::chrono::seconds kK3sDownloadLimit{30 * 60};

// Runs every command under timeout(1), so that no host command (a download,
// a hung systemctl) can hold the caller for ever. Exceeding the limit is an
// error that says so; the other outcomes are those of the wrapped operator.
class TimeLimitedOperator : public ExecOperator {
 public:
  TimeLimitedOperator(ExecOperator& inner, std::chrono::seconds limit)
      : inner_(inner), limit_(limit) {}

  void SetLimit(std::chrono::seconds limit) { limit_ = limit; }

  Result<CommandRes> Execute(const std::string& command, OnNonZeroExit onNonZero) override;
  Result<CommandRes> Executep(const CommandDes& description) override;
  void Sleep(std::chrono::milliseconds duration, const std::string& message) override {
    inner_.Sleep(duration, message);
  }

 private:
  std::string limited(const std::string& command) const;
  Result<CommandRes> judge(const std::string& command, const std::string& what, CommandRes& res,
                           OnNonZeroExit onNonZero) const;

  ExecOperator& inner_;
  std::chrono::seconds limit_;
};

// Setting.TimeoutSeconds, at least one second.
std::chrono::seconds ConfiguredTimeLimit();

// The curl command line that fetches `url` (already a shell word) into
// `output`: an HTTP error fails, and a download that does not start, or
// stalls, is given up within the configured time limit.
std::string CurlCommand(const std::string& url, const std::string& output);

// A directory of this process's own under TMPDIR (or /tmp), mode 0700,
// removed with everything in it when the object goes.
class PrivateDirectory {
 public:
  PrivateDirectory() = default;
  static Result<PrivateDirectory> Make(const char* purpose);
  // The directory new private directories are made in: TMPDIR, or /tmp.
  static std::string Base();
  ~PrivateDirectory();
  PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Removes the directory now (also done by the destructor).
  void Remove();

 private:
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes what runs killed before they could clean up left of their
// private directories for `purpose`. Only for a caller that holds the
// single-instance lock, so that no other run's directory is still in use.
void RemoveStalePrivateDirectories(const char* purpose);

// Where k3s is installed to: D/bin with an installation directory D
// (InstallInfo.InstallDir), else /usr/local/bin.
std::string K3sBinDir();

// The directory of the k3s that runs: D/bin only when /usr/local/bin/k3s
// is absent and D/bin/k3s present, else /usr/local/bin. Both are looked up
// under `root` (empty for the host itself); a failed look-up other than
// "does not exist" is an error.
Result<std::string> RunningK3sDir(const std::string& root = "");

// Whether `distribution` (OsInfo.Distribution) is of the RHEL family, whose
// k3s executable needs its SELinux label.
bool IsRhelFamily(const std::string& distribution);

// The command that gives K3sBinDir()/k3s its SELinux label: restorecon
// alone for /usr/local/bin, whose context the policy already knows, a file
// context first for D/bin.
std::string SELinuxLabelCommand();

// Fetches k3s from `base` into `dir` under the download limit, as a shown
// step `step` (a command of its own when empty).
Result<void> FetchK3s(ExecOperator& op, const std::string& base, const PrivateDirectory& dir,
                      const std::string& step = "");

// Fetches the checksum list beside k3s under the configured time limit (as
// a shown step `step`, or a command of its own when empty) and checks the
// fetched k3s against it. Returns the verified digest. `unchanged` ends the
// failure messages ("nothing was installed", "the installed k3s is
// unchanged"). The error of a failed fetch is the command's own, with
// `fetchFailed` set.
Result<std::string> VerifyK3s(ExecOperator& op, const std::string& base,
                              const PrivateDirectory& dir, const std::string& unchanged,
                              const std::string& step = "", bool* fetchFailed = nullptr);

// FetchK3s, then VerifyK3s.
Result<std::string> DownloadVerifiedK3s(ExecOperator& op, const std::string& base,
                                        const PrivateDirectory& dir, const std::string& unchanged);

// SHA-256 of the file at `path` as lower-case hex.
Result<std::string> Sha256OfFile(const std::string& path);

// The hex digest listed for `fileName` in a sha256sum-style listing
// ("<hex>  name" or "<hex> *name" per line); empty when not listed.
std::string ChecksumFor(const std::string& listing, const std::string& fileName);

}  // namespace brev
