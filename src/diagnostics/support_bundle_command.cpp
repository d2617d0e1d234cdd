#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "config/config_store.h"
#include "diagnostics/support_bundle.h"

namespace brev {
namespace {

void setUpSupportBundleCommandLineFlags(Command& cmd, std::string& installDir) {
  AddStringFlag(cmd, "install-dir", &installDir, "",
                "specify directory where Brevinode installation is located");
}

Result<void> runSupportBundle(Command& cmd) {
  BREV_CHECK(CheckRoot());
  // Bound before the prologue so the installation directory is known.
  BindFlags(cmd, {{"install-dir", "installinfo.installdir"}});
  Store().SetDefault("HostCommandTimeout", "5s");
  BREV_CHECK(initCommand(cmd));
  // Sources that fail are skipped; only an archive that cannot be written
  // fails the command.
  BREV_CHECK(CollectSupportBundle());
  return {};
}

}  // namespace

std::unique_ptr<Command> MakeSupportBundle() {
  const std::string shortText = "Collect Brevinode logs for diagnosis";
  auto cmd = std::make_unique<Command>(
      CommandText{"support-bundle", shortText, shortText + "\n\n" + help::kRootNote,
                  "sudo brevctl support-bundle"},
      UsageOnError::Show);
  // The flag's value lives as long as the command; it reaches the
  // configuration through the store binding.
  auto installDir = std::make_shared<std::string>();
  setUpSupportBundleCommandLineFlags(*cmd, *installDir);
  cmd->SetRun([installDir](Command& self) { return runSupportBundle(self); });
  return cmd;
}

}  // namespace brev
