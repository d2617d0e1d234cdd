#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"

namespace brev {

std::unique_ptr<Command> MakeRecover() {
  const std::string shortText = "Recover a single node Brevinode cluster";
  auto cmd = std::make_unique<Command>(
      CommandText{"recover", shortText, shortText + "\n\n" + help::kInstallNotes,
                  "sudo brevctl recover --dek /path/to/dek "
                  "--recovery-code=0b7e39a2-5dc4-4e8f-9a61-3c2d84f7e905"},
      UsageOnError::Suppress);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

}  // namespace brev
