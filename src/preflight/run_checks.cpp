#include <algorithm>
#include <thread>

#include "config/configuration.h"
#include "preflight/checks.h"

namespace brev {

std::vector<DetailFunc> preflightDetails() {
  return {runLocalFirewallDetail, runProxyEnvVarDetail};
}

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
  checks.push_back(Config().InstallInfo.InstallDir.empty() ? runVARIsMountedCheck
                                                           : runInstallInDirCheck);
  if (Config().OsInfo.Distribution == "rhel") checks.push_back(runSystemServicesCheckOnRHEL);
  return checks;
}

std::vector<analyze::Result> runPreflightChecks(PreflightService& service) {
  // Phase 1: the details the checks fold in, each on its own thread.
  std::vector<DetailFunc> detailFuncs = preflightDetails();
  DetailResults details(detailFuncs.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < detailFuncs.size(); ++i) {
      threads.emplace_back([&, i] { details[i] = detailFuncs[i](service); });
    }
  }

  // Phase 2: every check at once, so the run takes about as long as the
  // slowest network time-out rather than their sum. Each thread writes
  // only its own slot; the details are read-only from here on.
  std::vector<CheckFunc> checks = preflightCatalogue();
  std::vector<analyze::Result> results(checks.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = checks[i](service, details); });
    }
  }

  std::stable_sort(results.begin(), results.end(), analyze::ByCriticality());
  return results;
}

}  // namespace brev
