#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"

namespace brev {

std::unique_ptr<Command> MakeRestart() {
  const std::string shortText = "Restart Brevinode Services";
  auto cmd = std::make_unique<Command>(
      CommandText{"restart", shortText, shortText + "\n\n" + help::kRootNote, "sudo brevctl restart"},
      UsageOnError::Show);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

}  // namespace brev
