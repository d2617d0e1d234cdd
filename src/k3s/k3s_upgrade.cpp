#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/configuration.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/shell_word.h"
#include "log/logger.h"
#include "term/progress_bar.h"

namespace brev {
namespace {

const char* kDownloadedK3s = "k3s";
const char* kChecksumFile = "sha256sum-amd64.txt";

bool isRhelFamily(const std::string& distribution) {
  return distribution == "rhel" || distribution == "ol" || distribution == "rocky";
}

std::string moveCommand() {
  const auto& config = Config();
  const std::string& installDir = config.InstallInfo.InstallDir;
  std::string command =
      installDir.empty() ? "mv ./k3s /usr/local/bin" : "mv ./k3s " + ShellWord(installDir + "/bin");
  if (isRhelFamily(config.OsInfo.Distribution)) {
    if (installDir.empty()) {
      command += " && restorecon -Rv /usr/local/bin/k3s";
    } else {
      std::string binary = ShellWord(installDir + "/bin/k3s");
      command += " && semanage fcontext -a -t bin_t " + binary + " && restorecon -Rv " + binary;
    }
  }
  return command;
}

Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(SystemError("open", path, errno));
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The k3s about to be moved into place runs as root: it must be the one
// the download site publishes a checksum for.
Result<void> verifyDownload(ExecOperator& op, const std::string& base) {
  auto fetched = op.Executep(
      {"curl -fsSLo " + std::string(kChecksumFile) + " " + ShellWord(base) + "/" + kChecksumFile,
       "Verifying downloaded k3s", true});
  if (!fetched) {
    CurrentLogger().Debugf("error downloading k3s checksums: error: {}", fetched.error().message());
    return Fail(
        "error downloading the checksum of latest Brevinode cluster, please check k3s.log for more "
        "details");
  }
  std::string listing = BREV_TRY(readWholeFile(kChecksumFile));
  std::error_code ignored;
  std::filesystem::remove(kChecksumFile, ignored);
  std::string expected = ChecksumFor(listing, kDownloadedK3s);
  if (expected.empty()) {
    std::filesystem::remove(kDownloadedK3s, ignored);
    return Failf("no checksum for k3s in {}; the installed k3s is unchanged", kChecksumFile);
  }
  std::string actual = BREV_TRY(Sha256OfFile(kDownloadedK3s));
  if (actual != expected) {
    std::filesystem::remove(kDownloadedK3s, ignored);
    return Failf(
        "downloaded k3s does not match its published checksum (expected {}, got {}); the "
        "installed k3s is unchanged",
        expected, actual);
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
  auto downloaded = op.Executep({"curl -Lo k3s " + ShellWord(base) + "/k3s && chmod +x k3s",
                                 "Downloading latest stable k3s", true});
  if (!downloaded) {
    log.Debugf("error downloading latest Brevinode cluster (k3s): error: {}",
               downloaded.error().message());
    return Fail(
        "error downloading latest Brevinode cluster, please check k3s.log for more details");
  }
  BREV_CHECK(verifyDownload(op, base));
  auto moved = op.Executep({moveCommand(), "Upgrading k3s cluster", true});
  if (!moved) {
    log.Debugf("error moving Brevinode cluster (k3s): error: {}", moved.error().message());
    return Fail(
        "error configuring latest Brevinode cluster, please check k3s.log for more details");
  }
  return RestartK3sDistributionForCommonLinux(op);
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
