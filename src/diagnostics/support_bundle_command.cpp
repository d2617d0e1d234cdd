#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"

namespace brev {

std::unique_ptr<Command> MakeSupportBundle() {
  const std::string shortText = "Collect Brevinode logs for diagnosis";
  auto cmd = std::make_unique<Command>(
      CommandText{"support-bundle", shortText, shortText + "\n\n" + help::kRootNote,
                  "sudo brevctl support-bundle"},
      UsageOnError::Show);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

}  // namespace brev
