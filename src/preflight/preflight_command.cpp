#include <string>

#include "cli/commands.h"

namespace brev {

std::unique_ptr<Command> MakePreflight() {
  const std::string shortText = "Run prerequisite checks for installing Brevinode";
  auto cmd = std::make_unique<Command>(
      CommandText{"preflight", shortText,
                  shortText +
                      "\n\n"
                      "`brevctl preflight` identifies environmental or prerequisite problems\n"
                      "before an installation, so that they can be resolved before you run\n"
                      "`brevctl install`.\n"
                      "\n"
                      "!!! note\n"
                      "    This command must be run with root privileges, because root\n"
                      "    privileges are a prerequisite of `brevctl install`.",
                  "sudo brevctl preflight"},
      UsageOnError::Suppress);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

}  // namespace brev
