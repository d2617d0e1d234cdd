// Installing k3s: the installer's command line, the preparation of the
// registry and bundle modes, and the installation itself up to the handoff
// to the bootstrap application.
#include "k3s/k3s_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config_store.h"
#include "config/configuration.h"
#include "host/file_operation.h"
#include "k3s/k3s_download.h"
#include "k3s/k3s_maintenance.h"
#include "k3s/k3s_service.h"
#include "k3s/shell_word.h"
#include "log/logger.h"

namespace brev {
namespace {

// One name serves twice: as the configuration store's key and as the environment variable's name.
constexpr const char* kInstallCommandKey = "BREVINODE_K3S_INSTALL_CMD";
constexpr const char* kNodeName = "tarnwick-node";
constexpr const char* kInstallerName = "install.sh";
// Shared by the clean-up of stale directories and the making of a new one, so that a later run
// finds what an earlier one left.
constexpr const char* kDownloadsPurpose = "k3s-install";
constexpr const char* kBundleInstaller = "./install.sh";
constexpr const char* kBundleK3s = "./k3s";
constexpr const char* kRegistriesFile = "/etc/rancher/k3s/registries.yaml";

// The store wins over the environment. An empty stored value counts as unset and falls through to
// the environment, and an empty result means there is no override.
std::string overrideCommand() {
  if (auto configured = Store().GetString(kInstallCommandKey); configured && !configured->empty()) {
    return *configured;
  }
  const char* env = std::getenv(kInstallCommandKey);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return env == nullptr ? "" : env;
}

// The error_code overload reports instead of throwing; callers are already returning a failure of
// their own, which this must not replace.
void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A bundle file must be a readable regular file in the working directory.
Result<void> checkBundleFile(const std::string& path) {
  // stat follows links, so a link to a regular file passes.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Failf("bundle file {} is missing: {}; nothing was installed", path,
                 std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return Failf("bundle file {} is not a regular file; nothing was installed", path);
  }
  if (::access(path.c_str(), R_OK) != 0) {
    return Failf("bundle file {} cannot be read: {}; nothing was installed", path,
                 std::strerror(errno));
  }
  return {};
}

// The registries file may carry registry credentials: it is written for
// root alone, never through a link planted under its name, and not left
// behind when it cannot be moved into place.
Result<std::string> writeRegistriesFile(const PrivateDirectory& dir, const std::string& content) {
  // The name changes once a second, as in temp-1700000000.yaml; a second call within the same
  // second fails on O_EXCL instead of overwriting the first file.
  std::string name = dir / fmt::format("temp-{}.yaml", static_cast<long long>(std::time(nullptr)));
  // The mode applies from the moment of creation, so there is no interval in which other users
  // could open the file.
  auto file = Services::Get<FileOperation>().OpenFile(
      name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!file) return Fail(file.error());
  // With an element size of 1 the return value counts bytes, so a short write shows as a smaller
  // number. Empty content compares 0 with 0 and passes.
  bool written = std::fwrite(content.data(), 1, content.size(), file->get()) == content.size();
  // fwrite may only have filled the stdio buffer; flushing here brings out an error such as a full
  // disk while it can still be reported.
  bool flushed = std::fflush(file->get()) == 0;
  file->reset();
  if (!written || !flushed) {
    removeQuietly(name);
    return Failf("failed to write content to file: {}", name);
  }
  return name;
}

}  // namespace

// Adds no surrounding quotes; the caller supplies them. For example, a$b"c becomes a\$b\"c, which
// the shell reads back as the original inside double quotes.
std::string DoubleQuotedData(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string getK3sInstallCommand(const std::string& installer) {
  // An override ends the work here: neither `installer` nor the configured server arguments enter
  // the command.
  std::string command = overrideCommand();
  if (!command.empty()) return command;

  const Configuration& config = Config();
  const std::string& installDir = config.InstallInfo.InstallDir;
  const auto& kube = config.Kubernetes;
  // In both of these modes prepareK3sEnhancedInstall has already put k3s in place, so the
  // installer must not download its own.
  bool enhanced = config.Brev.UseBundle || config.Setting.HalvexRegistry;

  // The installer was fetched whole before (or checked to be there), so a
  // download cut short never executes as a partial script.
  std::string source = "cat " + ShellWord(installer);

  // The arguments end up between the double quotes of INSTALL_K3S_EXEC, so the values are escaped
  // for that place; ShellWord is for values that stand as words of their own.
  std::string arguments = fmt::format(
      "server --secrets-encryption --disable=traefik,servicelb --disable-cloud-controller "
      "--node-name={} --cluster-cidr={} --service-cidr={}",
      kNodeName, DoubleQuotedData(kube.ClusterCIDR), DoubleQuotedData(kube.ServiceCIDR));
  if (!kube.ResolvConf.empty()) arguments += " --resolv-conf=" + DoubleQuotedData(kube.ResolvConf);
  // With an installation directory of /opt/brevinode this yields --data-dir=/opt/brevinode/data.
  if (!installDir.empty()) arguments += " --data-dir=" + DoubleQuotedData(installDir) + "/data";

  // The variables stand after the pipe because an assignment prefix applies only to its own
  // command: they must reach the sh that runs the script, not cat.
  std::string prefix = source + " | K3S_KUBECONFIG_MODE=600 ";
  if (!installDir.empty()) prefix += "INSTALL_K3S_BIN_DIR=" + ShellWord(installDir + "/bin") + " ";
  prefix += "INSTALL_K3S_EXEC=\"" + arguments + "\" ";

  if (enhanced) {
    // The line has to end with the script's arguments, since the caller may append " --docker" to
    // it.
    return prefix + " INSTALL_K3S_SKIP_DOWNLOAD=true INSTALL_K3S_SKIP_SELINUX_RPM=true sh -s -";
  }
  return prefix + " INSTALL_K3S_VERSION=" + ShellWord(kube.Version) + " sh -s -";
}

// Bundle mode only checks and hashes local files and returns early. Otherwise the files go into a
// private directory that moves out with the artifacts, so the downloaded files exist only as long
// as the returned object keeps that directory.
Result<K3sArtifacts> DefaultK3sService::PrepareK3sArtifacts() {
  const Configuration& config = Config();
  K3sArtifacts artifacts;
  if (config.Brev.UseBundle) {
    for (const char* file : {kBundleInstaller, kBundleK3s, kBundleImageArchive}) {
      BREV_CHECK(checkBundleFile(file));
    }
    artifacts.installer = kBundleInstaller;
    artifacts.k3s = kBundleK3s;
    // Computed from the bundle's own k3s; prepareK3sEnhancedInstall later compares the placed copy
    // with this value.
    artifacts.k3sDigest = BREV_TRY(Sha256OfFile(kBundleK3s));
    artifacts.imageArchive = kBundleImageArchive;
    artifacts.imageRef = BREV_TRY(bundleImageReference(kBundleImageArchive));
    return artifacts;
  }

  // An install killed before it could clean up left its downloads; the
  // single-instance lock this run holds says no other run uses them.
  RemoveStalePrivateDirectories(kDownloadsPurpose);
  // Made after the clean-up, which goes by the same purpose.
  artifacts.downloads = BREV_TRY(PrivateDirectory::Make(kDownloadsPurpose));
  const std::string& base = config.Kubernetes.K3sInstallURL;
  artifacts.installer = artifacts.downloads / kInstallerName;
  // An override never reads the installer script, so nothing is fetched for it, although the path
  // above is still filled in.
  if (overrideCommand().empty()) {
    // The wrapper limits just the installer's download; DownloadVerifiedK3s below gets the plain
    // operator because it applies limits of its own.
    TimeLimitedOperator limited(commands(), ConfiguredTimeLimit());
    auto fetched =
        limited.Execute(CurlCommand(ShellWord(base) + "/" + kInstallerName, artifacts.installer),
                        OnNonZeroExit::Fail);
    if (!fetched) {
      CurrentLogger().Debugf("error downloading the k3s installer: error: {}",
                             fetched.error().message());
      return Fail(
          "error downloading the Brevinode cluster installer, nothing was installed, please check "
          "install.log for more details");
    }
  }
  if (config.Setting.HalvexRegistry) {
    auto verified =
        DownloadVerifiedK3s(commands(), base, artifacts.downloads, "nothing was installed");
    if (!verified) {
      CurrentLogger().Debugf("error downloading k3s: error: {}", verified.error().message());
      return Fail(verified.error());
    }
    artifacts.k3s = artifacts.downloads / kK3sExecutable;
    artifacts.k3sDigest = std::move(*verified);
  }
  return artifacts;
}

// Must run before the installer, with `k3s` and `k3sDigest` filled in. In registry mode the
// artifacts' private directory must also still exist, as the registries file is first written
// there.
Result<void> DefaultK3sService::prepareK3sEnhancedInstall(const K3sArtifacts& artifacts) {
  const Configuration& config = Config();
  const std::string& installDir = config.InstallInfo.InstallDir;
  ExecOperator& op = commands();

  // The verified k3s is copied in beside the one it replaces and renamed
  // over it (a running k3s cannot be written to, but can be replaced), then
  // hashed again in place: what the service will run must be what was
  // checked.
  std::string placed = K3sBinDir() + "/k3s";
  // Staged in the target's own directory, so that mv is a rename within one file system and no
  // half-copied k3s ever appears under the final name.
  std::string staged = K3sBinDir() + "/.k3s.new";
  // The && chain stops at the first failure, so an incomplete copy is never moved over the
  // installed k3s.
  BREV_TRY(op.Executep({fmt::format("chmod +x {0} && cp {0} {1} && mv -f {1} {2}",
                                    ShellWord(artifacts.k3s), ShellWord(staged), ShellWord(placed)),
                        "Configuring Registry for a cluster", true}));
  // Only this look-up carries root_; the commands use the bare path, which is the same file when
  // root_ is empty.
  std::string inPlace = BREV_TRY(Sha256OfFile(root_ + placed));
  if (inPlace != artifacts.k3sDigest) {
    return Failf("{} does not match the verified k3s after the copy (expected {}, got {})", placed,
                 artifacts.k3sDigest, inPlace);
  }

  // Labelled after the rename, when the file has its final path.
  if (IsRhelFamily(config.OsInfo.Distribution)) {
    BREV_TRY(op.Executep({SELinuxLabelCommand(), "Restore k3s binary for a cluster", true}));
  }

  // Bundle mode has no registries file to write, and its artifacts hold no download directory.
  if (config.Brev.UseBundle) return {};

  std::string temporary =
      BREV_TRY(writeRegistriesFile(artifacts.downloads, config.Setting.HalvexRegistryData));
  // BREV_TRY returns from the enclosing function. Inside this lambda it leaves only the lambda, so
  // a failed command still reaches the removal of the temporary file below.
  auto moved = [&]() -> Result<void> {
    if (!installDir.empty()) {
      BREV_TRY(op.Executep({"ln -s " + ShellWord(installDir + "/rancher") + " /etc/rancher",
                            "Creating soft link to /etc/rancher", true}));
      BREV_TRY(op.Executep({fmt::format("mv {} {}", ShellWord(temporary), kRegistriesFile),
                            "Setting up private registry file", true}));
    } else {
      BREV_TRY(op.Executep({fmt::format("mkdir -p /etc/rancher/k3s; mv {} {}", ShellWord(temporary),
                                        kRegistriesFile),
                            "Setting up private registry file", true}));
    }
    return {};
  }();
  if (!moved) removeQuietly(temporary);
  return moved;
}

Result<std::string> DefaultK3sService::bundleImageReference(const std::string& archive) {
  // The lambda gathers every way of failing into one result, so the error is logged in a single
  // place.
  auto digest = [&]() -> Result<std::string> {
    // The O flag makes tar write the member to standard output, so nothing is unpacked onto the
    // disk.
    auto printed = BREV_TRY(commands().Execute(
        fmt::format("tar xfO {} index.json", ShellWord(archive)), OnNonZeroExit::Fail));
    // With exceptions turned off, invalid input gives a discarded value instead of a throw.
    auto index = nlohmann::json::parse(printed.StdOut, nullptr, false);
    if (index.is_discarded()) return Failf("index.json of {} is not valid JSON", archive);
    // Null stands for both a non-object and a missing key. The key is tested first because
    // operator[] on a non-const object would insert it.
    const auto* manifests = index.is_object() && index.contains("manifests")
                                ? &index["manifests"]
                                : static_cast<const nlohmann::json*>(nullptr);
    if (manifests == nullptr || !manifests->is_array() || manifests->empty()) {
      return Failf("index.json of {} lists no image manifest", archive);
    }
    const auto& first = (*manifests)[0];
    // The type is tested before get, which throws on anything but a string.
    if (!first.is_object() || !first.contains("digest") || !first["digest"].is_string() ||
        first["digest"].get<std::string>().empty()) {
      return Failf("the first image manifest in index.json of {} has no digest", archive);
    }
    return first["digest"].get<std::string>();
  }();
  if (!digest) {
    CurrentLogger().Errorf("failed to extract tarnwick image digest, error: {} ",
                           digest.error().message());
    return Fail(digest.error());
  }
  // A digest of sha256:ab12 gives the repository followed by @sha256:ab12.
  return fmt::format("{}@{}", kApplianceRepository, *digest);
}

Result<InstalledCluster> DefaultK3sService::InstallK3sDistributionForCommonLinux(
    const K3sArtifacts& artifacts) {
  const Configuration& config = Config();
  Logger& log = CurrentLogger();
  bool bundle = config.Brev.UseBundle;

  // Has to come first, as the installer command for these modes skips the download and relies on
  // the k3s already placed.
  if (bundle || config.Setting.HalvexRegistry) BREV_CHECK(prepareK3sEnhancedInstall(artifacts));

  std::string command = getK3sInstallCommand(artifacts.installer);
  // Appended to an override command as well.
  if (config.Brev.Docker) command += " --docker";
  auto installed = commands().Executep({command, "Installing Brevinode", true});
  if (!installed) {
    log.Debugf("error installing Brevinode cluster (k3s): error: {}", installed.error().message());
    return Fail("error installing Brevinode cluster, please check install.log for more details");
  }

  // The installer's success alone is not taken as proof; the executables must be found too.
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
    // `ready` holds either an error or false; the latter has no message, so one is supplied.
    Error err = ready ? Error("timed out on waiting for deployments to be ready") : ready.error();
    log.Errorf("failed to check whether Brevinode cluster is ready, error: {}", err.message());
    return Fail(err);
  }

  // The image reference stays empty outside bundle mode.
  InstalledCluster cluster{kK3sKubeconfig, ""};
  if (bundle) {
    // The import talks to k3s's running containerd, so it waits until the cluster is ready.
    auto imported = ImportLocalImage(artifacts.imageArchive, kApplianceRepository);
    if (!imported) {
      log.Errorf("failed to import tarnwick image, error: {} ", imported.error().message());
      return Fail(imported.error());
    }
    cluster.imageRef = artifacts.imageRef;
  }
  return cluster;
}

Result<void> DefaultK3sService::ImportLocalImage(const std::string& archive,
                                                 const std::string& repositoryName) {
  // k3s is called by its full path, so an installation directory outside PATH works. The base name
  // together with --digests names the image repository@digest, the form bundleImageReference
  // builds.
  std::string command =
      fmt::format("{} ctr images import {} --base-name {} --digests",
                  ShellWord(K3sBinDir() + "/k3s"), ShellWord(archive), ShellWord(repositoryName));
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
  // The script in /usr/local/bin is preferred when present; only if it is absent is D/bin used.
  // Without an installation directory no look-up is made, and a failed look-up ends the uninstall
  // before any command runs.
  if (!installDir.empty() && !BREV_TRY(isPresent(uninstaller))) {
    uninstaller = installDir + "/bin/k3s-uninstall.sh";
  }
  BREV_TRY(commands().Executep({ShellWord(uninstaller), "Uninstalling Brevinode", true}));
  // Only an installation directory had a file context added by SELinuxLabelCommand, so only then
  // is there one to delete.
  if (IsRhelFamily(config.OsInfo.Distribution) && !installDir.empty()) {
    BREV_TRY(
        commands().Executep({"semanage fcontext -d -t bin_t " + ShellWord(installDir + "/bin/k3s"),
                             "Cleaning k3s file context", true}));
  }
  return {};
}

}  // namespace brev
