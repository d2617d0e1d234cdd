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
  cmd->SetRun([](Command& self) -> Result<void> {
    BREV_CHECK(CheckRoot());
    BREV_CHECK(initCommand(self));
    return RestartBrevinode(self);
  });
  return cmd;
}

}  // namespace brev
