/*
 * Builds the "upgrade" command and its "k3s" subcommand, whose callback checks for root, prepares
 * the program and passes the host's k3s operations to PerformUpgrade.
 */
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "maintenance/upgrade.h"

namespace brev {

std::unique_ptr<Command> MakeK3s() {
  auto cmd = std::make_unique<Command>(
      CommandText{"k3s", "Upgrade k3s",
                  std::string("Upgrade existing k3s version\n\n") + help::kRootNote,
                  "sudo brevctl upgrade k3s"},
      UsageOnError::Show);
  // The flag is registered with a raw pointer to this string; the callback's captured copy of the
  // shared pointer keeps it alive, although the callback never reads it.
  auto installDir = std::make_shared<std::string>();
  AddStringFlag(*cmd, "install-dir", installDir.get(), "",
                "specify directory where Brevinode installation is located");
  cmd->SetRun([installDir](Command& self) -> Result<void> {
    BREV_CHECK(Services::Get<RootChecker>().CheckRoot());
    BindFlags(self, {{"install-dir", "installinfo.installdir"}});
    BREV_CHECK(initCommand(self));
    return PerformUpgrade(HostK3sUpgradeOps());
  });
  return cmd;
}

std::unique_ptr<Command> MakeUpgrade() {
  const std::string shortText = "Upgrade one of [k3s]";
  auto cmd = std::make_unique<Command>(CommandText{"upgrade", shortText, shortText, ""},
                                       UsageOnError::Show);
  // The parent only groups subcommands, so running it alone is an error.
  cmd->SetRun([](Command&) -> Result<void> { return Fail("Subcommand is required"); });
  cmd->AddCommand(MakeK3s());
  return cmd;
}

}  // namespace brev
