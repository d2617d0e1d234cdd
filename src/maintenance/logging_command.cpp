#include <string>

#include "cli/commands.h"

namespace brev {

std::unique_ptr<Command> MakeConfigureLogging() {
  const std::string shortText = "Configure Brevinode Logging";
  auto cmd = std::make_unique<Command>(
      CommandText{"logging", shortText, shortText, "sudo ./brevctl logging --level debug"},
      UsageOnError::Show);
  cmd->SetHidden();
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

}  // namespace brev
