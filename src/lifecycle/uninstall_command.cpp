#include <string>

#include "cli/commands.h"

namespace brev {

std::unique_ptr<Command> MakeUninstall() {
  const std::string shortText = "Uninstall a single node Brevinode cluster";
  auto cmd = std::make_unique<Command>(
      CommandText{"uninstall", shortText,
                  shortText +
                      "\n\n"
                      "!!! note\n"
                      "    This command must be run with root privileges, because it uninstalls\n"
                      "    system-wide executables and configuration files in '/etc' and\n"
                      "    '/usr/local/bin' and stops the Brevinode systemd service.",
                  "sudo brevctl uninstall"},
      UsageOnError::Suppress);
  cmd->SetRun(NotAvailableYet);
  return cmd;
}

}  // namespace brev
