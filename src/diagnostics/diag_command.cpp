#include <string>

#include "cli/commands.h"

namespace brev {

std::unique_ptr<Command> MakeExec() {
  const std::string shortText = "Execute a command in a diagnostic container";
  auto cmd = std::make_unique<Command>(
      CommandText{"exec", shortText,
                  shortText +
                      "\n\n"
                      "!!! note\n"
                      "    This command must be run with root privileges because it connects to the\n"
                      "    Brevinode cluster using credentials from a file which is only accessible to\n"
                      "    root users.\n"
                      "\n"
                      "!!! note\n"
                      "    For this command to be operational, existing Brevinode's must be updated to v1.0.51.",
                  "sudo brevctl diag exec"},
      UsageOnError::Show);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

std::unique_ptr<Command> MakeDiagnosticTools() {
  const std::string shortText = "Troubleshoot your Brevinode";
  // A group: invoked alone it prints its help.
  auto cmd = std::make_unique<Command>(CommandText{"diag [command]", shortText, shortText, ""},
                                       UsageOnError::Show);
  cmd->AddCommand(MakeExec());
  return cmd;
}

}  // namespace brev
