/*
 * Builds the "update" command tree: MakeUpdate creates the parent and attaches the commands made
 * by the other factories. The run callbacks of those subcommands follow one order: root check,
 * initCommand, then a single call into the maintenance code that does the work. BREV_CHECK returns
 * early when a step fails, so nothing is changed before the root check has passed. Where option
 * values are needed, they travel through a heap-allocated struct shared with the callback.
 */
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "maintenance/update_config.h"
#include "maintenance/update_proxy.h"
#include "maintenance/upgrade.h"

namespace brev {

namespace {

// Takes no options for the proxy values: UpdateProxyConfig reads them from the configuration
// (Brev.ProxyValues).
std::unique_ptr<Command> makeProxyConfig() {
  const std::string shortText = "Update existing Brevinode proxy config";
  auto cmd = std::make_unique<Command>(
      CommandText{"proxy-config ", shortText, shortText + "\n\n\n\n" + help::kRootNote,
                  "sudo brevctl update proxy-config"},
      UsageOnError::Show);
  cmd->SetRun([](Command& self) -> Result<void> {
    BREV_CHECK(CheckRoot());
    BREV_CHECK(initCommand(self));
    return UpdateProxyConfig(proxy::SettingsTarget());
  });
  return cmd;
}

struct ConfigFlags {
  std::string apiURL;
  std::string gRPCPort;
  // False is both the default and a valid choice, so this field alone cannot show whether the flag
  // was given; the run callback asks FlagChanged for that.
  bool enableTrustStore = false;
};

struct SecurityFlags {
  std::string installDir;
  std::string registriesFile;
};

}  // namespace

std::unique_ptr<Command> MakeConfig() {
  const std::string shortText = "Update existing Brevinode config";
  auto cmd = std::make_unique<Command>(
      CommandText{"config ", shortText, shortText + "\n\n\n" + help::kRootNote,
                  "sudo brevctl update config --api-url=xxxx --gRPCPort=443"},
      UsageOnError::Show);
  // The flags are registered with raw pointers into this struct. The shared pointer captured by
  // the run callback keeps it alive after this function returns.
  auto flags = std::make_shared<ConfigFlags>();
  AddStringFlag(*cmd, "api-url", &flags->apiURL, "", "SaaS API URL");
  AddStringFlag(*cmd, "gRPCPort", &flags->gRPCPort, "", "SaaS gRPC Port");
  AddBoolFlag(*cmd, "enable-trust-store", &flags->enableTrustStore, false,
              "Enable or disable the CA certificates trust store");
  cmd->SetPreRun([](Command& self) { return ensureHTTPSForAPIURL(self); });
  cmd->SetRun([flags](Command& self) -> Result<void> {
    BREV_CHECK(Services::Get<RootChecker>().CheckRoot());
    BREV_CHECK(initCommand(self));
    UpdateConfigRequest request{flags->apiURL, flags->gRPCPort, std::nullopt};
    // Only a value given on the command line touches the trust store.
    if (self.FlagChanged("enable-trust-store")) request.enableTrustStore = flags->enableTrustStore;
    return UpdateBrevinodeConfig(proxy::SettingsTarget(), request);
  });
  return cmd;
}

std::unique_ptr<Command> MakeSecurityUpdate() {
  const std::string shortText = "Security update";
  auto cmd = std::make_unique<Command>(
      CommandText{"security", shortText,
                  shortText +
                      "\n\n"
                      "!!! note\n"
                      "    This command must be run with root privileges, because it modify "
                      "registries.yaml file usually in root \"etc\" directory.",
                  "sudo brevctl update security --registries-file path/to/registries.yaml"},
      UsageOnError::Show);
  auto flags = std::make_shared<SecurityFlags>();
  AddStringFlag(*cmd, "install-dir", &flags->installDir, "",
                "specify directory where Brevinode installation is located");
  AddStringFlag(*cmd, "registries-file", &flags->registriesFile, "/etc/rancher/k3s/registries.yaml",
                "registries.yaml file path");
  cmd->SetRun([flags](Command& self) -> Result<void> {
    BREV_CHECK(Services::Get<RootChecker>().CheckRoot());
    // The callback does not read flags->installDir; the flag is tied to the configuration key
    // installinfo.installdir instead.
    BindFlags(self, {{"install-dir", "installinfo.installdir"}});
    BREV_CHECK(initCommand(self));
    // The restart is handed over as a function, so UpdateSecurity decides when it runs: only after
    // the new registries file has been written.
    return UpdateSecurity(flags->registriesFile, RestartHostK3s);
  });
  return cmd;
}

std::unique_ptr<Command> MakeUpdate() {
  const std::string shortText = "Update one of [proxy-config, config]";
  auto cmd = std::make_unique<Command>(CommandText{"update", shortText, shortText, ""},
                                       UsageOnError::Show);
  // Without a subcommand there is nothing to update, so the parent does no work of its own and
  // reports an error.
  cmd->SetRun([](Command&) -> Result<void> { return Fail("Subcommand is required"); });
  cmd->AddCommand(makeProxyConfig());
  cmd->AddCommand(MakeConfig());
  cmd->AddCommand(MakeSecurityUpdate());
  return cmd;
}

}  // namespace brev
