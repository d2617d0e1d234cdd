/*
 * Builds the install command from its flags, its input checks and its handler. MakeInstall
 * allocates one InstallFlags; the parser writes into it through raw pointers, and the handlers'
 * shared ownership keeps it alive. A run first checks the input, then requires root, then binds
 * the flags to configuration keys, and last calls runInstallation. That function reads the
 * configuration and not the struct, so a flag that is not bound never reaches it.
 */
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "lifecycle/command_flags.h"
#include "lifecycle/lifecycle_commands.h"

namespace brev {
namespace {

// The values the parser writes; owned by the command's handlers.
struct InstallFlags {
  // Secret values use GuardedText and AddSecretFlag, and the checks read them back with
  // SecretFlagValue instead of FlagValue.
  GuardedText pairingCode;
  RunFlags run;
  std::string partitionLabel;
  std::string partitionSerialNumber;
  GuardedText pin;
  std::string hsmClientPath;
  std::string hsmLibPath;
  std::string hsmConfig;
  // This is the path of a directory and not key material, so unlike the passphrase it is a plain
  // string.
  std::string dek;
  GuardedText passphrase;
  ArtifactSourceFlags source;
  int64_t version = 0;
  bool useServiceAccount = true;
  bool useBundle = false;
  DevelopmentFlags development;
  bool reinstall = false;
};

// Each pointer handed over here goes into `f`, so the struct must not be moved or copied elsewhere
// afterwards. "dek", "passphrase" and "use-bundle" are added here but bound in
// BindSharedInstallationFlags.
void setUpInstallCommandLineFlags(Command& cmd, InstallFlags& f) {
  AddSecretFlag(cmd, "pairing-code", &f.pairingCode,
                "pairing code used to register with the system");
  AddRunFlags(cmd, f.run);
  AddStringFlag(cmd, "partition-label", &f.partitionLabel, "", "specify HSM partition label");
  AddStringFlag(cmd, "partition-serial-number", &f.partitionSerialNumber, "",
                "specify HSM partition serial number");
  AddSecretFlag(cmd, "pin", &f.pin, "specify HSM pin")->group("");
  AddStringFlag(cmd, "hsm-client-path", &f.hsmClientPath, "", "specify HSM client path");
  AddStringFlag(cmd, "hsm-lib-path", &f.hsmLibPath, "", "specify HSM client lib path");
  AddStringFlag(cmd, "hsm-config", &f.hsmConfig, "", "specify HSM config file");
  AddStringFlag(cmd, "dek", &f.dek, "", "specify path to DEK directory location")->group("");
  AddSecretFlag(cmd, "passphrase", &f.passphrase, "specify DEK file passphrase")->group("");
  AddArtifactSourceFlags(cmd, f.source);
  AddIntFlag(cmd, "version", &f.version, 1, "The version of Brevinode that you want to install")
      ->group("");
  AddBoolFlag(cmd, "use-service-account", &f.useServiceAccount, true,
              "Use a service account for its registration")
      ->group("");
  AddBoolFlag(cmd, "use-bundle", &f.useBundle, false,
              "if the Brevinode will be installed from bundle or not")
      ->group("");
  AddDevelopmentFlags(cmd, f.development, "custom our Registry file to use");
  AddBoolFlag(cmd, "reinstall", &f.reinstall, false,
              "with --force-proceed (or answering yes), install over a completed installation "
              "whose appliance is active: it is registered with the cloud again and its data in "
              "the cluster is lost");
}

// Runs before the handler and reads the command line only, so that nothing
// is changed and no code is spent on input that cannot work.
Result<void> verifyInstallInput(const Command& cmd) {
  // The first failing check ends the validation, so one run reports one problem. For example,
  // --dist=minikube without --dev stops here, before the pairing code is looked at.
  BREV_CHECK(verifyKubernetesDistroInput(cmd));
  // This passes without a code when the host holds a kept answer, so that an interrupted
  // installation can resume.
  BREV_CHECK(verifyPairingCodeInput(cmd));
  BREV_CHECK(ensureHTTPSForAPIURL(cmd));
  BREV_CHECK(verifyHsmConfigInput(cmd));
  return verifyDevelopmentKubeconfigInput(cmd);
}

}  // namespace

Result<void> bindInstallCommandLineFlags(const Command& cmd) {
  // These are the flags install has beyond the shared table; --version=2, for instance, is bound
  // to installinfo.version. The two tables have no flag in common.
  BindFlags(cmd, {
                     {"pairing-code", "brev.pairingcode"},
                     {"partition-label", "hsm.partitionLabel"},
                     {"partition-serial-number", "hsm.partitionSerialNumber"},
                     {"pin", "hsm.pin"},
                     {"hsm-client-path", "hsm.clientPath"},
                     {"hsm-lib-path", "hsm.libPath"},
                     {"hsm-config", "hsm.configFile"},
                     {"version", "installinfo.version"},
                     {"use-service-account", "setting.useServiceAccount"},
                     {"reinstall", "setting.reinstall"},
                 });
  return BindSharedInstallationFlags(cmd);
}

std::unique_ptr<Command> MakeInstall() {
  const std::string shortText = "Install a single node Brevinode cluster";
  auto cmd = std::make_unique<Command>(
      CommandText{"install", shortText, shortText + "\n\n" + help::kInstallNotes,
                  "sudo brevctl install --pairing-code=0b7e39a2-5dc4-4e8f-9a61-3c2d84f7e905"},
      UsageOnError::Suppress);
  // Neither handler reads `flags`; they capture it so that the storage the parser writes to lives
  // as long as the command's handlers do.
  auto flags = std::make_shared<InstallFlags>();
  setUpInstallCommandLineFlags(*cmd, *flags);
  cmd->SetPreRun([flags](Command& self) { return verifyInstallInput(self); });
  cmd->SetRun([flags](Command& self) -> Result<void> {
    // Root is required only here, after the pre-run checks, so a user without it still learns
    // about wrong input first.
    BREV_CHECK(CheckRoot());
    // Binding has to come before runInstallation, which takes the kubeconfig and the distribution
    // from the configuration.
    BREV_CHECK(bindInstallCommandLineFlags(self));
    return runInstallation(self, "install");
  });
  return cmd;
}

}  // namespace brev
