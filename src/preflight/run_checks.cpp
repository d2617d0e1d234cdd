/*
 * Runs the preflight checks in parallel and returns their results with the most critical first.
 * Two detail functions finish before the checks start, because each check receives their results.
 * The catalogue depends on the configuration, and each result carries its running time and a name
 * from checkName's table.
 */
#include <algorithm>
#include <thread>
#include <utility>

#include "config/configuration.h"
#include "preflight/checks.h"

namespace brev {

// The order matters: slot i of the DetailResults handed to the checks holds the outcome of
// function i here.
std::vector<DetailFunc> preflightDetails() {
  return {runLocalFirewallDetail, runProxyEnvVarDetail};
}

// Results of equal criticality keep this order on screen, because the sort is stable.
std::vector<CheckFunc> preflightCatalogue() {
  std::vector<CheckFunc> checks = {
      runOSCompatibilityCheck,
      runCPUCheck,
      runTotalRAMCompatibilityCheck,
      runDiskSpaceCheck,
      runLocalFirewallCheck,
      runSSLDecryptionCheck,
      runHTTPConnectionCheck,
      runGRPCConnectionCheck,
      runBrevInstallationCheck,
      runIPAddressCollisionCheck,
      runNdotsCheck,
      runCoreURLConnectivityCheck,
      runKernelCorePatternCheck,
      runProxyEnvVarsCheck,
  };
  // One of the two directory checks is added, so there are 15 checks, or 16 on "rhel".
  checks.push_back(Config().InstallInfo.InstallDir.empty() ? runVARIsMountedCheck
                                                           : runInstallInDirCheck);
  if (Config().OsInfo.Distribution == "rhel") checks.push_back(runSystemServicesCheckOnRHEL);
  return checks;
}

// Looks the function up by its address. A check added to the catalogue also needs an entry here,
// or its name is empty.
std::string checkName(CheckFunc check) {
  // Names for automation: stable, lower case, independent of the titles
  // shown to operators.
  static const std::pair<CheckFunc, const char*> kNames[] = {
      {runOSCompatibilityCheck, "os-compatibility"},
      {runCPUCheck, "cpu"},
      {runTotalRAMCompatibilityCheck, "memory"},
      {runDiskSpaceCheck, "disk-space"},
      {runLocalFirewallCheck, "local-firewall"},
      {runSSLDecryptionCheck, "ssl-decryption"},
      {runHTTPConnectionCheck, "http-connection"},
      {runGRPCConnectionCheck, "grpc-connection"},
      {runBrevInstallationCheck, "existing-installation"},
      {runIPAddressCollisionCheck, "ip-address-collision"},
      {runNdotsCheck, "ndots"},
      {runCoreURLConnectivityCheck, "core-url-connectivity"},
      {runKernelCorePatternCheck, "kernel-core-pattern"},
      {runProxyEnvVarsCheck, "proxy-env-vars"},
      {runInstallInDirCheck, "install-dir"},
      {runVARIsMountedCheck, "var-mount"},
      {runSystemServicesCheckOnRHEL, "rhel-system-services"},
  };
  for (const auto& [func, name] : kNames) {
    if (func == check) return name;
  }
  return "";
}

// Drops names and times but keeps the sorted order.
std::vector<analyze::Result> runPreflightChecks(PreflightService& service) {
  std::vector<TimedResult> timed = runPreflightChecksTimed(service);
  std::vector<analyze::Result> results;
  results.reserve(timed.size());
  for (auto& t : timed) results.push_back(std::move(t.result));
  return results;
}

// `service` is shared by all threads of a phase, so its use in details and checks has to tolerate
// concurrent calls.
std::vector<TimedResult> runPreflightChecksTimed(PreflightService& service) {
  // Phase 1: the details the checks fold in, each on its own thread.
  std::vector<DetailFunc> detailFuncs = preflightDetails();
  DetailResults details(detailFuncs.size());
  {
    // The jthreads join when this block ends, so the details are complete before a check reads
    // them.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < detailFuncs.size(); ++i) {
      // `i` is copied because the loop goes on changing it. The vector already has its full size,
      // so the slots do not move while threads write to them.
      threads.emplace_back([&, i] { details[i] = detailFuncs[i](service); });
    }
  }

  // Phase 2: every check at once, so the run takes about as long as the
  // slowest network time-out rather than their sum. Each thread writes
  // only its own slot; the details are read-only from here on.
  std::vector<CheckFunc> checks = preflightCatalogue();
  std::vector<TimedResult> results(checks.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      threads.emplace_back([&, i] {
        // A steady clock keeps the measured time right when the system time is adjusted.
        auto start = std::chrono::steady_clock::now();
        results[i].result = checks[i](service, details);
        results[i].took = std::chrono::steady_clock::now() - start;
        results[i].name = checkName(checks[i]);
      });
    }
  }

  // Sorting waits until the threads have joined, since they address their slots by index.
  std::stable_sort(results.begin(), results.end(), [](const TimedResult& a, const TimedResult& b) {
    return analyze::ByCriticality()(a.result, b.result);
  });
  return results;
}

}  // namespace brev
