/*
 * Assembles the brevctl tree that Execute runs: each subcommand is built by its own function,
 * collected in one array and handed over to the root. The version command and the placeholder
 * handler for unavailable commands are defined here as well.
 */
#include <iostream>

#include "cli/commands.h"
#include "cli/root_check.h"
#include "cli/version.h"

namespace brev {

// The root check comes first, so its error takes precedence over the message about availability.
Result<void> NotAvailableYet(Command& cmd) {
  BREV_CHECK(CheckRoot());
  return Failf("\"{}\" is not available in this build of brevctl yet", cmd.CommandPath());
}

std::unique_ptr<Command> MakeVersion() {
  auto cmd = std::make_unique<Command>(
      CommandText{"version", "Print the version", "Print the version", " brevctl version"},
      UsageOnError::Show);
  // No root, configuration, installation or logger: just the two lines.
  cmd->SetRun([](Command&) -> Result<void> {
    std::cout << GetVersion() << "\n" << GetBuild() << "\n";
    return {};
  });
  return cmd;
}

std::unique_ptr<Command> MakeRootCommand() {
  // Built in registration order; the tree shows them in this order too.
  std::unique_ptr<Command> subcommands[] = {
      MakeInstall(),       MakePreflight(),       MakeUninstall(), MakeExport(),
      MakeUpdate(),        MakeUpgrade(),         MakeRestart(),   MakeRecover(),
      MakeSupportBundle(), MakeDiagnosticTools(), MakeVersion(),   MakeConfigureLogging(),
      MakeImageVerify(),   MakeStatus(),
  };
  auto root = std::make_unique<Command>(
      CommandText{"brevctl", "Manage a Brevinode",
                  "brevctl installs, checks, maintains, diagnoses and removes a Brevinode.", ""},
      UsageOnError::Show);
  // Execute would print the help without a handler too; this one adds the banner before it.
  root->SetRun([](Command& self) -> Result<void> {
    PrintHalvexBrevctlBanner();
    std::cout << self.HelpText();
    return {};
  });
  // Ownership moves to the root, leaving the array empty. Execute appends its built-in commands
  // later, so they follow these in help.
  for (auto& sub : subcommands) root->AddCommand(std::move(sub));
  return root;
}

}  // namespace brev
