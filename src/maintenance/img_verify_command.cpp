/*
 * Builds the "img-verify" command, whose action checks for root, runs the prologue and then hands
 * the positional arguments unchanged to ConfigureImageVerification, which checks the value itself
 * and treats an empty list as a request for the current mode.
 */
#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "maintenance/image_verify.h"

namespace brev {

std::unique_ptr<Command> MakeImageVerify() {
  const std::string shortText = "Enable or disable container image signature verification";
  auto cmd = std::make_unique<Command>(
      CommandText{"img-verify [true|false]", shortText, shortText + "\n\n" + help::kRootNote,
                  "sudo brevctl img-verify true\nsudo brevctl img-verify false"},
      UsageOnError::Show);
  cmd->AcceptArgs();
  cmd->SetRun([](Command& self) -> Result<void> {
    BREV_CHECK(CheckRoot());
    BREV_CHECK(initCommand(self));
    return ConfigureImageVerification(self.Args());
  });
  return cmd;
}

}  // namespace brev
