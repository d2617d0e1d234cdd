#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/help_notes.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "diagnostics/cluster_info_collector.h"
#include "diagnostics/host_program.h"
#include "diagnostics/support_bundle.h"

namespace brev {
namespace {

// The values the parser writes; owned by the command's handlers.
struct SupportBundleFlags {
  std::string installDir;
  bool noRedact = false;
  std::string since;
  std::string maxLogSize;
};

void setUpSupportBundleCommandLineFlags(Command& cmd, SupportBundleFlags& flags) {
  AddStringFlag(cmd, "install-dir", &flags.installDir, "",
                "specify directory where Brevinode installation is located");
  AddBoolFlag(cmd, "no-redact", &flags.noRedact, false,
              "keep passwords, tokens and keys in the bundle (it is then named "
              "...-UNREDACTED.zip); by default they are replaced by a marker");
  AddStringFlag(cmd, "since", &flags.since, "",
                "only collect container logs and time-stamped host log lines of this last "
                "stretch of time, for example 2h or 90m");
  AddStringFlag(cmd, "max-log-size", &flags.maxLogSize, "10MiB",
                "largest file kept whole in the bundle; a longer one keeps its beginning and its "
                "end (for example 512KiB, 50MiB; 0 keeps everything)");
}

// The flags as bundle options, or what is wrong with them.
Result<BundleOptions> bundleOptions(const Command& cmd) {
  BundleOptions options;
  if (BREV_TRY(cmd.FlagValue("no-redact")) == "true") options.redaction = Redaction::Off;
  std::string since = BREV_TRY(cmd.FlagValue("since"));
  if (!since.empty()) {
    auto parsed = ParseDuration(since);
    if (!parsed || parsed->count() <= 0) {
      return Failf(
          "invalid argument \"{}\" for \"--since\" flag: give a positive duration "
          "such as 30m or 2h",
          since);
    }
    // Whole seconds, rounded up so that the window is never shorter.
    options.since = std::chrono::ceil<std::chrono::seconds>(*parsed);
  }
  std::string maxSize = BREV_TRY(cmd.FlagValue("max-log-size"));
  auto bytes = ParseByteSize(maxSize);
  if (!bytes) {
    return Failf(
        "invalid argument \"{}\" for \"--max-log-size\" flag: give a size such as "
        "512KiB or 10MiB, or 0 for no limit",
        maxSize);
  }
  options.maxMemberBytes = *bytes;
  return options;
}

// `options` are the flags' values, read by the validation step.
Result<void> runSupportBundle(Command& cmd, BundleOptions options) {
  BREV_CHECK(CheckRoot());
  // Bound before the prologue so the installation directory is known.
  BindFlags(cmd, {{"install-dir", "installinfo.installdir"}});
  BREV_CHECK(initCommand(cmd));
  // The configuration is read by now, so a configured limit counts.
  options.hostCommandLimit = HostCommandTimeout();
  // Sources that fail are skipped; only an archive that cannot be written
  // fails the command.
  BREV_CHECK(CollectSupportBundle(options));
  return {};
}

}  // namespace

std::unique_ptr<Command> MakeSupportBundle() {
  const std::string shortText = "Collect Brevinode logs for diagnosis";
  auto cmd = std::make_unique<Command>(
      CommandText{"support-bundle", shortText, shortText + "\n\n" + help::kRootNote,
                  "sudo brevctl support-bundle"},
      UsageOnError::Show);
  // The flags' values live as long as the command; the installation
  // directory reaches the configuration through the store binding.
  auto flags = std::make_shared<SupportBundleFlags>();
  setUpSupportBundleCommandLineFlags(*cmd, *flags);
  // Bad values are refused before anything is collected (or the prologue
  // writes anything); the handler takes the options as read here.
  auto options = std::make_shared<BundleOptions>();
  cmd->SetPreRun([flags, options](Command& self) -> Result<void> {
    *options = BREV_TRY(bundleOptions(self));
    return {};
  });
  cmd->SetRun([flags, options](Command& self) { return runSupportBundle(self, *options); });
  return cmd;
}

}  // namespace brev
