#include "lifecycle/app_service.h"

#include <sys/stat.h>

#include <iostream>

#include <fmt/format.h>

#include "bootstrap/knative_filter.h"
#include "cli/single_instance.h"
#include "cli/version.h"
#include "common/secure_memory.h"
#include "config/config_service.h"
#include "config/configuration.h"
#include "config/install_record.h"
#include "host/command_runner.h"
#include "host/step_display.h"
#include "k3s/k3s_install.h"
#include "k3s/os_worker.h"
#include "lifecycle/platform_env.h"
#include "lifecycle/state_retriever.h"
#include "log/logger.h"
#include "preflight/checks.h"
#include "term/config_utils.h"
#include "term/cursor.h"
#include "term/progress_bar.h"

namespace brev {
namespace {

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

// One line per failed and warned check, failures first (the results are
// sorted so), so that the operator sees what answering yes or
// --force-proceed would ignore.
void logNamedVerdicts(const std::vector<TimedResult>& results) {
  Logger& log = CurrentLogger();
  for (const TimedResult& t : results) {
    const analyze::Result& r = t.result;
    if (!r.IsFail() && !r.IsWarn()) continue;
    std::string message = r.Message.substr(0, r.Message.find('\n'));
    std::string line = fmt::format("  {} {} ({}): {}",
                                   r.IsFail() ? "failed: " : "warning:", r.Title, t.name, message);
    if (r.IsFail()) {
      log.Error(line);
    } else {
      log.Warn(line);
    }
  }
}

void releaseLock() { (void)Services::Get<SingleInstance>().TryUnlock(); }

// Whether the installed appliance says it is still in use. An appliance
// that cannot be asked is not known to be active: an install with
// force-proceed may go on over an existing k3s, and only a running
// appliance is guarded.
bool applianceIsActive() {
  // An install names no cluster of its own: the installed one is k3s's.
  proxy::ApplianceTarget target = proxy::SettingsTarget();
  if (target.kubeconfig.empty()) target.kubeconfig = kK3sKubeconfig;
  auto state = Services::Get<StateRetrieverService>().GetActiveState(target);
  if (!state) {
    CurrentLogger().Debugf("the installed appliance's state is unknown: {}",
                           state.error().message());
    return false;
  }
  return *state != "TERMINATED";
}

bool exists(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::lstat(path.c_str(), &info) == 0;
}

// Anything an installation leaves outside k3s: the kept answer of an
// unfinished one, the scanner directory, the installation directory.
Unfinished leftOverInstallation() {
  auto kept = KeptAnswerPath();
  bool left = (kept && KeptAnswerExists(*kept)) || exists(HostPaths().scannerDirectory) ||
              exists(Config().InstallInfo.InstallDir);
  return left ? Unfinished::Yes : Unfinished::No;
}

}  // namespace

Result<void> DefaultAppService::InitApp(const std::string& commandName, PreflightService* probes) {
  BREV_CHECK(initSingleLock());
  commandName_ = commandName;
  codeState_ = CodeState::NotSent;
  resuming_ = false;
  answer_ = KeptAnswer{};
  auto initialised = initApp(commandName, probes);
  if (!initialised) {
    releaseLock();
    artifacts_.reset();
    if (installsAppliance(commandName)) {
      return Fail(WithNextStep(initialised.error(), commandName, codeState_));
    }
  }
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
    BREV_CHECK(loadKeptAnswer(commandName));
    Unfinished unfinished = resuming_ ? Unfinished::Yes : Unfinished::No;
    if (!config.Setting.Development) {
      if (probes == nullptr) return Fail("no host-probe service for the preflight checks");
      BREV_CHECK(checkSystemPreflight(*probes, config.Setting.Silent));
      BREV_CHECK(
          checkExistingInstallation(commandName, config.Kubernetes.Distribution, unfinished));
    }
    // Everything the k3s installation needs from outside is fetched and
    // checked while the code is still unspent.
    if (config.Setting.KubeConfig.empty() && config.Kubernetes.Distribution == "k3s") {
      auto prepared = NewOsWorker()->PrepareK3sDistro();
      if (!prepared) {
        CurrentLogger().Errorf("failed to prepare the Brevinode cluster installation, error: {}",
                               prepared.error().message());
        return Fail(prepared.error());
      }
      artifacts_ = std::move(*prepared);
    }
    BREV_CHECK(obtainBootstrapObjects(commandName));
    // The development shortcut has bootstrapped into the given cluster.
    if (config.Setting.Development && !config.Setting.KubeConfig.empty()) return {};
  }
  if (commandName == "uninstall" && !config.Setting.Development) {
    BREV_CHECK(checkExistingInstallation(commandName, config.Kubernetes.Distribution,
                                         leftOverInstallation()));
  }
  CurrentLogger().Infof("Brevinode {} is currently in progress, for detailed logs please check {}",
                        config.Setting.CommandAction, config.Log.Path);
  return {};
}

Result<void> DefaultAppService::loadKeptAnswer(const std::string& commandName) {
  auto path = KeptAnswerPath();
  if (!path) return {};
  auto kept = ReadKeptAnswer(*path);
  if (!kept) {
    return FailWrap(
        "the answer kept from an earlier installation cannot be used: {}; run 'brevctl uninstall "
        "--force' to remove the unfinished installation",
        kept.error());
  }
  if (!*kept) return {};
  if ((*kept)->command != commandName) {
    return Failf(
        "this host holds an unfinished {0} of an earlier run; run 'brevctl {0}' again to resume "
        "it, or run 'brevctl uninstall --force' to remove it",
        (*kept)->command);
  }
  const Configuration& config = Config();
  bool recover = commandName == "recover";
  std::string_view code =
      recover ? config.Brev.RecoveryCode.view() : config.Brev.PairingCode.view();
  if (!code.empty() && CodeDigest(code) != (*kept)->codeDigest) {
    return Failf(
        "this host holds an unfinished {0} that was paired with a different {1}; run the same "
        "command without a {1} to resume it, or run 'brevctl uninstall --force' to remove it "
        "before using a new one",
        commandName, recover ? "recovery code" : "pairing code");
  }
  answer_ = std::move(**kept);
  resuming_ = true;
  codeState_ = CodeState::Spent;
  CurrentLogger().Infof(
      "Resuming the unfinished {} with the cloud's earlier answer: no new {} is needed",
      config.Setting.CommandAction, recover ? "recovery code" : "pairing code");
  return {};
}

Result<void> DefaultAppService::keepAnswer() {
  std::string path = BREV_TRY(KeptAnswerPath());
  auto written = WriteKeptAnswer(path, answer_);
  if (!written)
    return FailWrap("failed to keep the cloud's answer for a resume: {}", written.error());
  return {};
}

Result<void> DefaultAppService::obtainBootstrapObjects(const std::string& commandName) {
  Configuration& config = Config();
  bool recover = commandName == "recover";
  if (!resuming_) {
    std::string_view code =
        recover ? config.Brev.RecoveryCode.view() : config.Brev.PairingCode.view();
    codeState_ = CodeState::Refused;
    std::string text = BREV_TRY(bootstrap.getObjects(
        recover ? PairingKind::Recover : PairingKind::Register,
        config.Setting.Development ? DevelopmentMode::On : DevelopmentMode::Off,
        config.Brev.InventoryFile, config.Brev.CloudAPIBaseURL, code));
    auto decoded = BootstrapObjects::Decode(text);
    SecureZero(text);
    if (!decoded) return Fail(decoded.error());
    answer_.command = commandName;
    answer_.codeDigest = code.empty() ? "" : CodeDigest(code);
    answer_.k3sInstalled = false;
    answer_.objects = std::move(*decoded);
    if (config.Brev.UseBundle) {
      if (auto filtered = filterOutKNativeObjects(answer_.objects); !filtered) {
        CurrentLogger().Errorf("failed to filter out knative bootstrap objects, error: {}",
                               filtered.error().message());
        return Fail(filtered.error());
      }
    }
    BREV_CHECK(keepAnswer());
    codeState_ = CodeState::Spent;
  }
  std::size_t count = BREV_TRY(bootstrap.countObjects(answer_.objects));
  CurrentLogger().Debugf("the count of bootstrap objects: {}", count);
  BREV_CHECK(saveInstallFile());
  // Every object is one step of the bar, with two of the bootstrap's own.
  config.Setting.StepCount = static_cast<int64_t>(count) + 2;

  if (config.Setting.Development && !config.Setting.KubeConfig.empty()) {
    auto& bar = Services::Get<ProgressBar>();
    (void)bar.InitProgressBar(config.Setting.StepCount);
    auto bootstrapped = bootstrap.bootstrap(config.Setting.KubeConfig, answer_.objects, "");
    (void)bar.End();
    return bootstrapped;
  }
  CurrentLogger().Infof("Connecting to Brevinode API at {} (Region: {})",
                        config.Brev.CloudAPIBaseURL, config.Brev.Region.String());
  if (!config.InstallInfo.InstallDir.empty()) {
    CurrentLogger().Infof("Installing Brevinode to {}", config.InstallInfo.InstallDir);
  }
  return {};
}

Result<InstalledCluster> DefaultAppService::installK3s() {
  const Configuration& config = Config();
  auto worker = NewOsWorker();
  // This installation's own k3s that already answers is kept: only the
  // bootstrap is left to do. (A bundle's image import comes with the
  // installation, so a bundle install runs the installer again.)
  if (resuming_ && answer_.k3sInstalled && !config.Brev.UseBundle) {
    auto installed = worker->IsK3sInstalled();
    auto ready = installed && *installed ? worker->IsK3sReady() : Result<bool>(false);
    if (ready && *ready) {
      CurrentLogger().Debug("k3s of this installation is ready; it is not installed again");
      auto started = Services::Get<ProgressBar>().InitProgressBar(config.Setting.StepCount);
      if (!started) return Fail(started.error());
      return InstalledCluster{kK3sKubeconfig, ""};
    }
  }
  if (!artifacts_) artifacts_ = BREV_TRY(worker->PrepareK3sDistro());
  // Recorded before the installer runs, so that however it ends the
  // removal of a half-done installation knows this k3s is its own.
  if (!answer_.k3sInstalled && !BREV_TRY(worker->IsK3sInstalled())) {
    answer_.k3sInstalled = true;
    BREV_CHECK(keepAnswer());
  }
  return worker->InstallK3sDistro(*artifacts_);
}

Result<void> DefaultAppService::PerformInstallation(const std::string& distribution) {
  if (distribution != "k3s") return Fail("error installing Brevinode");
  auto installed = [&]() -> Result<void> {
    auto cluster = installK3s();
    artifacts_.reset();
    if (!cluster) return Fail(cluster.error());
    return bootstrap.bootstrap(cluster->kubeconfigPath, answer_.objects, cluster->imageRef);
  }();
  // The objects are created (or the attempt is over): their one copy in
  // memory is zeroed now; a resume reads the kept answer again.
  answer_.objects = BootstrapObjects();
  if (!installed) {
    CurrentLogger().Error("Failed to install Brevinode");
    return Fail(WithNextStep(installed.error(), commandName_, codeState_));
  }
  return {};
}

namespace {

// The k3s executable and registries file an installation places before it
// runs the k3s installer, and the directories made for them when empty.
void removePreparedK3s() {
  const std::string& dir = Config().InstallInfo.InstallDir;
  std::string bin = dir.empty() ? "/usr/local/bin" : dir + "/bin";
  std::string rancher = HostPaths().rancherDirectory;
  auto& runner = Services::Get<CommandRunner>();
  if (!runner.Run(
          {}, {"rm", "-f", bin + "/k3s", bin + "/.k3s.new", rancher + "/k3s/registries.yaml"})) {
    CurrentLogger().Error("Failed to remove the k3s files placed for the installation");
  }
  (void)runner.Run({}, {"rmdir", "--ignore-fail-on-non-empty", rancher + "/k3s"});
  (void)runner.Run({}, {"rmdir", "--ignore-fail-on-non-empty", rancher});
}

}  // namespace

Result<void> DefaultAppService::PerformUninstallation(const std::string& distribution) {
  auto worker = NewOsWorker();
  if (distribution != "k3s") return Fail("other types of kubernetes distribution is not supported");
  auto keptPath = KeptAnswerPath();
  bool unfinished = keptPath && KeptAnswerExists(*keptPath);
  // A half-done installation takes away only the k3s it installed itself.
  bool removeK3s = true;
  bool preparedOnly = false;
  if (unfinished) {
    auto kept = ReadKeptAnswer(*keptPath);
    if (kept && *kept && !(*kept)->k3sInstalled) removeK3s = false;
    if (removeK3s) {
      auto present = worker->IsK3sInstalled();
      removeK3s = !present || *present;
      // The installer did not get far enough to leave its uninstaller:
      // what the preparation placed before it is taken away here.
      preparedOnly = !removeK3s;
    }
  }
  if (preparedOnly) removePreparedK3s();
  if (removeK3s) {
    if (auto removed = worker->UninstallK3sDistro(); !removed) {
      CurrentLogger().Error("Failed to uninstall k3s kubernetes distribution");
      return removed;
    }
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
  if (unfinished) {
    if (auto removed = RemoveKeptAnswer(*keptPath); !removed) {
      CurrentLogger().Errorf("failed to remove the kept pairing answer, error: {}",
                             removed.error().message());
    }
    (void)removeInstallFile();
  }
  return {};
}

Result<void> DefaultAppService::TerminateApp(const std::string& commandName) {
  const Configuration& config = Config();
  if (installsAppliance(commandName)) {
    // Installed: there is nothing left to resume.
    if (auto path = KeptAnswerPath(); path) {
      if (auto removed = RemoveKeptAnswer(*path); !removed) {
        CurrentLogger().Errorf("failed to remove the kept pairing answer, error: {}",
                               removed.error().message());
      }
    }
  }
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
  auto& display = Services::Get<StepDisplay>();
  display.ActivityStarted();
  std::vector<TimedResult> timed = runPreflightChecksTimed(probes);
  display.ActivityEnded();
  std::vector<analyze::Result> results;
  for (const TimedResult& t : timed) results.push_back(t.result);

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
    logNamedVerdicts(timed);
    return askToContinue(silent);
  }
  log.Error(summary);
  log.Error(
      "There is at least one failure in the preflight checks, please run 'brevctl preflight' "
      "command to see more details.");
  logNamedVerdicts(timed);
  if (Config().Setting.ForceProceed) return askToContinue(silent);
  return Fail(kAborted);
}

Result<void> checkExistingInstallation(const std::string& commandName,
                                       const std::string& distribution, Unfinished unfinished) {
  if (distribution != "k3s") return {};
  Logger& log = CurrentLogger();
  auto installed = NewOsWorker()->IsK3sInstalled();
  if (!installed) {
    Error failed = Error::Wrap("failed to check whether Brevinode cluster is installed, error: {}",
                               installed.error());
    log.Debug(failed.message());
    return Fail(failed);
  }
  // The host's own unfinished installation is resumed (install) or removed
  // (uninstall), not refused.
  if (*installed && commandName == "install" && !Config().Setting.ForceProceed &&
      unfinished == Unfinished::No) {
    const char* refusal = "Brevinode is already installed, nothing more to do";
    log.Debug(refusal);
    return Fail(refusal);
  }
  if (*installed && commandName == "install" && unfinished == Unfinished::No &&
      !Config().Setting.Reinstall && applianceIsActive()) {
    const char* refusal =
        "Brevinode is installed and its appliance is active: installing over it registers the "
        "host with the cloud again and replaces the running appliance, whose cloud "
        "registration and data in the cluster are lost. Remove it in the web console and run "
        "'brevctl uninstall' first, or add --reinstall to install over it all the same";
    log.Debug(refusal);
    return Fail(refusal);
  }
  if (!*installed && commandName == "uninstall" && unfinished == Unfinished::No) {
    const char* refusal = "Brevinode installation not found";
    log.Debug(refusal);
    return Fail(refusal);
  }
  return {};
}

}  // namespace brev
