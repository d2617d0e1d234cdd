#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "preflight/checks.h"
#include "preflight/preflight_service.h"
#include "preflight/result.h"

// The preflight report for automation: one JSON document and an exit
// status that tells the outcome.
namespace brev {

// Exit statuses of `preflight --output json`. A failed command ends with 1
// and a refused command line with 2, as elsewhere in automation tools.
inline constexpr int kPreflightAllPassed = 0;
inline constexpr int kPreflightCommandFailed = 1;
inline constexpr int kPreflightBadInput = 2;
inline constexpr int kPreflightFailures = 3;
inline constexpr int kPreflightWarningsOnly = 4;

// 3 with any failure, else 4 with any warning, else 0.
int PreflightExitStatus(const analyze::Counts& counts);

// The exit status of a refused command line `typed`: 2 when it asked for a
// document (--output), 1 otherwise (as every command does).
int DocumentBadInputStatus(const std::vector<std::string>& typed);

// The host facts the checks judged: operating system, processors, memory,
// primary address, and the configuration the network checks used. A probe
// that fails leaves its fact null.
nlohmann::ordered_json PreflightHostFacts(PreflightService& service);

// {"version", "host", "checks": [{"name", "title", "verdict" ("pass",
// "warn", "fail" or "none"), "message", "details", "durationSeconds"}],
// "summary": {"failures", "warnings", "passes", "total"}}; checks in the
// order given (the report's order).
nlohmann::ordered_json PreflightDocument(const std::vector<TimedResult>& results,
                                         nlohmann::ordered_json host, std::string_view version);

}  // namespace brev
