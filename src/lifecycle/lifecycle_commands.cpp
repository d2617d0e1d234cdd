/*
 * Holds the input checks of the commands that install the appliance, and the handler that carries
 * the installation out. The checks read flags from the Command, return the first problem and
 * change nothing. runInstallation works from the bound configuration instead: InitApp takes the
 * single-instance lock, the installation and the scanner directory follow, and a HeldLock releases
 * the lock on return.
 */
#include "lifecycle/lifecycle_commands.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/prologue.h"
#include "cli/single_instance.h"
#include "common/strings.h"
#include "config/appliance_names.h"
#include "config/configuration.h"
#include "host/system_operations.h"
#include "lifecycle/app_service.h"
#include "lifecycle/held_lock.h"
#include "lifecycle/kept_answer.h"
#include "lifecycle/next_step.h"
#include "lifecycle/platform_env.h"
#include "log/logger.h"
#include "preflight/preflight_service.h"

namespace brev {
namespace {

// The match is exact, so "True" or "1" would count as false.
bool isTrue(const std::string& value) { return value == "true"; }

// The file system's not-found error for `path`; other lookup failures
// surface later, when the file is used.
Result<void> mustExist(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return Fail(Error(fmt::format("stat {}: no such file or directory", path)).WithKind("ENOENT"));
  }
  return {};
}

}  // namespace

Result<void> verifyKubernetesDistroInput(const Command& cmd) {
  // A failed lookup of "dev" counts as no development mode here, whereas a failed lookup of "dist"
  // is returned as an error.
  bool dev = isTrue(cmd.FlagValue("dev").value_or("false"));
  std::string dist = BREV_TRY(cmd.FlagValue("dist"));
  if (dist.empty()) return Fail("require distribution value input");
  if (dist == "k3s" || (dist == "minikube" && dev)) return {};
  return Fail("other types of kubernetes distribution is not supported");
}

// Tests only that a kept answer exists. Whether it decodes or belongs to the command being run is
// not decided here, and a path that cannot be determined means no resume.
bool hostCanResume() {
  auto path = KeptAnswerPath();
  return path && KeptAnswerExists(*path);
}

Result<void> verifyPairingCodeInput(const Command& cmd) {
  bool dev = isTrue(BREV_TRY(cmd.FlagValue("dev")));
  // An unfinished installation resumes with the cloud's kept answer: the
  // code it spent is not asked for again.
  if (!dev && BREV_TRY(cmd.SecretFlagValue("pairing-code")).empty() && !hostCanResume()) {
    return Fail("please input pairing_code");
  }
  return {};
}

Result<void> verifyRecoveryCodeInput(const Command& cmd) {
  bool dev = isTrue(BREV_TRY(cmd.FlagValue("dev")));
  // The conditions are evaluated from left to right, so the host is looked at only when a code is
  // needed and none was given.
  if (!dev && BREV_TRY(cmd.SecretFlagValue("recovery-code")).empty() && !hostCanResume()) {
    return Fail("please input recoverycode");
  }
  return {};
}

Result<void> verifyHsmConfigInput(const Command& cmd) {
  std::string label = BREV_TRY(cmd.FlagValue("partition-label"));
  std::string serial = BREV_TRY(cmd.FlagValue("partition-serial-number"));
  // Only the presence of the pin matters to this check, so its text is not kept.
  bool pin = !BREV_TRY(cmd.SecretFlagValue("pin")).empty();
  std::string clientPath = BREV_TRY(cmd.FlagValue("hsm-client-path"));
  std::string libPath = BREV_TRY(cmd.FlagValue("hsm-lib-path"));
  std::string configFile = BREV_TRY(cmd.FlagValue("hsm-config"));
  // A serial number or a pin shows that an HSM is wanted, and neither is usable without the label.
  // This test must precede the return below, which takes an empty label to mean no HSM.
  if ((!serial.empty() || pin) && label.empty()) {
    return Fail("partition-label is required param to configure Brevinode with HSM encryption");
  }
  if (label.empty()) return {};  // no HSM

  if (clientPath.empty()) {
    return Fail("HSM client path is required to configure Brevinode with HSM encryption");
  }
  BREV_CHECK(mustExist(clientPath));
  if (libPath.empty()) {
    return Fail("HSM library path is required to configure Brevinode with HSM encryption");
  }
  // This compares text and resolves nothing, so both paths must be written in the same form:
  // /opt/hsm with /opt/hsm/lib/a.so passes, but the relative hsm/lib/a.so does not.
  if (!HasPrefix(libPath, clientPath))
    return Fail("HSM library is not inside the provided client path");
  BREV_CHECK(mustExist(libPath));
  if (configFile.empty()) {
    return Fail("HSM config file is required to configure Brevinode with HSM encryption");
  }
  return mustExist(configFile);
}

Result<void> verifyDevelopmentKubeconfigInput(const Command& cmd) {
  bool dev = isTrue(BREV_TRY(cmd.FlagValue("dev")));
  if (!dev && !BREV_TRY(cmd.FlagValue("brev-kubeconfig")).empty()) {
    return Fail(
        "the brev-kubeconfig flag needs development mode (--dev): without it nothing would be "
        "installed");
  }
  return {};
}

Result<void> checkPermissionsForScannerDirectory() {
  auto& system = Services::Get<SystemOperations>();
  // The owner is taken from a running process, so this can succeed only once the appliance's
  // scanner has started.
  int pid = BREV_TRY(system.GetPIDByKeyword(appliance::kName));
  ProcessOwner owner = BREV_TRY(system.GetProcessUIDGID(pid));
  return system.ChangeConfigDirectory(HostPaths().scannerDirectory, 0700, owner.uid, owner.gid);
}

Result<void> runInstallation(const Command& cmd, const std::string& commandName) {
  BREV_CHECK(validateCommandArgs(cmd));
  // The probes stay owned by this function; InitApp gets a plain pointer, which remains valid
  // until the return.
  auto probes = Services::Get<PreflightFactory>().NewPreflight(TextMode::Off);
  auto& app = Services::Get<AppService>();
  BREV_CHECK(app.InitApp(commandName, probes.get()));
  // Constructed only after InitApp succeeded. Created earlier, its destructor would also try to
  // unlock after a failed InitApp, when this run may not hold the lock.
  HeldLock lock;

  const Configuration& config = Config();
  // A configured kubeconfig names a cluster that exists already, so both the installation and the
  // change of the scanner directory are left out.
  if (config.Setting.KubeConfig.empty()) {
    BREV_CHECK(app.PerformInstallation(config.Kubernetes.Distribution));
    if (auto owned = checkPermissionsForScannerDirectory(); !owned) {
      // The installation has succeeded by this point, so the code is used up and the operator is
      // told how to resume.
      return Fail(WithNextStep(owned.error(), commandName, CodeState::Spent));
    }
  }
  // A failure of the closing step is logged and not returned: the installation itself is complete,
  // so the command still succeeds.
  if (auto terminated = app.TerminateApp(commandName); !terminated) {
    CurrentLogger().Errorf("failed to terminate brevctl, error: {}", terminated.error().message());
  }
  return {};
}

}  // namespace brev
