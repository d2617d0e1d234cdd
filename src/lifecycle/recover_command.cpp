/*
 * Builds the recover subcommand: its flags, the checks on its input and the handler that passes
 * control to the shared installation code. The parser writes into one RecoverFlags, which both
 * handlers hold through a shared_ptr. When the command runs, the input is verified first; then
 * root is checked, the flags are bound to configuration keys and runInstallation is called with
 * the name "recover".
 */
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "lifecycle/command_flags.h"
#include "lifecycle/lifecycle_commands.h"

namespace brev {
namespace {

// The values the parser writes; owned by the command's handlers.
struct RecoverFlags {
  GuardedText recoveryCode;
  std::string dek;
  GuardedText passphrase;
  RunFlags run;
  ArtifactSourceFlags source;
  bool useBundle = false;
  DevelopmentFlags development;
};

// Registers addresses of fields of f, so f must stay in place for as long as the command can still
// parse.
void setUpRecoverCommandLineFlags(Command& cmd, RecoverFlags& f) {
  AddSecretFlag(cmd, "recovery-code", &f.recoveryCode, "recovery code to connect with the system");
  AddStringFlag(cmd, "dek", &f.dek, "", "specify path to DEK directory location");
  AddSecretFlag(cmd, "passphrase", &f.passphrase, "specify DEK file passphrase");
  AddRunFlags(cmd, f.run);
  AddArtifactSourceFlags(cmd, f.source);
  // An empty group name keeps an option out of CLI11's help text, yet it still parses.
  AddBoolFlag(cmd, "use-bundle", &f.useBundle, false,
              "if the Brevinode will be recovered from bundle or not")
      ->group("");
  AddDevelopmentFlags(cmd, f.development, "Custom Registry file for Pellodyn Brevinode artifacts");
  MarkDeprecated(cmd, {"dev", "silent"});
}

// Runs before the handler and reads the command line only.
Result<void> verifyRecoverInput(const Command& cmd) {
  // The first check that fails ends the verification, so the user sees one problem at a time, in
  // this order.
  BREV_CHECK(verifyKubernetesDistroInput(cmd));
  BREV_CHECK(verifyRecoveryCodeInput(cmd));
  BREV_CHECK(ensureHTTPSForAPIURL(cmd));
  return verifyDevelopmentKubeconfigInput(cmd);
}

}  // namespace

// Only the recovery code is bound here; the other keys come from the binding shared with the
// installation.
Result<void> bindRecoverCommandLineFlags(const Command& cmd) {
  BindFlags(cmd, {{"recovery-code", "brev.recoverycode"}});
  return BindSharedInstallationFlags(cmd);
}

std::unique_ptr<Command> MakeRecover() {
  const std::string shortText = "Recover a single node Brevinode cluster";
  auto cmd = std::make_unique<Command>(
      CommandText{"recover", shortText,
                  shortText +
                      "\n\n"
                      "!!! note\n"
                      "    This command must be run with root privileges because it installs "
                      "system\n"
                      "    wide executables and configuration files in '/etc' and "
                      "'/usr/local/bin'.\n"
                      "    It requires root privileges to start the Brevinode systemd service.\n"
                      "    It connects to the Brevinode cluster using credentials from a file "
                      "which is\n"
                      "\tonly accessible to root users.\n"
                      "\n"
                      "!!! important\n"
                      "    When using `--install-dir`, carefully review related [hard disk "
                      "requirements][1]\n"
                      "\n"
                      "    [1]: " BREVCTL_DOCS_URL "/system-resources",
                  "sudo brevctl recover --dek /path/to/dek "
                  "--recovery-code=0b7e39a2-5dc4-4e8f-9a61-3c2d84f7e905"},
      UsageOnError::Suppress);
  // Parsing happens after MakeRecover has returned, so the options need a target that outlives
  // this function. The copies captured by the two handlers provide it.
  auto flags = std::make_shared<RecoverFlags>();
  setUpRecoverCommandLineFlags(*cmd, *flags);
  cmd->SetPreRun([flags](Command& self) {
    DeprecationNotices(self, {"dev", "silent"});
    return verifyRecoverInput(self);
  });
  cmd->SetRun([flags](Command& self) -> Result<void> {
    // Comes before the binding, so a call without root privileges stops before any flag reaches
    // the configuration.
    BREV_CHECK(CheckRoot());
    BREV_CHECK(bindRecoverCommandLineFlags(self));
    return runInstallation(self, "recover");
  });
  return cmd;
}

}  // namespace brev
