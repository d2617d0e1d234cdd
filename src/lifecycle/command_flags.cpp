#include "lifecycle/command_flags.h"

#include <iostream>
#include <string>

#include <fmt/format.h>

namespace brev {

CLI::Option* AddRegionFlag(Command& cmd, CloudRegion& region) {
  region.Assign("us");
  return cmd.Flags()
      .add_option_function<std::string>(
          "--region",
          [&region](const std::string& value) {
            if (auto set = region.Set(value); !set) {
              throw CLI::ValidationError(
                  fmt::format("invalid argument \"{}\" for \"--region\" flag: {}", value,
                              set.error().message()));
            }
          },
          "cloud region. Allowed \"us\" or \"eu\"")
      ->default_str("us")
      ->type_name(CloudRegion::Type())
      ->group("Flags");
}

void MarkDeprecated(Command& cmd, std::initializer_list<std::string_view> flags) {
  for (std::string_view flag : flags) {
    if (CLI::Option* opt = cmd.Flags().get_option_no_throw("--" + std::string(flag))) {
      opt->group("");
    }
  }
}

void DeprecationNotices(const Command& cmd, std::initializer_list<std::string_view> flags) {
  for (std::string_view flag : flags) {
    if (!cmd.FlagChanged(flag)) continue;
    std::cerr << fmt::format(
        "Flag --{} has been deprecated, This flag is deprecated and will be removed in the "
        "future.\n",
        flag);
  }
  std::cerr << std::flush;
}

void AddDevelopmentFlags(Command& cmd, DevelopmentFlags& f, const std::string& registryFileHelp) {
  AddStringFlag(cmd, "devstack", &f.devstack, "", "Devstack identifier")->group("");
  AddStringFlag(cmd, "inventory-file", &f.inventoryFile, "",
                "inventory file path to be used during development")
      ->group("");
  AddIntFlag(cmd, "network-install-wait-seconds", &f.networkInstallWaitSeconds, 20,
             "number of seconds to wait for internal networking to be configured before "
             "continuing installation")
      ->group("");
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
