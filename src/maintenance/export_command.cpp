#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"

namespace brev {

std::unique_ptr<Command> MakeExport() {
  const std::string shortText = "Export Data Encryption Keys";
  auto cmd = std::make_unique<Command>(
      CommandText{"export", shortText, shortText + "\n\n" + help::kRootNote,
                  "sudo brevctl export --file path/to/dek/file.pem"},
      UsageOnError::Show);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

}  // namespace brev
