#pragma once

#include <memory>

#include "cli/command.h"

// The constructors of the command tree, one per command, each defined in
// the room that owns the command's behaviour.
namespace brev {

std::unique_ptr<Command> MakeInstall();
std::unique_ptr<Command> MakePreflight();
std::unique_ptr<Command> MakeUninstall();
std::unique_ptr<Command> MakeExport();
std::unique_ptr<Command> MakeUpdate();
std::unique_ptr<Command> MakeConfig();
std::unique_ptr<Command> MakeSecurityUpdate();
std::unique_ptr<Command> MakeUpgrade();
std::unique_ptr<Command> MakeK3s();
std::unique_ptr<Command> MakeRestart();
std::unique_ptr<Command> MakeRecover();
std::unique_ptr<Command> MakeSupportBundle();
std::unique_ptr<Command> MakeDiagnosticTools();
std::unique_ptr<Command> MakeExec();
std::unique_ptr<Command> MakeVersion();
std::unique_ptr<Command> MakeConfigureLogging();
std::unique_ptr<Command> MakeImageVerify();
std::unique_ptr<Command> MakeStatus();

// The root command "brevctl" with every subcommand attached, in order.
std::unique_ptr<Command> MakeRootCommand();

// A handler for a command whose behaviour this build does not have yet:
// checks root like every handler, then fails with a clear message.
Result<void> NotAvailableYet(Command& cmd);

}  // namespace brev
