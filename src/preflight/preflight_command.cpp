/*
 * Builds the `preflight` command and runs the host checks either for people or as one JSON
 * document. MakePreflight ties the flags to a shared PreflightFlags, and its run handler chooses
 * the path by whether `output` is empty. Both paths check for root, bind the flags to
 * configuration keys, call initCommand and set HalvexRegistry before they create the probe service
 * and run the checks. The JSON path also turns the verdicts into an exit status, while the other
 * hands the service to runPreflightCommand.
 */
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/build_info.h"
#include "cli/commands.h"
#include "cli/prologue.h"
#include "cli/root_check.h"
#include "config/configuration.h"
#include "log/logger.h"
#include "preflight/preflight_command.h"
#include "preflight/preflight_json.h"
#include "preflight/preflight_report.h"
#include "preflight/preflight_service.h"
#include "term/stdout_aside.h"

namespace brev {
namespace {

// The values the parser writes; owned by the command's handlers.
struct PreflightFlags {
  // Of these members the handlers read only `output` directly; they ask the command for `text` by
  // flag name.
  bool text = false;
  CloudRegion region;
  std::string installDir;
  std::string apiURL;
  std::string cloudAPIBaseURL;
  std::string registry;
  std::string devstack;
  bool useBundle = false;
  std::string output;  // "" (the reports for people) or "json"
};

// The parser keeps pointers and references into `flags`, so `flags` must live as long as `cmd` can
// parse. An option in the group "" is still accepted but does not appear in the help.
void setUpPreflightCommandLineFlags(Command& cmd, PreflightFlags& flags) {
  AddBoolFlag(cmd, "text", &flags.text, false,
              "Allows you to print the preflight check as plain text");
  AddRegionFlag(cmd, flags.region);
  AddStringFlag(cmd, "install-dir", &flags.installDir, "",
                "specify directory which will have all Brevinode install artifacts");
  AddStringFlag(cmd, "api-url", &flags.apiURL, "", "specify SaaS API URL");
  AddStringFlag(cmd, "cloud-api-base-url", &flags.cloudAPIBaseURL, "", "SaaS API URL")->group("");
  AddStringFlag(cmd, "registry", &flags.registry, "",
                "specify private registry URL to download all Brevinode artifacts")
      ->group("");
  AddStringFlag(cmd, "devstack", &flags.devstack, "", "Devstack identifier")->group("");
  AddBoolFlag(cmd, "use-bundle", &flags.useBundle, false,
              "if the Brevinode will be installed from bundle or not")
      ->group("");
  // Taking the value through a callback lets a wrong format be refused during parsing, before any
  // check runs. With "--output=yaml" the callback throws and `output` stays empty; "--output=json"
  // stores "json".
  cmd.Flags()
      .add_option_function<std::string>(
          "--output",
          [&flags](const std::string& value) {
            if (value != "json") {
              throw CLI::ValidationError(fmt::format(
                  "invalid argument \"{}\" for \"--output\" flag: the only format is \"json\"",
                  value));
            }
            flags.output = value;
          },
          "print one JSON document for automation on standard output instead of the report; "
          "the exit status then tells the outcome: 0 all checks passed, 4 warnings only, 3 at "
          "least one failure, 1 the command itself failed, 2 bad input (only \"json\")")
      ->type_name("string")
      ->group("Flags");
}

// --output json: the same checks, judged the same way, reported as one
// document; the plain-text report (with --text) goes to standard error.
Result<void> runPreflightForAutomation(Command& cmd) {
  // Must come before the other steps: whatever they print has to stay off standard output, which
  // is to carry nothing but the document written through `aside`.
  StdoutAside aside;
  BREV_CHECK(CheckRoot());
  BREV_CHECK(bindPreflightCommandLineFlags(cmd));
  BREV_CHECK(initCommand(cmd));
  // Set before the service is made, as in runPreflight, so that both paths judge the host by the
  // same rules.
  Config().Setting.HalvexRegistry = true;
  std::string text = BREV_TRY(cmd.FlagValue("text"));
  bool plain = text == "true" || text == "1";
  auto service =
      Services::Get<PreflightFactory>().NewPreflight(plain ? TextMode::On : TextMode::Off);
  // No spinner: nobody watches a terminal here.
  CurrentLogger().Info("Running preflight checks...");
  std::vector<TimedResult> timed = runPreflightChecksTimed(*service);
  std::vector<analyze::Result> results;
  // The text report and the counting take bare results, so the timings are dropped here; the
  // document below still gets the timed list.
  for (const auto& t : timed) results.push_back(t.result);
  if (plain) LogPlainTextReport(results);
  auto document = PreflightDocument(timed, PreflightHostFacts(*service), kBuildVersion);
  // Messages can carry bytes from the host that are not valid UTF-8. The default handler of dump
  // would throw on them; `replace` writes a replacement character instead, so a document still
  // comes out.
  BREV_CHECK(aside.Write(
      document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n"));
  // Reached only once the document is written. Failed checks do not make this function fail; they
  // show in the status alone, so one failure and two warnings end with 3.
  cmd.SetExitStatus(PreflightExitStatus(analyze::CountByCriticality(results)));
  return {};
}

Result<void> runPreflight(Command& cmd) {
  BREV_CHECK(CheckRoot());
  BREV_CHECK(bindPreflightCommandLineFlags(cmd));
  BREV_CHECK(initCommand(cmd));
  // The preflight always judges the host as a registry-mode install would,
  // so the SELinux package is required on the RHEL family.
  Config().Setting.HalvexRegistry = true;
  std::string text = BREV_TRY(cmd.FlagValue("text"));
  bool plain = text == "true" || text == "1";  // "--text" or "--text=true"
  auto service =
      Services::Get<PreflightFactory>().NewPreflight(plain ? TextMode::On : TextMode::Off);
  // The verdicts do not set an exit status on this path; only an error from the report itself is
  // passed on.
  return runPreflightCommand(*service);
}

}  // namespace

// A later binding of a key replaces an earlier one, so a non-empty
// api-url wins over cloud-api-base-url.
Result<void> bindPreflightCommandLineFlags(const Command& cmd) {
  BindFlags(cmd, {{"region", "brev.region"},
                  {"cloud-api-base-url", "brev.cloudapibaseurl"},
                  {"devstack", "brev.devstack"},
                  {"install-dir", "installinfo.installdir"},
                  {"registry", "brev.privateRegistryURL"}});
  std::string apiURL = BREV_TRY(cmd.FlagValue("api-url"));
  // An empty api-url must stay unbound, or it would replace the cloud-api-base-url binding with an
  // empty value. With only cloud-api-base-url given, that value is used; with both given, api-url
  // is.
  if (!apiURL.empty()) BindFlags(cmd, {{"api-url", "brev.cloudapibaseurl"}});
  BindFlags(cmd, {{"use-bundle", "brev.useBundle"}});
  return {};
}

std::unique_ptr<Command> MakePreflight() {
  const std::string shortText = "Run prerequisite checks for installing Brevinode";
  auto cmd = std::make_unique<Command>(
      CommandText{
          "preflight", shortText,
          shortText +
              "\n\n"
              "The `brevctl preflight` command is designed to streamline and improve the "
              "installation process of Brevinodes.\n"
              "It identifies any environmental or prerequisite issues that could hinder the "
              "successful deployment of Brevinodes\n"
              "so you can resolve them before the installation process begins.\n"
              "\n"
              "!!! note\n"
              "    This command must be run with root privileges because that is one of the "
              "prerequisites of `brevctl install`.",
          "sudo brevctl preflight"},
      UsageOnError::Suppress);
  // Shared because the parser writes into it through plain pointers after this function has
  // returned. The copies held by the two handlers below keep it alive with the command.
  auto flags = std::make_shared<PreflightFlags>();
  setUpPreflightCommandLineFlags(*cmd, *flags);
  cmd->SetPreRun([flags](Command& self) { return ensureHTTPSForAPIURL(self); });
  // `output` is tested when the command runs, not here, because the parser has not filled it in
  // yet.
  cmd->SetRun([flags](Command& self) {
    return flags->output.empty() ? runPreflight(self) : runPreflightForAutomation(self);
  });
  // A refused command line never reaches the run handler, so its exit status has to be chosen
  // separately, from the words as typed.
  cmd->SetBadInputStatus(DocumentBadInputStatus);
  return cmd;
}

}  // namespace brev
