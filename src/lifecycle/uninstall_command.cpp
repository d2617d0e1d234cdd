/*
 * Builds the uninstall subcommand, which removes the appliance only when it reports "TERMINATED"
 * or the user forces it. runUninstall binds the flags into the configuration, initialises the
 * application, asks StateRetrieverService for the state and then has AppService do the removal. A
 * state that cannot be read and a state that forbids removal each have their own refusal, which
 * logs advice and returns a failure. Once the removal has succeeded, later problems are only
 * logged.
 */
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "config/configuration.h"
#include "config/install_record.h"
#include "lifecycle/app_service.h"
#include "lifecycle/held_lock.h"
#include "lifecycle/kept_answer.h"
#include "lifecycle/lifecycle_commands.h"
#include "lifecycle/state_retriever.h"
#include "log/logger.h"

namespace brev {
namespace {

// The values the parser writes; owned by the command's handlers.
struct UninstallFlags {
  std::string dist;
  std::string installDir;
  bool silent = false;
  bool force = false;
  std::string logLevel;
  bool dev = false;
  std::string brevKubeconfig;
  std::string nameSpace;
};

// The options keep pointers into f, so it must outlive parsing; MakeUninstall ensures this by
// sharing it with the handlers.
void setUpUninstallCommandLineFlags(Command& cmd, UninstallFlags& f) {
  AddStringFlag(cmd, "dist", &f.dist, "k3s",
                "The kubernetes cluster distribution to be uninstalled")
      ->group("");
  AddStringFlag(cmd, "install-dir", &f.installDir, "",
                "specify directory where Brevinode installation is located");
  AddBoolFlag(cmd, "silent", &f.silent, false,
              "Silent kubernetes uninstallation without displaying event and progress bar");
  AddBoolFlag(cmd, "force", &f.force, false, "Force uninstallation of unterminated Brevinode");
  AddStringFlag(cmd, "loglevel", &f.logLevel, "DEBUG", "file logging level");
  AddBoolFlag(cmd, "dev", &f.dev, false,
              "Use for setting up the kubernetes cluster without a pairing code")
      ->group("");
  AddStringFlag(cmd, "brev-kubeconfig", &f.brevKubeconfig, "",
                "kubeconfig path to be used during development, to skip cluster deployment")
      ->group("");
  // One string names both forms, so "-n x" and "--namespace x" write the same field.
  cmd.Flags()
      .add_option("-n,--namespace", f.nameSpace, "Namespace of status service")
      ->default_str("")
      ->type_name("string")
      ->group("");
}

// Removing an appliance that the cloud service still counts as active can
// lose its data, so the refusal is spelled out, and the command fails so
// that a script can tell nothing was removed.
Result<void> refuseUnknownState() {
  Logger& log = CurrentLogger();
  log.Error("");
  log.Error("Failed to uninstall Brevinode");
  log.Error("");
  log.Error(
      "Unable to determine Brevinode status. Check to see if the Brevinode has previously been "
      "removed");
  log.Error("Force uninstallation by providing the --force flag when uninstalling");
  log.Error("");
  return Fail("uninstall refused: the Brevinode's status is unknown");
}

// Reached for every readable state except "TERMINATED". That includes "VERSION-2", where the
// layout cannot report its state, so the advice about --force is the way forward there.
Result<void> refuseActiveAppliance() {
  Logger& log = CurrentLogger();
  log.Warn("");
  log.Warn("Brevinode is not ready for uninstall");
  log.Warn("");
  log.Warn("Brevinode should be removed from the web console to ensure no data is lost");
  log.Warn("See " BREVCTL_DOCS_URL "/delete-brevinode for more information");
  log.Warn("Force uninstallation by providing the --force flag when uninstalling");
  log.Error("");
  log.Error("Failed to uninstall Brevinode");
  log.Error("");
  return Fail("uninstall refused: the Brevinode is not terminated");
}

Result<void> runUninstall(const Command& cmd) {
  BREV_CHECK(CheckRoot());
  // Must come before the configuration is read below, because ForceUninstall and Distribution are
  // among the keys these flags are bound to.
  BREV_CHECK(bindUninstallCommandLineFlags(cmd));
  auto& app = Services::Get<AppService>();
  BREV_CHECK(app.InitApp("uninstall", nullptr));
  // Lives until the function returns, so it spans the state query, the removal and TerminateApp,
  // and is also destroyed on the early refusals.
  HeldLock lock;

  Configuration& config = Config();
  // A copy, so the value passed to the removal stays the same if the configuration changes in
  // between; GetActiveState, for one, writes to it.
  const std::string distribution = config.Kubernetes.Distribution;
  // With --force the cluster is not asked at all, so the removal can go ahead even when the API
  // server does not respond.
  if (!config.Setting.ForceUninstall) {
    auto target = UninstallTarget(cmd);
    // A target that could not be determined is turned into a failed state, so both kinds of
    // failure take the same path to refuseUnknownState.
    auto state = target ? Services::Get<StateRetrieverService>().GetActiveState(*target)
                        : Result<std::string>(Fail(target.error()));
    if (!state) {
      CurrentLogger().Debugf("failed getting the Brevinode's state, error: {}",
                             state.error().message());
      return refuseUnknownState();
    }
    // The comparison is exact: "VERSION-2" or any other text from the status service is refused
    // here.
    if (*state != "TERMINATED") return refuseActiveAppliance();
  }
  // A half-done installation goes with its record; a complete one leaves
  // the record rewritten.
  auto keptPath = KeptAnswerPath();
  // Looked up before the removal, so it describes the host as it was found. If the path itself
  // cannot be determined, the installation counts as complete and the record is saved below.
  bool unfinished = keptPath && KeptAnswerExists(*keptPath);
  BREV_CHECK(app.PerformUninstallation(distribution));

  if (!unfinished) {
    // With a recorded installation directory the record is saved with the
    // log directory recomputed from it.
    config.InstallInfo.LogDir.clear();
    // The removal is already done at this point, so a failure to save is logged and the command
    // still succeeds. The same holds for TerminateApp below.
    if (auto saved = saveInstallFile(); !saved) {
      CurrentLogger().Errorf("failed to uninstall config file, error: {}", saved.error().message());
    }
  }
  if (auto terminated = app.TerminateApp("uninstall"); !terminated) {
    CurrentLogger().Errorf("failed to terminate app, error: {}", terminated.error().message());
  }
  return {};
}

}  // namespace

// The flags "brev-kubeconfig" and "namespace" are not bound to keys here; UninstallTarget reads
// them from the command itself, and only in development mode.
Result<void> bindUninstallCommandLineFlags(const Command& cmd) {
  BindFlags(cmd, {
                     {"force", "setting.forceuninstall"},
                     {"dist", "kubernetes.distribution"},
                     {"install-dir", "installinfo.installdir"},
                     {"silent", "setting.silent"},
                     {"loglevel", "log.level"},
                     {"dev", "setting.development"},
                 });
  return {};
}

std::unique_ptr<Command> MakeUninstall() {
  const std::string shortText = "Uninstall a single node Brevinode cluster";
  auto cmd = std::make_unique<Command>(
      CommandText{"uninstall", shortText,
                  shortText +
                      "\n\n"
                      "!!! note\n"
                      "    This command must be run with root privileges, because it uninstalls\n"
                      "    system-wide executables and configuration files in '/etc' and\n"
                      "    '/usr/local/bin' and stops the Brevinode systemd service.",
                  "sudo brevctl uninstall"},
      UsageOnError::Suppress);
  auto flags = std::make_shared<UninstallFlags>();
  setUpUninstallCommandLineFlags(*cmd, *flags);
  // The body does not use flags, but the capture helps keep alive the object the parser writes
  // into.
  cmd->SetPreRun([flags](Command& self) { return verifyKubernetesDistroInput(self); });
  cmd->SetRun([flags](Command& self) { return runUninstall(self); });
  return cmd;
}

}  // namespace brev
