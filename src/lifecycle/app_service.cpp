#include "lifecycle/app_service.h"

#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/single_instance.h"
#include "cli/version.h"
#include "common/secure_memory.h"
#include "config/config_service.h"
#include "config/configuration.h"
#include "config/install_record.h"
#include "host/command_runner.h"
#include "k3s/bootstrap_handoff.h"
#include "k3s/os_worker.h"
#include "lifecycle/platform_env.h"
#include "log/logger.h"
#include "preflight/checks.h"
#include "term/config_utils.h"
#include "term/cursor.h"
#include "term/progress_bar.h"
#include "term/spinner.h"

namespace brev {
namespace {

using Json = nlohmann::json;

constexpr const char* kAborted = "Brevinode installation aborted";

bool installsAppliance(const std::string& commandName) {
  return commandName == "install" || commandName == "recover";
}

// The operator decides whether a host that is not quite right may still
// get the appliance; the force-proceed and silent flags have decided for
// them already.
Result<void> askToContinue(bool silent) {
  const std::string question =
      "\nIf you continue with the setup, Brevinode may not function correctly\n"
      "Do you wish to continue with the setup? (y/yes to continue)";
  CurrentLogger().Debug(question);
  std::cout << question << "\n" << std::flush;
  Configuration& config = Config();
  if (config.Setting.ForceProceed || silent) {
    CurrentLogger().Debug("user has accepted risk and like to proceed with install using flag");
    std::cout << "y\n" << std::flush;
    return {};
  }
  auto answer = GetResponse();
  if (!answer) {
    Error failed = Error::Wrap("failed to get response, error: {}", answer.error());
    CurrentLogger().Debug(failed.message());
    return Fail(failed);
  }
  if (!*answer) return Fail(kAborted);
  // Accepting the risk also lets the install go on over an existing k3s.
  config.Setting.ForceProceed = true;
  return {};
}

void releaseLock() { (void)Services::Get<SingleInstance>().TryUnlock(); }

}  // namespace

Result<void> DefaultAppService::InitApp(const std::string& commandName, PreflightService* probes) {
  BREV_CHECK(initSingleLock());
  auto initialised = initApp(commandName, probes);
  if (!initialised) releaseLock();
  return initialised;
}

Result<void> DefaultAppService::initApp(const std::string& commandName, PreflightService* probes) {
  Configuration& config = Config();
  if (auto loaded = Services::Get<ConfigService>().InitConfig(commandName); !loaded) {
    std::cout << fmt::format("Failed to initialize config, error: {}\n", loaded.error().message())
              << std::flush;
    return loaded;
  }
  PrintHalvexBrevctlBanner();
  if (config.OsInfo.Distribution == "darwin" && config.Kubernetes.Distribution == "k3s" &&
      !config.Setting.Development) {
    return Fail("Brevinode Cluster installation is currently not supported on macOS");
  }
  // A cluster named in the configuration skips the installation; outside
  // development mode the code would be spent on an appliance that is never
  // installed. Refused before the host is touched.
  if (installsAppliance(commandName) && !config.Setting.Development &&
      !config.Setting.KubeConfig.empty()) {
    return Fail(
        "setting.kubeconfig needs development mode (setting.development): without it nothing "
        "would be installed");
  }
  BREV_CHECK(Services::Get<PlatformEnvSetup>().SetUpPlatformEnv(
      config.OsInfo.Distribution, config.OsInfo.Version, commandName));

  if (installsAppliance(commandName)) {
    if (!config.Setting.Development) {
      if (probes == nullptr) return Fail("no host-probe service for the preflight checks");
      BREV_CHECK(checkSystemPreflight(*probes, config.Setting.Silent));
      BREV_CHECK(checkExistingInstallation(commandName, config.Kubernetes.Distribution));
    }
    BREV_CHECK(obtainBootstrapObjects(commandName));
    // The development shortcut has bootstrapped into the given cluster.
    if (config.Setting.Development && !config.Setting.KubeConfig.empty()) return {};
  }
  if (commandName == "uninstall" && !config.Setting.Development) {
    BREV_CHECK(checkExistingInstallation(commandName, config.Kubernetes.Distribution));
  }
  CurrentLogger().Infof("Brevinode {} is currently in progress, for detailed logs please check {}",
                        config.Setting.CommandAction, config.Log.Path);
  return {};
}

Result<void> DefaultAppService::obtainBootstrapObjects(const std::string& commandName) {
  Configuration& config = Config();
  bool recover = commandName == "recover";
  std::string objects = BREV_TRY(bootstrap.getObjects(
      recover ? PairingKind::Recover : PairingKind::Register,
      config.Setting.Development ? DevelopmentMode::On : DevelopmentMode::Off,
      config.Brev.InventoryFile, config.Brev.CloudAPIBaseURL,
      recover ? config.Brev.RecoveryCode.view() : config.Brev.PairingCode.view()));
  if (config.Brev.UseBundle) {
    auto filtered = filterOutKNativeObjects(objects);
    if (!filtered) {
      SecureZero(objects);
      CurrentLogger().Errorf("failed to filter out knative bootstrap objects, error: {}",
                             filtered.error().message());
      return Fail(filtered.error());
    }
    SecureZero(objects);
    objects = std::move(*filtered);
  }
  auto count = bootstrap.countObjects(objects);
  if (!count) {
    SecureZero(objects);
    return Fail(count.error());
  }
  CurrentLogger().Debugf("the count of bootstrap objects: {}", *count);
  if (auto saved = saveInstallFile(); !saved) {
    SecureZero(objects);
    return saved;
  }
  // Every object is one step of the bar, with two of the bootstrap's own.
  config.Setting.StepCount = static_cast<int64_t>(*count) + 2;

  if (config.Setting.Development && !config.Setting.KubeConfig.empty()) {
    auto& bar = Services::Get<ProgressBar>();
    (void)bar.InitProgressBar(config.Setting.StepCount);
    auto bootstrapped = bootstrap.bootstrap(config.Setting.KubeConfig, objects, "");
    SecureZero(objects);
    (void)bar.End();
    return bootstrapped;
  }
  config.Setting.BootstrapObjects = std::move(objects);
  CurrentLogger().Infof("Connecting to Brevinode API at {} (Region: {})",
                        config.Brev.CloudAPIBaseURL, config.Brev.Region.String());
  if (!config.InstallInfo.InstallDir.empty()) {
    CurrentLogger().Infof("Installing Brevinode to {}", config.InstallInfo.InstallDir);
  }
  return {};
}

Result<void> DefaultAppService::PerformInstallation(const std::string& distribution) {
  if (distribution != "k3s") return Fail("error installing Brevinode");
  // k3s ends its installation by handing the new cluster on; the bootstrap
  // application lives above it, so the hand-off is wired here.
  BootstrapHandoff() = [this](const std::string& kubeconfig, const std::string& objects,
                              const std::string& imageRef) {
    return bootstrap.bootstrap(kubeconfig, objects, imageRef);
  };
  auto installed = NewOsWorker()->InstallK3sDistro();
  if (!installed) CurrentLogger().Error("Failed to install Brevinode");
  return installed;
}

Result<void> DefaultAppService::PerformUninstallation(const std::string& distribution) {
  auto worker = NewOsWorker();
  if (distribution != "k3s") return Fail("other types of kubernetes distribution is not supported");
  if (auto removed = worker->UninstallK3sDistro(); !removed) {
    CurrentLogger().Error("Failed to uninstall k3s kubernetes distribution");
    return removed;
  }
  // What k3s's own uninstaller leaves behind; each failure is only logged,
  // since k3s itself is gone already. The scanner directory is the one the
  // installation made outside k3s's own places.
  auto& runner = Services::Get<CommandRunner>();
  if (!runner.Run({}, {"rm", "-rf", HostPaths().scannerDirectory})) {
    CurrentLogger().Error("Failed to remove scanner directory");
  }
  const std::string& dir = Config().InstallInfo.InstallDir;
  if (!dir.empty()) {
    if (!runner.Run({}, {"rm", "-rf", dir})) {
      CurrentLogger().Error("Failed to remove install directory");
    }
    if (!runner.Run({}, {"rm", "-rf", HostPaths().rancherDirectory})) {
      CurrentLogger().Error("Failed to remove soft link to rancher");
    }
    (void)removeInstallFile();
  }
  return {};
}

Result<void> DefaultAppService::TerminateApp(const std::string&) {
  const Configuration& config = Config();
  auto ended = Services::Get<ProgressBar>().End();
  if (!ended) return Fail(ended.error());
  CurrentLogger().Infof("Brevinode {} has been completed successfully!",
                        config.Setting.CommandAction);
  Services::Get<Cursor>().RestoreCursorToEnding(config.Setting.Silent);
  return {};
}

Result<void> checkSystemPreflight(PreflightService& probes, bool silent) {
  Logger& log = CurrentLogger();
  log.Info("Running preflight checks");
  auto& spinner = Services::Get<SpinnerService>();
  if (!spinner.IsRunning()) spinner.StartSpinner();
  std::vector<analyze::Result> results = runPreflightChecks(probes);
  spinner.StopSpinner();

  analyze::Counts counts = analyze::CountByCriticality(results);
  std::string summary = fmt::format("({} - error, {} - warning, {} - success)", counts.failures,
                                    counts.warnings, counts.passes);
  if (counts.failures == 0 && counts.warnings == 0) {
    log.Info(summary);
    return {};
  }
  if (counts.failures == 0) {
    log.Warn(summary);
    log.Warn(
        "There is at least one warning in the preflight checks, please run 'brevctl preflight' "
        "command to see more details.");
    return askToContinue(silent);
  }
  log.Error(summary);
  log.Error(
      "There is at least one failure in the preflight checks, please run 'brevctl preflight' "
      "command to see more details.");
  if (Config().Setting.ForceProceed) return askToContinue(silent);
  return Fail(kAborted);
}

Result<void> checkExistingInstallation(const std::string& commandName,
                                       const std::string& distribution) {
  if (distribution != "k3s") return {};
  Logger& log = CurrentLogger();
  auto installed = NewOsWorker()->IsK3sInstalled();
  if (!installed) {
    Error failed = Error::Wrap("failed to check whether Brevinode cluster is installed, error: {}",
                               installed.error());
    log.Debug(failed.message());
    return Fail(failed);
  }
  if (*installed && commandName == "install" && !Config().Setting.ForceProceed) {
    const char* refusal = "Brevinode is already installed, nothing more to do";
    log.Debug(refusal);
    return Fail(refusal);
  }
  if (!*installed && commandName == "uninstall") {
    const char* refusal = "Brevinode installation not found";
    log.Debug(refusal);
    return Fail(refusal);
  }
  return {};
}

Result<std::string> filterOutKNativeObjects(const std::string& objects) {
  Json decoded = Json::parse(objects, nullptr, /*allow_exceptions=*/false);
  if (decoded.is_discarded() || !decoded.is_array()) {
    return Fail("failed to decode bootstrap objects: not a JSON array");
  }
  Json kept = Json::array();
  for (Json& object : decoded) {
    if (!object.is_object()) {
      return Fail("failed to decode bootstrap objects: an element is not a JSON object");
    }
    auto metadata = object.find("metadata");
    if (metadata == object.end() || !metadata->is_object()) continue;
    auto nameSpace = metadata->find("namespace");
    if (nameSpace != metadata->end() && nameSpace->is_string() &&
        nameSpace->get_ref<const std::string&>() == "knative-serving") {
      continue;
    }
    auto name = metadata->find("name");
    if (name != metadata->end() && name->is_string() &&
        name->get_ref<const std::string&>().find("knative") != std::string::npos) {
      continue;
    }
    kept.push_back(std::move(object));
  }
  return kept.dump();
}

}  // namespace brev
