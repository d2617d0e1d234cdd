#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "lifecycle/command_flags.h"
#include "lifecycle/lifecycle_commands.h"

namespace brev {
namespace {

// The values the parser writes; owned by the command's handlers.
struct RecoverFlags {
  GuardedText recoveryCode;
  std::string dek;
  GuardedText passphrase;
  bool silent = false;
  int64_t timeoutSeconds = 0;
  std::string logLevel;
  std::string installDir;
  std::string apiURL;
  CloudRegion region;
  bool halvexRegistry = true;
  std::string registry;
  bool dev = false;
  std::string dist;
  std::string resolvConf;
  bool docker = false;
  std::string cloudAPIBaseURL;
  bool useBundle = false;
  DevelopmentFlags development;
};

void setUpRecoverCommandLineFlags(Command& cmd, RecoverFlags& f) {
  AddSecretFlag(cmd, "recovery-code", &f.recoveryCode, "recovery code to connect with the system");
  AddStringFlag(cmd, "dek", &f.dek, "", "specify path to DEK directory location");
  AddSecretFlag(cmd, "passphrase", &f.passphrase, "specify DEK file passphrase");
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
  AddBoolFlag(cmd, "halvex-registry", &f.halvexRegistry, true,
              "use the Pellodyn registry to download all Brevinode artifacts")
      ->group("");
  AddStringFlag(cmd, "registry", &f.registry, "",
                "specify private registry URL to download all Brevinode artifacts")
      ->group("");
  AddBoolFlag(cmd, "dev", &f.dev, false,
              "use to aid install by skipping system checks (deprecated, use force-proceed "
              "instead)");
  AddStringFlag(cmd, "dist", &f.dist, "k3s", "The kubernetes distribution to be installed")
      ->group("");
  AddStringFlag(cmd, "resolv-conf", &f.resolvConf, "", "specify resolv.conf file for K3S service")
      ->group("");
  AddBoolFlag(cmd, "docker", &f.docker, false,
              "if the kubernetes cluster should use docker for the container environment")
      ->group("");
  AddStringFlag(cmd, "cloud-api-base-url", &f.cloudAPIBaseURL, "", "Brevinode API URL")->group("");
  AddBoolFlag(cmd, "use-bundle", &f.useBundle, false,
              "if the Brevinode will be recovered from bundle or not")
      ->group("");
  AddDevelopmentFlags(cmd, f.development, "Custom Registry file for Pellodyn Brevinode artifacts");
  MarkDeprecated(cmd, {"dev", "silent"});
}

// Runs before the handler and reads the command line only.
Result<void> verifyRecoverInput(const Command& cmd) {
  BREV_CHECK(verifyKubernetesDistroInput(cmd));
  BREV_CHECK(verifyRecoveryCodeInput(cmd));
  BREV_CHECK(ensureHTTPSForAPIURL(cmd));
  return verifyDevelopmentKubeconfigInput(cmd);
}

}  // namespace

Result<void> bindRecoverCommandLineFlags(const Command& cmd) {
  BindFlags(cmd, {
                     {"dist", "kubernetes.distribution"},
                     {"resolv-conf", "kubernetes.resolvConf"},
                     {"silent", "setting.silent"},
                     {"timeout-seconds", "setting.timeoutseconds"},
                     {"loglevel", "log.level"},
                     {"network-install-wait-seconds", "setting.networkInstallWaitSeconds"},
                     {"dev", "setting.development"},
                     {"brev-kubeconfig", "setting.kubeconfig"},
                     {"docker", "brev.docker"},
                     {"cloud-api-base-url", "brev.cloudapibaseurl"},
                     {"devstack", "brev.devstack"},
                     {"inventory-file", "brev.inventoryfile"},
                     {"recovery-code", "brev.recoverycode"},
                     {"dek", "brev.dek"},
                     {"passphrase", "brev.passphrase"},
                     {"region", "brev.region"},
                     {"halvex-registry", "setting.halvexRegistry"},
                     {"region", "brev.region"},
                     {"install-dir", "installinfo.installdir"},
                     {"registry", "brev.privateRegistryURL"},
                     {"use-bundle", "brev.useBundle"},
                     {"halvex-registry-file", "setting.halvexRegistryFile"},
                     {"force-proceed", "setting.forceProceed"},
                 });
  // A given address replaces cloud-api-base-url's.
  std::string apiURL = BREV_TRY(cmd.FlagValue("api-url"));
  if (!apiURL.empty()) BindFlags(cmd, {{"api-url", "brev.cloudapibaseurl"}});
  BindFlags(cmd, {{"skip-img-verify", "setting.skipImageVerification"}});
  return {};
}

std::unique_ptr<Command> MakeRecover() {
  const std::string shortText = "Recover a single node Brevinode cluster";
  auto cmd = std::make_unique<Command>(
      CommandText{"recover", shortText,
                  shortText +
                      "\n\n"
                      "!!! note\n"
                      "    This command must be run with root privileges because it installs "
                      "system\n"
                      "    wide executables and configuration files in '/etc' and "
                      "'/usr/local/bin'.\n"
                      "    It requires root privileges to start the Brevinode systemd service.\n"
                      "    It connects to the Brevinode cluster using credentials from a file "
                      "which is\n"
                      "\tonly accessible to root users.\n"
                      "\n"
                      "!!! important\n"
                      "    When using `--install-dir`, carefully review related [hard disk "
                      "requirements][1]\n"
                      "\n"
                      "    [1]: " BREVCTL_DOCS_URL "/system-resources",
                  "sudo brevctl recover --dek /path/to/dek "
                  "--recovery-code=0b7e39a2-5dc4-4e8f-9a61-3c2d84f7e905"},
      UsageOnError::Suppress);
  auto flags = std::make_shared<RecoverFlags>();
  setUpRecoverCommandLineFlags(*cmd, *flags);
  cmd->SetPreRun([flags](Command& self) {
    DeprecationNotices(self, {"dev", "silent"});
    return verifyRecoverInput(self);
  });
  cmd->SetRun([flags](Command& self) -> Result<void> {
    BREV_CHECK(CheckRoot());
    BREV_CHECK(bindRecoverCommandLineFlags(self));
    return runInstallation(self, "recover");
  });
  return cmd;
}

}  // namespace brev
