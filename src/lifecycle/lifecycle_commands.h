#pragma once

#include <string>

#include "cli/command.h"
#include "common/error.h"

// What install, recover and uninstall share besides the application
// lifecycle: the checks of their validation step, the flag bindings and the
// scanner directory's owner.
namespace brev {

// `dist` must be "k3s", or "minikube" with `dev`.
Result<void> verifyKubernetesDistroInput(const Command& cmd);
// Outside development mode a `pairing-code` must be given.
Result<void> verifyPairingCodeInput(const Command& cmd);
// Outside development mode a `recovery-code` must be given.
Result<void> verifyRecoveryCodeInput(const Command& cmd);
// A label with client path, library path inside it and configuration file,
// each existing; or no HSM at all.
Result<void> verifyHsmConfigInput(const Command& cmd);
// `brev-kubeconfig` skips the cluster's installation, which only makes
// sense in development mode: elsewhere the code would be spent for an
// appliance that is never installed.
Result<void> verifyDevelopmentKubeconfigInput(const Command& cmd);

// Each binds the command's flags to their store keys, in the command's
// order; `api-url`, when given, replaces `cloud-api-base-url`.
Result<void> bindInstallCommandLineFlags(const Command& cmd);
Result<void> bindRecoverCommandLineFlags(const Command& cmd);
Result<void> bindUninstallCommandLineFlags(const Command& cmd);

// Gives the scanner directory (mode 0700) to the user and group of the
// appliance's scanner: the first process whose process-list line holds
// "tarnwick".
Result<void> checkPermissionsForScannerDirectory();

// The handler of install and recover after their flags are bound:
// key-file check, host probes, InitApp, the installation, the scanner
// directory and the closing report, with the lock released on every way
// out.
Result<void> runInstallation(const Command& cmd, const std::string& commandName);

}  // namespace brev
