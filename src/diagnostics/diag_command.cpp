#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "config/configuration.h"
#include "diagnostics/diagnostic_shell.h"

namespace brev {
namespace {

struct ExecFlags {
  std::string image;
  bool reset = false;
};

void setUpDiagnosticToolsCLIFlags(Command& cmd, ExecFlags& flags) {
  AddStringFlag(cmd, "image", &flags.image, "",
                "supply your own image for the diagnostic tools container");
  AddBoolFlag(cmd, "reset", &flags.reset, false, "destroys the namespace and creates a new one");
}

void bindExecCLIFlags(Command& cmd, const ExecFlags& flags) {
  // The image also goes straight into the record: configuration loading
  // keeps a configured image and only fills in the default when empty.
  // Bound only when given: a bound flag's empty default would otherwise
  // override the configured image with nothing.
  if (cmd.FlagChanged("image")) {
    Config().Setting.Image = flags.image;
    BindFlags(cmd, {{"image", "setting.image"}});
  }
  BindFlags(cmd, {{"reset", "setting.reset"}});
}

}  // namespace

std::unique_ptr<Command> MakeExec() {
  const std::string shortText = "Execute a command in a diagnostic container";
  auto cmd = std::make_unique<Command>(
      CommandText{
          "exec", shortText,
          shortText +
              "\n\n"
              "!!! note\n"
              "    This command must be run with root privileges because it connects to the\n"
              "    Brevinode cluster using credentials from a file which is only accessible to\n"
              "    root users.\n"
              "\n"
              "!!! note\n"
              "    For this command to be operational, existing Brevinode's must be updated to "
              "v1.0.51.",
          "sudo brevctl diag exec"},
      UsageOnError::Show);
  auto flags = std::make_shared<ExecFlags>();
  setUpDiagnosticToolsCLIFlags(*cmd, *flags);
  cmd->SetRun([flags](Command& self) -> Result<void> {
    BREV_CHECK(CheckRoot());
    bindExecCLIFlags(self, *flags);
    BREV_CHECK(initCommand(self));
    return RunDiagnosticShell();
  });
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
