/*
 * Runs the checks while an activity display is shown, then reports the results as log lines in
 * text mode or as the interactive report otherwise. LogPlainTextReport works from finished results
 * alone, so the JSON path can use it too.
 */
#include "preflight/preflight_report.h"

#include <string>

#include "host/step_display.h"
#include "log/logger.h"
#include "preflight/checks.h"

namespace brev {
namespace {

// Whatever is neither a pass nor a warning is logged as an error.
LogLevel levelOf(const analyze::Result& result) {
  if (result.IsPass()) return LogLevel::Info;
  if (result.IsWarn()) return LogLevel::Warning;
  return LogLevel::Error;
}

}  // namespace

void LogPlainTextReport(const std::vector<analyze::Result>& results) {
  Logger& log = CurrentLogger();
  analyze::Counts counts = analyze::CountByCriticality(results);
  log.Infof("{}\n\n", std::string(33, ' ') + "Brevinode Preflight Checks" + std::string(32, ' '));
  // The summary line takes the level of the worst outcome: no failures and two warnings log it as
  // a warning.
  LogLevel summaryLevel = counts.failures > 0   ? LogLevel::Error
                          : counts.warnings > 0 ? LogLevel::Warning
                                                : LogLevel::Info;
  log.Log(summaryLevel, fmt::format("({} - error, {} - warning, {} - success)\n\n", counts.failures,
                                    counts.warnings, counts.passes));
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Only the last result is followed by blank lines; an empty list prints none.
    const char* ending = i + 1 == results.size() ? "\n\n\n" : "";
    log.Log(levelOf(results[i]), fmt::format("{}{}", results[i].FormatPlainText(), ending));
  }
}

Result<void> runPreflightCommand(PreflightService& service) {
  CurrentLogger().Info("Running preflight checks...");
  auto& display = Services::Get<StepDisplay>();
  display.ActivityStarted();
  std::vector<analyze::Result> results = runPreflightChecks(service);
  // The display is stopped before either report starts, so that the two do not write to the
  // terminal together.
  display.ActivityEnded();

  if (service.IsTextMode()) {
    LogPlainTextReport(results);
    return {};
  }
  return RunInteractiveReport(results);
}

}  // namespace brev
