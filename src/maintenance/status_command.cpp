/*
 * Defines the `status` command: its flags, its help and its run, which gathers the facts, judges
 * them and prints either text or one JSON document. A bad flag value is refused while the command
 * line is parsed, before anything is queried. An unhealthy result is not an error of the command:
 * it is passed on through the exit status, while a returned error means that the command itself
 * failed.
 */
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/build_info.h"
#include "cli/commands.h"
#include "cli/help_notes.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "log/logger.h"
#include "maintenance/status.h"
#include "preflight/preflight_json.h"
#include "term/stdout_aside.h"

namespace brev {
namespace {

// Each query's time limit: the answer comes within it even when the API
// server accepts connections and never answers.
constexpr std::chrono::seconds kQueryLimit{5};

// The 5 seconds and the exit statuses are written out as text, so a change to kQueryLimit or to
// the kStatus constants has to be repeated here.
constexpr const char* kStatusHelp =
    "The installation record, an unfinished installation, the k3s service (judged\n"
    "when the cluster is this host's k3s), the API server and the node, the\n"
    "appliance's deployments (ready/total per namespace), the appliance's active\n"
    "state from its status service, image verification and the cloud address.\n"
    "Every query runs at once, each within 5 seconds.\n"
    "\n"
    "Exit status (also with --output json, which prints one JSON document on\n"
    "standard output and the log lines on standard error):\n"
    "    0  healthy\n"
    "    4  warnings only (a deployment still rolling out, an unfinished installation)\n"
    "    3  at least one failure (the API server down, the appliance inactive, ...)\n"
    "    5  Brevinode is not installed on this host\n"
    "    1  the command itself failed\n"
    "    2  bad input (an unknown flag, --output other than text or json)\n";

// Filled in by the option's callback and read by the run; text is the form when the flag is not
// given.
struct StatusFlags {
  std::string output = "text";
};

Result<void> runStatus(Command& cmd, const StatusFlags& flags) {
  const bool json = flags.output == "json";
  // For a document, everything but the document goes to standard error.
  std::unique_ptr<StdoutAside> aside;
  // Done before the root check and the set-up, so that whatever those print is already kept out of
  // the document.
  if (json) aside = std::make_unique<StdoutAside>();
  BREV_CHECK(CheckRoot());
  BREV_CHECK(initCommand(cmd));
  CurrentLogger().Debug("Querying the Brevinode's status");
  StatusFacts facts = GatherStatus(kQueryLimit);
  StatusReport report = JudgeStatus(facts);
  for (const StatusRow& row : report.rows) {
    CurrentLogger().Debugf("status {}: {}", row.name, row.message);
  }
  if (json) {
    auto document = StatusDocument(facts, report, kBuildVersion);
    // The messages can contain output of other programs. With the replace handler, bytes that are
    // not valid UTF-8 become replacement characters; the default handler would throw and no
    // document would be printed.
    BREV_CHECK(aside->Write(
        document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n"));
  } else {
    std::cout << StatusText(report) << std::flush;
  }
  // Set only after the report was written, so a failed write ends as an error of the command.
  cmd.SetExitStatus(StatusExitStatus(report));
  return {};
}

}  // namespace

std::unique_ptr<Command> MakeStatus() {
  const std::string shortText = "Show whether the Brevinode on this host is healthy";
  auto cmd = std::make_unique<Command>(
      CommandText{"status", shortText, shortText + "\n\n" + kStatusHelp + "\n" + help::kRootNote,
                  "sudo brevctl status\nsudo brevctl status --output json"},
      UsageOnError::Show);
  // Shared by both lambdas below, which run after this function has returned; a local object would
  // be gone by then.
  auto flags = std::make_shared<StatusFlags>();
  cmd->Flags()
      .add_option_function<std::string>(
          "--output",
          [flags](const std::string& value) {
            if (value != "text" && value != "json") {
              throw CLI::ValidationError(fmt::format(
                  "invalid argument \"{}\" for \"--output\" flag: use \"text\" or \"json\"",
                  value));
            }
            flags->output = value;
          },
          "the report's form: \"text\" for people or \"json\" for automation")
      ->default_str("text")
      ->type_name("string")
      ->group("Flags");
  cmd->SetRun([flags](Command& self) { return runStatus(self, *flags); });
  cmd->SetBadInputStatus(DocumentBadInputStatus);
  return cmd;
}

}  // namespace brev
