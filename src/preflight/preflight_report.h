#pragma once

#include <vector>

#include "common/error.h"
#include "preflight/preflight_service.h"
#include "preflight/result.h"

namespace brev {

// Runs the catalogue while the spinner turns, then shows the results: as
// plain lines through the logger in text mode, otherwise as the interactive
// full-screen report. Failed checks are verdicts, not errors: only a report
// that cannot be shown fails.
Result<void> runPreflightCommand(PreflightService& service);

// The plain-text report: title, summary, one line per result.
void LogPlainTextReport(const std::vector<analyze::Result>& results);

// The interactive report on the controlling terminal, until the operator
// quits.
Result<void> RunInteractiveReport(const std::vector<analyze::Result>& results);

}  // namespace brev
