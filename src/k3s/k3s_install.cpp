// Installing k3s: the installer's command line, the preparation of the
// registry and bundle modes, and the installation itself up to the handoff
// to the bootstrap application.
#include "k3s/k3s_install.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config_store.h"
#include "config/configuration.h"
#include "host/file_operation.h"
#include "k3s/bootstrap_handoff.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/k3s_service.h"
#include "k3s/shell_word.h"
#include "log/logger.h"

namespace brev {
namespace {

constexpr const char* kInstallCommandKey = "BREVINODE_K3S_INSTALL_CMD";
constexpr const char* kNodeName = "tarnwick-node";
constexpr const char* kDownloadedK3s = "k3s";
constexpr const char* kChecksumFile = "sha256sum-amd64.txt";
constexpr const char* kRegistriesFile = "/etc/rancher/k3s/registries.yaml";

bool isRhelFamily(const std::string& distribution) {
  return distribution == "rhel" || distribution == "ol" || distribution == "rocky";
}

std::string binDir() {
  const std::string& installDir = Config().InstallInfo.InstallDir;
  return installDir.empty() ? "/usr/local/bin" : installDir + "/bin";
}

std::string overrideCommand() {
  if (auto configured = Store().GetString(kInstallCommandKey); configured && !configured->empty()) {
    return *configured;
  }
  const char* env = std::getenv(kInstallCommandKey);
  return env == nullptr ? "" : env;
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

Result<std::string> readWholeFile(const std::string& path) {
  return Services::Get<FileOperation>().ReadFile(path);
}

// Registry mode runs a k3s fetched over the network as root: it is only
// made executable and moved into place once it matches the checksum the
// download site publishes beside it.
Result<void> placeVerifiedK3s(ExecOperator& op, const std::string& base,
                              const std::string& target) {
  auto downloaded = op.Executep(
      {"curl -fOL " + ShellWord(base) + "/k3s", "Configuring Registry for a cluster", true});
  if (!downloaded) {
    removeQuietly(kDownloadedK3s);
    return Fail(downloaded.error());
  }
  auto listed = op.Execute(
      "curl -fsSLo " + std::string(kChecksumFile) + " " + ShellWord(base) + "/" + kChecksumFile,
      OnNonZeroExit::Fail);
  if (!listed) {
    removeQuietly(kDownloadedK3s);
    removeQuietly(kChecksumFile);
    return Fail(listed.error());
  }
  auto listing = readWholeFile(kChecksumFile);
  removeQuietly(kChecksumFile);
  if (!listing) {
    removeQuietly(kDownloadedK3s);
    return Fail(listing.error());
  }
  std::string expected = ChecksumFor(*listing, kDownloadedK3s);
  if (expected.empty()) {
    removeQuietly(kDownloadedK3s);
    return Failf("no checksum for k3s in {}; nothing was installed", kChecksumFile);
  }
  auto actual = Sha256OfFile(kDownloadedK3s);
  if (!actual || *actual != expected) {
    removeQuietly(kDownloadedK3s);
    if (!actual) return Fail(actual.error());
    return Failf(
        "downloaded k3s does not match its published checksum (expected {}, got {}); nothing "
        "was installed",
        expected, *actual);
  }
  auto placed = op.Execute("chmod +x ./k3s && mv ./k3s " + ShellWord(target), OnNonZeroExit::Fail);
  if (!placed) {
    removeQuietly(kDownloadedK3s);
    return Fail(placed.error());
  }
  return {};
}

// The registries file may carry registry credentials: it is written for
// root alone, never through a link planted under its name, and not left
// behind when it cannot be moved into place.
Result<std::string> writeRegistriesFile(const std::string& content) {
  std::string name = fmt::format("temp-{}.yaml", static_cast<long long>(std::time(nullptr)));
  auto file = Services::Get<FileOperation>().OpenFile(
      name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!file) return Fail(file.error());
  bool written = std::fwrite(content.data(), 1, content.size(), file->get()) == content.size();
  bool flushed = std::fflush(file->get()) == 0;
  file->reset();
  if (!written || !flushed) {
    removeQuietly(name);
    return Failf("failed to write content to file: {}", name);
  }
  return name;
}

}  // namespace

std::string DoubleQuotedData(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string getK3sInstallCommand() {
  std::string command = overrideCommand();
  if (!command.empty()) return command;

  const Configuration& config = Config();
  const std::string& installDir = config.InstallInfo.InstallDir;
  const auto& kube = config.Kubernetes;
  bool bundle = config.Brev.UseBundle;
  bool enhanced = bundle || config.Setting.HalvexRegistry;

  // The installer is fetched whole before anything runs it, so a download
  // cut short never executes as a partial script.
  std::string source =
      bundle ? "cat ./install.sh"
             : fmt::format("curl -sfL {}/install.sh -o {} && cat {}", ShellWord(kube.K3sInstallURL),
                           kDownloadedInstaller, kDownloadedInstaller);

  std::string arguments = fmt::format(
      "server --secrets-encryption --disable=traefik,servicelb --disable-cloud-controller "
      "--node-name={} --cluster-cidr={} --service-cidr={}",
      kNodeName, DoubleQuotedData(kube.ClusterCIDR), DoubleQuotedData(kube.ServiceCIDR));
  if (!kube.ResolvConf.empty()) arguments += " --resolv-conf=" + DoubleQuotedData(kube.ResolvConf);
  if (!installDir.empty()) arguments += " --data-dir=" + DoubleQuotedData(installDir) + "/data";

  std::string prefix = source + " | K3S_KUBECONFIG_MODE=600 ";
  if (!installDir.empty()) prefix += "INSTALL_K3S_BIN_DIR=" + ShellWord(installDir + "/bin") + " ";
  prefix += "INSTALL_K3S_EXEC=\"" + arguments + "\" ";

  if (enhanced) {
    return prefix + " INSTALL_K3S_SKIP_DOWNLOAD=true INSTALL_K3S_SKIP_SELINUX_RPM=true sh -s -";
  }
  return prefix + " INSTALL_K3S_VERSION=" + ShellWord(kube.Version) + " sh -s -";
}

Result<void> DefaultK3sService::prepareK3sEnhancedInstall() {
  const Configuration& config = Config();
  const std::string& installDir = config.InstallInfo.InstallDir;
  ExecOperator& op = commands();

  if (config.Brev.UseBundle) {
    BREV_TRY(op.Executep({"chmod +x ./k3s && cp ./k3s " + ShellWord(binDir()),
                          "Configuring Registry for a cluster", true}));
  } else {
    BREV_CHECK(placeVerifiedK3s(op, config.Kubernetes.K3sInstallURL, binDir()));
  }

  if (isRhelFamily(config.OsInfo.Distribution)) {
    std::string command =
        installDir.empty() ? "restorecon -Rv /usr/local/bin/k3s"
                           : fmt::format("semanage fcontext -a -t bin_t {0} && restorecon -Rv {0}",
                                         ShellWord(installDir + "/bin/k3s"));
    BREV_TRY(op.Executep({command, "Restore k3s binary for a cluster", true}));
  }

  if (config.Brev.UseBundle) return {};

  std::string temporary = BREV_TRY(writeRegistriesFile(config.Setting.HalvexRegistryData));
  auto placed = [&]() -> Result<void> {
    if (!installDir.empty()) {
      BREV_TRY(op.Executep({"ln -s " + ShellWord(installDir + "/rancher") + " /etc/rancher",
                            "Creating soft link to /etc/rancher", true}));
      BREV_TRY(op.Executep({fmt::format("mv {} {}", temporary, kRegistriesFile),
                            "Setting up private registry file", true}));
    } else {
      BREV_TRY(op.Executep(
          {fmt::format("mkdir -p /etc/rancher/k3s; mv {} {}", temporary, kRegistriesFile),
           "Setting up private registry file", true}));
    }
    return {};
  }();
  if (!placed) removeQuietly(temporary);
  return placed;
}

Result<std::string> DefaultK3sService::bundleImageReference() {
  Logger& log = CurrentLogger();
  auto imported = ImportLocalImage(kBundleImageArchive, kApplianceRepository);
  if (!imported) {
    log.Errorf("failed to import tarnwick image, error: {} ", imported.error().message());
    return Fail(imported.error());
  }
  auto digest = [&]() -> Result<std::string> {
    auto printed = BREV_TRY(commands().Execute(
        fmt::format("tar xfO {} index.json", kBundleImageArchive), OnNonZeroExit::Fail));
    auto index = nlohmann::json::parse(printed.StdOut, nullptr, false);
    if (index.is_discarded())
      return Failf("index.json of {} is not valid JSON", kBundleImageArchive);
    const auto* manifests = index.is_object() && index.contains("manifests")
                                ? &index["manifests"]
                                : static_cast<const nlohmann::json*>(nullptr);
    if (manifests == nullptr || !manifests->is_array() || manifests->empty()) {
      return Failf("index.json of {} lists no image manifest", kBundleImageArchive);
    }
    const auto& first = (*manifests)[0];
    if (!first.is_object() || !first.contains("digest") || !first["digest"].is_string() ||
        first["digest"].get<std::string>().empty()) {
      return Failf("the first image manifest in index.json of {} has no digest",
                   kBundleImageArchive);
    }
    return first["digest"].get<std::string>();
  }();
  if (!digest) {
    log.Errorf("failed to extract tarnwick image digest, error: {} ", digest.error().message());
    return Fail(digest.error());
  }
  return fmt::format("{}@{}", kApplianceRepository, *digest);
}

Result<void> DefaultK3sService::InstallK3sDistributionForCommonLinux() {
  const Configuration& config = Config();
  Logger& log = CurrentLogger();
  bool bundle = config.Brev.UseBundle;

  if (bundle || config.Setting.HalvexRegistry) BREV_CHECK(prepareK3sEnhancedInstall());

  std::string command = getK3sInstallCommand();
  if (config.Brev.Docker) command += " --docker";
  auto installed = commands().Executep({command, "Installing Brevinode", true});
  if (!bundle) removeQuietly(kDownloadedInstaller);
  if (!installed) {
    log.Debugf("error installing Brevinode cluster (k3s): error: {}", installed.error().message());
    return Fail("error installing Brevinode cluster, please check install.log for more details");
  }

  auto present = IsK3sInstalled();
  if (!present) {
    log.Errorf("failed to check whether Brevinode cluster is installed, error: {}",
               present.error().message());
    return Fail(present.error());
  }
  if (!*present) {
    log.Error("failed to install Brevinode cluster properly");
    return Fail("failed to install Brevinode cluster properly");
  }
  auto ready = IsK3sReady();
  if (!ready || !*ready) {
    Error err = ready ? Error("timed out on waiting for deployments to be ready") : ready.error();
    log.Errorf("failed to check whether Brevinode cluster is ready, error: {}", err.message());
    return Fail(err);
  }

  std::string imageRef;
  if (bundle) imageRef = BREV_TRY(bundleImageReference());
  return BootstrapHandoff()(kK3sKubeconfig, config.Setting.BootstrapObjects, imageRef);
}

Result<void> DefaultK3sService::ImportLocalImage(const std::string& archive,
                                                 const std::string& repositoryName) {
  std::string command =
      fmt::format("{} ctr images import {} --base-name {} --digests", ShellWord(binDir() + "/k3s"),
                  ShellWord(archive), ShellWord(repositoryName));
  auto imported = commands().Executep({command, "Importing Brevinode image to k3s", true});
  if (!imported) {
    CurrentLogger().Debugf("error importing Brevinode image: error: {}",
                           imported.error().message());
    return Fail("error importing Brevinode image, please check install.log for more details");
  }
  return {};
}

Result<void> DefaultK3sService::UninstallK3sDistributionForCommonLinux() {
  const Configuration& config = Config();
  const std::string& installDir = config.InstallInfo.InstallDir;
  std::string uninstaller = "/usr/local/bin/k3s-uninstall.sh";
  if (!installDir.empty() && !BREV_TRY(isPresent(uninstaller))) {
    uninstaller = installDir + "/bin/k3s-uninstall.sh";
  }
  BREV_TRY(commands().Executep({ShellWord(uninstaller), "Uninstalling Brevinode", true}));
  if (isRhelFamily(config.OsInfo.Distribution) && !installDir.empty()) {
    BREV_TRY(
        commands().Executep({"semanage fcontext -d -t bin_t " + ShellWord(installDir + "/bin/k3s"),
                             "Cleaning k3s file context", true}));
  }
  return {};
}

BootstrapHandoffFunction& BootstrapHandoff() {
  static BootstrapHandoffFunction handoff = [](const std::string&, const std::string&,
                                               const std::string&) -> Result<void> {
    return Fail(
        "k3s is installed, but no bootstrap application is wired into this build to hand the "
        "cluster to");
  };
  return handoff;
}

}  // namespace brev
