/*
 * Turns check results and host facts into the JSON document and maps outcomes to exit statuses.
 * PreflightHostFacts queries the probe service and the configuration, and its object is passed to
 * PreflightDocument as `host`. The ordered JSON type keeps keys in insertion order, so the order
 * of the assignments is the order in the output.
 */
#include "preflight/preflight_json.h"

#include <algorithm>
#include <cmath>

#include "config/configuration.h"

namespace brev {
namespace {

// Without a default label the compiler can warn when a new verdict is not handled here.
const char* verdictOf(const analyze::Result& result) {
  switch (result.Outcome) {
    case analyze::Verdict::Fail: return "fail";
    case analyze::Verdict::Warn: return "warn";
    case analyze::Verdict::Pass: return "pass";
    case analyze::Verdict::None: break;
  }
  return "none";
}

// A failed probe becomes null and its error text is dropped, so one missing fact does not prevent
// the document.
template <class T>
nlohmann::ordered_json valueOrNull(const Result<T>& probed) {
  if (!probed) return nullptr;
  return *probed;
}

}  // namespace

int DocumentBadInputStatus(const std::vector<std::string>& typed) {
  // Looks at the raw words because parsing has failed. "--output json" matches the first test and
  // "--output=yaml" the prefix test, while "--outputs" matches neither.
  bool document = std::any_of(typed.begin(), typed.end(), [](const std::string& word) {
    return word == "--output" || word.rfind("--output=", 0) == 0;
  });
  return document ? kPreflightBadInput : kPreflightCommandFailed;
}

// Failures are tested first, so one failure among five warnings gives 3. An empty run has neither
// and gives 0.
int PreflightExitStatus(const analyze::Counts& counts) {
  if (counts.failures > 0) return kPreflightFailures;
  if (counts.warnings > 0) return kPreflightWarningsOnly;
  return kPreflightAllPassed;
}

nlohmann::ordered_json PreflightHostFacts(PreflightService& service) {
  // The configuration is read at call time, so the command must have bound its flags and
  // initialised before this call.
  const Configuration& config = Config();
  nlohmann::ordered_json host;
  host["distribution"] = config.OsInfo.Distribution;
  host["distributionVersion"] = config.OsInfo.Version;
  host["architecture"] = config.OsInfo.Architecture;
  host["cpus"] = valueOrNull(service.GetSystemCPU());
  host["memoryBytes"] = valueOrNull(service.GetSystemMemory());
  host["primaryAddress"] = valueOrNull(service.GetVMIP());
  host["installDir"] = config.InstallInfo.InstallDir;
  host["region"] = config.Brev.Region.String();
  host["cloudAPIBaseURL"] = config.Brev.CloudAPIBaseURL;
  host["clusterCIDR"] = config.Kubernetes.ClusterCIDR;
  host["serviceCIDR"] = config.Kubernetes.ServiceCIDR;
  return host;
}

nlohmann::ordered_json PreflightDocument(const std::vector<TimedResult>& results,
                                         nlohmann::ordered_json host, std::string_view version) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  // Bare copies of the results, since CountByCriticality does not take timed ones.
  std::vector<analyze::Result> plain;
  plain.reserve(results.size());
  for (const TimedResult& timed : results) {
    const analyze::Result& r = timed.result;
    // Converted to fractional seconds, then rounded to three decimals below: 1.23456 becomes
    // 1234.56, rounds to 1235 and is written as 1.235.
    double seconds = std::chrono::duration<double>(timed.took).count();
    checks.push_back({{"name", timed.name},
                      {"title", r.Title},
                      {"verdict", verdictOf(r)},
                      {"message", r.Message},
                      {"details", r.Details},
                      // Milliseconds are what anyone reading this can act on.
                      {"durationSeconds", std::round(seconds * 1000) / 1000}});
    plain.push_back(r);
  }
  analyze::Counts counts = analyze::CountByCriticality(plain);
  nlohmann::ordered_json doc;
  // A build without a version string reports itself as "dev".
  doc["version"] = version.empty() ? std::string("dev") : std::string(version);
  doc["host"] = std::move(host);
  doc["checks"] = std::move(checks);
  // The total is the length of the list, not the sum of the three counts.
  doc["summary"] = {{"failures", counts.failures},
                    {"warnings", counts.warnings},
                    {"passes", counts.passes},
                    {"total", results.size()}};
  return doc;
}

}  // namespace brev
