/*
 * Builds the "restart" command, whose action checks for root, runs the prologue and then restarts
 * the appliance named by the settings.
 */
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "maintenance/restart.h"

namespace brev {

std::unique_ptr<Command> MakeRestart() {
  const std::string shortText = "Restart Brevinode Services";
  auto cmd = std::make_unique<Command>(
      CommandText{"restart", shortText, shortText + "\n\n" + help::kRootNote,
                  "sudo brevctl restart"},
      UsageOnError::Show);
  // Held by shared pointer because parsing writes it and the action reads it after this function
  // has returned. The action must dereference it when it runs; a value copied here would still be
  // the default.
  auto wait = std::make_shared<bool>(false);
  AddBoolFlag(*cmd, "wait", wait.get(), false,
              "after the restart, wait until every restarted service has rolled out "
              "(within setting.timeoutSeconds)");
  cmd->SetRun([wait](Command& self) -> Result<void> {
    BREV_CHECK(CheckRoot());
    BREV_CHECK(initCommand(self));
    return RestartBrevinode(proxy::SettingsTarget(),
                            *wait ? WaitForRollout::Yes : WaitForRollout::No);
  });
  return cmd;
}

}  // namespace brev
