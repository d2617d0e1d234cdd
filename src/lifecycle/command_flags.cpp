/*
 * Registers the command-line flags that install and recover share, and maps flag names to
 * configuration keys. The Add functions give the parser pointers into a struct of the caller, so
 * that struct must outlive any parsing. BindSharedInstallationFlags then works by name alone, so a
 * renamed flag has to change in both places. Flags chained with group("") vanish from CLI11's help
 * but still parse.
 */
#include "lifecycle/command_flags.h"

#include <iostream>
#include <string>

#include <fmt/format.h>

#include "cli/prologue.h"

namespace brev {

void MarkDeprecated(Command& cmd, std::initializer_list<std::string_view> flags) {
  for (std::string_view flag : flags) {
    // get_option_no_throw returns null for an unknown name, so a flag this command never
    // registered is skipped without an error. The flags must therefore be added before this runs.
    if (CLI::Option* opt = cmd.Flags().get_option_no_throw("--" + std::string(flag))) {
      opt->group("");
    }
  }
}

void DeprecationNotices(const Command& cmd, std::initializer_list<std::string_view> flags) {
  for (std::string_view flag : flags) {
    if (!cmd.FlagChanged(flag)) continue;
    // The name is printed without its value: an operator who passes --dev sees "Flag --dev has
    // been deprecated, ...".
    std::cerr << fmt::format(
        "Flag --{} has been deprecated, This flag is deprecated and will be removed in the "
        "future.\n",
        flag);
  }
  std::cerr << std::flush;
}

void AddRunFlags(Command& cmd, RunFlags& f) {
  AddBoolFlag(cmd, "silent", &f.silent, false,
              "silent kubernetes installation without displaying event and progress bar "
              "(deprecated)");
  // The flag's default is 180, although the struct field starts at 0; the number to change is this
  // one.
  AddIntFlag(cmd, "timeout-seconds", &f.timeoutSeconds, 180,
             "the maximum timeout in seconds when waiting for each Brevinode service to be "
             "installed");
  AddStringFlag(cmd, "loglevel", &f.logLevel, "DEBUG", "file logging level");
  AddStringFlag(cmd, "install-dir", &f.installDir, "",
                "specify directory to have all Brevinode install artifacts");
  // The default must stay empty: BindSharedInstallationFlags takes an empty value to mean that the
  // flag was not given.
  AddStringFlag(cmd, "api-url", &f.apiURL, "", "specify SaaS API URL");
  AddRegionFlag(cmd, f.region);
}

void AddArtifactSourceFlags(Command& cmd, ArtifactSourceFlags& f) {
  AddBoolFlag(cmd, "halvex-registry", &f.halvexRegistry, true,
              "use the Pellodyn registry to download all Brevinode artifacts")
      ->group("");
  AddStringFlag(cmd, "registry", &f.registry, "",
                "specify private registry URL to download all Brevinode artifacts")
      ->group("");
  // The input checks read this flag back as text and compare it with "true". It loosens several of
  // them: the code may be missing, and "minikube" and a kubeconfig are accepted.
  AddBoolFlag(cmd, "dev", &f.dev, false,
              "use to aid install by skipping system checks (deprecated, use force-proceed "
              "instead)")
      ->group("");
  // The default passes verifyKubernetesDistroInput as it stands, so an operator who never sees
  // this hidden flag is not stopped by it.
  AddStringFlag(cmd, "dist", &f.dist, "k3s", "The kubernetes distribution to be installed")
      ->group("");
  AddStringFlag(cmd, "resolv-conf", &f.resolvConf, "", "specify resolv.conf file for K3S service")
      ->group("");
  AddBoolFlag(cmd, "docker", &f.docker, false,
              "if the kubernetes cluster should use docker for the container environment")
      ->group("");
  AddStringFlag(cmd, "cloud-api-base-url", &f.cloudAPIBaseURL, "", "Brevinode API URL")->group("");
}

Result<void> BindSharedInstallationFlags(const Command& cmd) {
  // The table also names flags that no Add function here registers, such as "dek", "passphrase"
  // and "use-bundle"; install adds those itself before it binds.
  BindFlags(cmd, {
                     {"silent", "setting.silent"},
                     {"timeout-seconds", "setting.timeoutseconds"},
                     {"loglevel", "log.level"},
                     {"install-dir", "installinfo.installdir"},
                     {"region", "brev.region"},
                     {"dek", "brev.dek"},
                     {"passphrase", "brev.passphrase"},
                     {"halvex-registry", "setting.halvexRegistry"},
                     {"registry", "brev.privateRegistryURL"},
                     {"dev", "setting.development"},
                     {"dist", "kubernetes.distribution"},
                     {"resolv-conf", "kubernetes.resolvConf"},
                     {"docker", "brev.docker"},
                     {"cloud-api-base-url", "brev.cloudapibaseurl"},
                     {"use-bundle", "brev.useBundle"},
                     {"devstack", "brev.devstack"},
                     {"inventory-file", "brev.inventoryfile"},
                     {"network-install-wait-seconds", "setting.networkInstallWaitSeconds"},
                     {"brev-kubeconfig", "setting.kubeconfig"},
                     {"halvex-registry-file", "setting.halvexRegistryFile"},
                     {"force-proceed", "setting.forceProceed"},
                     {"skip-img-verify", "setting.skipImageVerification"},
                 });
  // A failed lookup returns to the caller here, after the table above has already been bound.
  std::string apiURL = BREV_TRY(cmd.FlagValue("api-url"));
  // Both URL flags share one key. With --cloud-api-base-url=A and --api-url=B the key ends up with
  // B; without --api-url this step is skipped, since binding its empty value would displace A.
  if (!apiURL.empty()) BindFlags(cmd, {{"api-url", "brev.cloudapibaseurl"}});
  return {};
}

// Only the help text of "halvex-registry-file" differs between callers, so it is the one text
// passed in.
void AddDevelopmentFlags(Command& cmd, DevelopmentFlags& f, const std::string& registryFileHelp) {
  AddStringFlag(cmd, "devstack", &f.devstack, "", "Devstack identifier")->group("");
  AddStringFlag(cmd, "inventory-file", &f.inventoryFile, "",
                "inventory file path to be used during development")
      ->group("");
  AddIntFlag(cmd, "network-install-wait-seconds", &f.networkInstallWaitSeconds, 20,
             "number of seconds to wait for internal networking to be configured before "
             "continuing installation")
      ->group("");
  // A value here ends up in setting.kubeconfig, and runInstallation then leaves out
  // PerformInstallation. verifyDevelopmentKubeconfigInput therefore accepts it only together with
  // --dev.
  AddStringFlag(cmd, "brev-kubeconfig", &f.brevKubeconfig, "",
                "kubeconfig path to be used during development, to skip cluster deployment")
      ->group("");
  AddStringFlag(cmd, "halvex-registry-file", &f.halvexRegistryFile, "", registryFileHelp)
      ->group("");
  AddBoolFlag(cmd, "force-proceed", &f.forceProceed, false,
              "when specified, installation proceeds without meeting system requirements.")
      ->group("");
  AddBoolFlag(cmd, "skip-img-verify", &f.skipImgVerify, false,
              "skip container image signature verification using Connaisseur");
}

}  // namespace brev
