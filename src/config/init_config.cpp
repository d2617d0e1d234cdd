#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/regular_file.h"
#include "common/strings.h"
#include "config/appliance_names.h"
#include "config/config_service.h"
#include "config/config_store.h"
#include "config/config_utils_service.h"
#include "config/install_record.h"

namespace brev {
namespace {

constexpr const char* kDefaultKubeConfig = "/etc/rancher/k3s/k3s.yaml";
constexpr const char* kDefaultK3sVersion = "v1.30.5+k3s1";
// A registries file is a few mirror entries; anything this large is a
// mistake (or a device) rather than a file for k3s.
constexpr std::size_t kMaxRegistriesFileBytes = 1 << 20;

// Commands whose --install-dir names the parent of the installation.
bool usesInstallDirectory(const std::string& commandName) {
  for (const char* name :
       {"preflight", "install", "uninstall", "recover", "update", "support-bundle", "k3s"}) {
    if (commandName == name) return true;
  }
  return false;
}

std::string commandAction(const std::string& commandName) {
  if (commandName == "install") return "installation";
  if (commandName == "uninstall") return "uninstallation";
  if (commandName == "recover") return "recovery";
  return "";
}

// The built-in defaults of every field, except those that survive a reload.
void applyDefaults(Configuration& config, const std::string& commandName,
                   const std::string& workingDirectory, const std::string& primaryAddress) {
  auto clientSet = config.Setting.ClientSet;
  auto image = config.Setting.Image;
  auto reset = config.Setting.Reset;
  config = Configuration{};
  config.Setting.ClientSet = std::move(clientSet);
  config.Setting.Image = std::move(image);
  config.Setting.Reset = reset;

  config.Setting.KubeConfig = kDefaultKubeConfig;
  config.Setting.TimeoutSeconds = 300;
  config.Setting.NetworkInstallWaitSeconds = 20;
  config.Setting.HalvexRegistry = true;
  config.Setting.BootstrapSteps = 100;
  config.Setting.UseServiceAccount = true;
  config.Log.Level = "DEBUG";
  config.Log.Name = commandName + ".log";
  config.Log.Directory = PathJoin(workingDirectory, "logs");
  config.Log.Count = 5;
  config.Kubernetes.Namespace = appliance::kNamespace;
  config.Kubernetes.K3sInstallURL = BREVCTL_DOWNLOAD_URL;
  config.Brev.BrevLocation = primaryAddress;
  config.Brev.HalvexRegistryURL = BREVCTL_REGISTRY_HOST;
  config.InstallInfo.LogDir = PathJoin(workingDirectory, "logs");
  config.InstallInfo.InstallDir = "";
  config.InstallInfo.Version = 2;
}

// "'/data/' " → "/data/brevinode": quotes, blanks and trailing slashes go
// (the directory's paths are written into host command lines and files, and
// a doubled slash there is noise at best); the rest of the path is not
// cleaned (the installation record does that).
void normaliseInstallDirectory(Configuration& config) {
  std::string dir = TrimSpace(Trim(config.InstallInfo.InstallDir, "\"'"));
  config.InstallInfo.InstallDir = dir;
  if (dir.empty()) return;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  config.InstallInfo.InstallDir = dir + "/brevinode";
  config.InstallInfo.LogDir = PathJoin(config.InstallInfo.InstallDir, "logs");
}

Result<void> loadRegistriesData(Configuration& config) {
  auto& setting = config.Setting;
  if (!setting.HalvexRegistryFile.empty()) {
    setting.HalvexRegistryData =
        BREV_TRY(ReadRegularFile(setting.HalvexRegistryFile, kMaxRegistriesFileBytes));
    return {};
  }
  if (setting.HalvexRegistry) {
    if (!config.Brev.PrivateRegistryURL.empty())
      config.Brev.HalvexRegistryURL = config.Brev.PrivateRegistryURL;
    setting.HalvexRegistryData = RenderRegistriesTemplate(config.Brev.HalvexRegistryURL);
  }
  return {};
}

Result<void> promptForSecrets(Configuration& config, const std::string& commandName) {
  if (commandName == "install" && !config.HSM.PartitionLabel.empty() && config.HSM.Pin.empty()) {
    auto pin = Services::Get<SecretPrompter>().PromptPassword(
        fmt::format("Enter PIN for partition with label {}: ", Quote(config.HSM.PartitionLabel)));
    if (!pin) return Fail(pin.error());
    config.HSM.Pin = pin->view();  // the prompt's buffer is zeroed as it goes
  }
  if ((commandName == "recover" || commandName == "install") && config.Brev.Passphrase.empty() &&
      !config.Brev.DEK.empty()) {
    auto passphrase =
        Services::Get<SecretPrompter>().PromptPassword("Enter passphrase to decrypt DEK: ");
    if (!passphrase) {
      // Typically standard input has ended ("EOF"): say what was wanted.
      return Failf(
          "a passphrase is needed to decrypt the DEK file {}: give it with --passphrase or type "
          "it when asked ({})",
          config.Brev.DEK, passphrase.error().message());
    }
    config.Brev.Passphrase = passphrase->view();
  }
  return {};
}

}  // namespace

Result<void> setUpConfigStore(const std::string& workingDirectory, Configuration& config) {
  ConfigStore& store = Store();
  store.AutomaticEnv();
  store.SetDefault("setting.supportBundleDirectory", workingDirectory);
  if (auto read = store.ReadInConfig(workingDirectory); !read) {
    // A file someone else could have planted must not be quietly skipped
    // either: the operator has to see and fix it.
    if (read.error().Is(kUnsafeConfigFile)) return read;
    std::cout << fmt::format("failed to load config, error: {}, using default values instead.\n",
                             read.error().message())
              << std::flush;
  }
  if (auto decoded = store.Unmarshal(config); !decoded) {
    std::cout << fmt::format("failed to decode into config, error: {}\n", decoded.error().message())
              << std::flush;
    return decoded;
  }
  return {};
}

Result<void> DefaultConfigService::InitConfig(const std::string& commandName) {
  Configuration& config = Config();
  auto& utils = Services::Get<ConfigUtilsService>();

  // 1-4: host facts, base directory, working directory, primary address.
  OsInformation os = BREV_TRY(utils.GetOsInformation());
  std::string baseDirectory = BREV_TRY(utils.SetupSystemEnvironment(os.Distribution));
  std::error_code ec;
  std::string workingDirectory = std::filesystem::current_path(ec).string();
  if (ec) return Failf("failed to determine the working directory: {}", ec.message());
  std::string primaryAddress = getPrimaryNetAddr();

  // 5-7: defaults, the diagnostic image, then the store's layers on top.
  applyDefaults(config, commandName, workingDirectory, primaryAddress);
  if (config.Setting.Image.empty()) {
    config.Setting.Image = fmt::format("{}/public/halvex-brevinode/{}:latest",
                                       BREVCTL_REGISTRY_HOST, "brev-diagnostic-tools");
  }
  BREV_CHECK(setUpConfigStore(workingDirectory, config));

  // 8-12: derived values.
  if (config.Brev.CloudAPIBaseURL.empty()) {
    config.Brev.CloudAPIBaseURL =
        config.Brev.Region.String() == "eu" ? BREVCTL_CLOUD_API_EU : BREVCTL_CLOUD_API_US;
  }
  if (usesInstallDirectory(commandName)) normaliseInstallDirectory(config);
  if (config.Brev.UseBundle) {
    config.Setting.HalvexRegistry = false;
    config.Setting.HalvexRegistryData.clear();
    config.Setting.HalvexRegistryFile.clear();
  }
  config.Kubernetes.ClusterCIDR = BREV_TRY(getK3sCIDRFor("BREVINODE_CLUSTER_CIDR", "10.42.0.0/16"));
  config.Kubernetes.ServiceCIDR = BREV_TRY(getK3sCIDRFor("BREVINODE_SERVICE_CIDR", "10.43.0.0/16"));
  if (config.Kubernetes.Version.empty() && config.Kubernetes.Distribution == "k3s") {
    config.Kubernetes.Version = kDefaultK3sVersion;
  }

  // 13: an install needs its pairing code, unless it resumes an unfinished
  // installation with the cloud's kept answer.
  if (commandName == "install" && !config.Setting.Development && config.Brev.PairingCode.empty() &&
      !UnfinishedInstallationKept()) {
    return Fail("please input pairing code");
  }

  // 14-17: the rest of the record, the registries file, missing secrets.
  config.Setting.CommandAction = commandAction(commandName);
  config.Setting.SetupDirectory = workingDirectory;
  config.Setting.BaseDirectory = baseDirectory;
  config.Log.Path = PathJoin(config.Log.Directory, config.Log.Name);
  config.OsInfo = os;
  config.Brev.ProxyValues =
      getProxyValues(config.Kubernetes.ClusterCIDR, config.Kubernetes.ServiceCIDR);
  BREV_CHECK(loadRegistriesData(config));
  return promptForSecrets(config, commandName);
}

}  // namespace brev
