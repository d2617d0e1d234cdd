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
  GuardedText pairingCode;
  bool silent = false;
  int64_t timeoutSeconds = 0;
  std::string logLevel;
  std::string installDir;
  std::string apiURL;
  CloudRegion region;
  std::string partitionLabel;
  std::string partitionSerialNumber;
  GuardedText pin;
  std::string hsmClientPath;
  std::string hsmLibPath;
  std::string hsmConfig;
  std::string dek;
  GuardedText passphrase;
  bool halvexRegistry = true;
  std::string registry;
  bool dev = false;
  std::string dist;
  std::string resolvConf;
  bool docker = false;
  std::string cloudAPIBaseURL;
  int64_t version = 0;
  bool useServiceAccount = true;
  bool useBundle = false;
  DevelopmentFlags development;
};

void setUpInstallCommandLineFlags(Command& cmd, InstallFlags& f) {
  AddSecretFlag(cmd, "pairing-code", &f.pairingCode,
                "pairing code used to register with the system");
  AddBoolFlag(cmd, "silent", &f.silent, false,
              "silent kubernetes installation without displaying event and progress bar "
              "(deprecated)");
  AddIntFlag(cmd, "timeout-seconds", &f.timeoutSeconds, 180,
             "the maximum timeout in seconds when waiting for each Brevinode service to be "
             "installed");
  AddStringFlag(cmd, "loglevel", &f.logLevel, "DEBUG", "file logging level");
  AddStringFlag(cmd, "install-dir", &f.installDir, "",
                "specify directory to have all Brevinode install artifacts");
  AddStringFlag(cmd, "api-url", &f.apiURL, "", "specify SaaS API URL");
  AddRegionFlag(cmd, f.region);
  AddStringFlag(cmd, "partition-label", &f.partitionLabel, "", "specify HSM partition label");
  AddStringFlag(cmd, "partition-serial-number", &f.partitionSerialNumber, "",
                "specify HSM partition serial number");
  AddSecretFlag(cmd, "pin", &f.pin, "specify HSM pin")->group("");
  AddStringFlag(cmd, "hsm-client-path", &f.hsmClientPath, "", "specify HSM client path");
  AddStringFlag(cmd, "hsm-lib-path", &f.hsmLibPath, "", "specify HSM client lib path");
  AddStringFlag(cmd, "hsm-config", &f.hsmConfig, "", "specify HSM config file");
  AddStringFlag(cmd, "dek", &f.dek, "", "specify path to DEK directory location")->group("");
  AddSecretFlag(cmd, "passphrase", &f.passphrase, "specify DEK file passphrase")->group("");
  AddBoolFlag(cmd, "halvex-registry", &f.halvexRegistry, true,
              "use the Pellodyn registry to download all Brevinode artifacts")
      ->group("");
  AddStringFlag(cmd, "registry", &f.registry, "",
                "specify private registry URL to download all Brevinode artifacts")
      ->group("");
  AddBoolFlag(cmd, "dev", &f.dev, false,
              "use to aid install by skipping system checks (deprecated, use force-proceed "
              "instead)")
      ->group("");
  AddStringFlag(cmd, "dist", &f.dist, "k3s", "The kubernetes distribution to be installed")
      ->group("");
  AddStringFlag(cmd, "resolv-conf", &f.resolvConf, "", "specify resolv.conf file for K3S service")
      ->group("");
  AddBoolFlag(cmd, "docker", &f.docker, false,
              "if the kubernetes cluster should use docker for the container environment")
      ->group("");
  AddStringFlag(cmd, "cloud-api-base-url", &f.cloudAPIBaseURL, "", "Brevinode API URL")->group("");
  AddIntFlag(cmd, "version", &f.version, 1, "The version of Brevinode that you want to install")
      ->group("");
  AddBoolFlag(cmd, "use-service-account", &f.useServiceAccount, true,
              "Use a service account for its registration")
      ->group("");
  AddBoolFlag(cmd, "use-bundle", &f.useBundle, false,
              "if the Brevinode will be installed from bundle or not")
      ->group("");
  AddDevelopmentFlags(cmd, f.development, "custom our Registry file to use");
}

// Runs before the handler and reads the command line only, so that nothing
// is changed and no code is spent on input that cannot work.
Result<void> verifyInstallInput(const Command& cmd) {
  BREV_CHECK(verifyKubernetesDistroInput(cmd));
  BREV_CHECK(verifyPairingCodeInput(cmd));
  BREV_CHECK(ensureHTTPSForAPIURL(cmd));
  BREV_CHECK(verifyHsmConfigInput(cmd));
  return verifyDevelopmentKubeconfigInput(cmd);
}

}  // namespace

Result<void> bindInstallCommandLineFlags(const Command& cmd) {
  BindFlags(cmd, {
                     {"pairing-code", "brev.pairingcode"},
                     {"silent", "setting.silent"},
                     {"timeout-seconds", "setting.timeoutseconds"},
                     {"loglevel", "log.level"},
                     {"install-dir", "installinfo.installdir"},
                     {"region", "brev.region"},
                     {"partition-label", "hsm.partitionLabel"},
                     {"partition-serial-number", "hsm.partitionSerialNumber"},
                     {"pin", "hsm.pin"},
                     {"hsm-client-path", "hsm.clientPath"},
                     {"hsm-lib-path", "hsm.libPath"},
                     {"hsm-config", "hsm.configFile"},
                     {"dek", "brev.dek"},
                     {"passphrase", "brev.passphrase"},
                     {"halvex-registry", "setting.halvexRegistry"},
                     {"registry", "brev.privateRegistryURL"},
                     {"dev", "setting.development"},
                     {"dist", "kubernetes.distribution"},
                     {"resolv-conf", "kubernetes.resolvConf"},
                     {"docker", "brev.docker"},
                     {"cloud-api-base-url", "brev.cloudapibaseurl"},
                     {"version", "installinfo.version"},
                     {"use-service-account", "setting.useServiceAccount"},
                     {"use-bundle", "brev.useBundle"},
                     {"devstack", "brev.devstack"},
                     {"inventory-file", "brev.inventoryfile"},
                     {"network-install-wait-seconds", "setting.networkInstallWaitSeconds"},
                     {"brev-kubeconfig", "setting.kubeconfig"},
                     {"halvex-registry-file", "setting.halvexRegistryFile"},
                     {"force-proceed", "setting.forceProceed"},
                     {"skip-img-verify", "setting.skipImageVerification"},
                 });
  // Bound last, so a given address replaces cloud-api-base-url's.
  std::string apiURL = BREV_TRY(cmd.FlagValue("api-url"));
  if (!apiURL.empty()) BindFlags(cmd, {{"api-url", "brev.cloudapibaseurl"}});
  return {};
}

std::unique_ptr<Command> MakeInstall() {
  const std::string shortText = "Install a single node Brevinode cluster";
  auto cmd = std::make_unique<Command>(
      CommandText{"install", shortText, shortText + "\n\n" + help::kInstallNotes,
                  "sudo brevctl install --pairing-code=0b7e39a2-5dc4-4e8f-9a61-3c2d84f7e905"},
      UsageOnError::Suppress);
  auto flags = std::make_shared<InstallFlags>();
  setUpInstallCommandLineFlags(*cmd, *flags);
  cmd->SetPreRun([flags](Command& self) { return verifyInstallInput(self); });
  cmd->SetRun([flags](Command& self) -> Result<void> {
    BREV_CHECK(CheckRoot());
    BREV_CHECK(bindInstallCommandLineFlags(self));
    return runInstallation(self, "install");
  });
  return cmd;
}

}  // namespace brev
