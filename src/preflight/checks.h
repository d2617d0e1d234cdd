#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "preflight/preflight_service.h"
#include "preflight/result.h"

// The preflight catalogue: each check turns probe answers into one result
// with its own title, verdict, message and advice. Checks reach the host
// only through the PreflightService (listing /etc/rancher is the one
// exception), read the configuration, and never fail: every problem is a
// verdict.
namespace brev {

using DetailResults = std::vector<analyze::Result>;

// A detail is not shown itself; its message and verdict are folded into
// the checks that depend on the firewall and the proxy.
using DetailFunc = analyze::Result (*)(PreflightService&);
using CheckFunc = analyze::Result (*)(PreflightService&, const DetailResults&);

inline constexpr const char* kFirewallDetailTitle = "Local Firewall daemon";
inline constexpr const char* kProxyDetailTitle = "Proxy environment variables information";

analyze::Result runLocalFirewallDetail(PreflightService& service);
analyze::Result runProxyEnvVarDetail(PreflightService& service);

analyze::Result runOSCompatibilityCheck(PreflightService& service, const DetailResults& details);
analyze::Result runCPUCheck(PreflightService& service, const DetailResults& details);
analyze::Result runTotalRAMCompatibilityCheck(PreflightService& service,
                                              const DetailResults& details);
analyze::Result runDiskSpaceCheck(PreflightService& service, const DetailResults& details);
analyze::Result runLocalFirewallCheck(PreflightService& service, const DetailResults& details);
analyze::Result runSSLDecryptionCheck(PreflightService& service, const DetailResults& details);
analyze::Result runHTTPConnectionCheck(PreflightService& service, const DetailResults& details);
analyze::Result runGRPCConnectionCheck(PreflightService& service, const DetailResults& details);
analyze::Result runBrevInstallationCheck(PreflightService& service, const DetailResults& details);
analyze::Result runIPAddressCollisionCheck(PreflightService& service, const DetailResults& details);
analyze::Result runNdotsCheck(PreflightService& service, const DetailResults& details);
analyze::Result runCoreURLConnectivityCheck(PreflightService& service,
                                            const DetailResults& details);
analyze::Result runKernelCorePatternCheck(PreflightService& service, const DetailResults& details);
analyze::Result runProxyEnvVarsCheck(PreflightService& service, const DetailResults& details);
analyze::Result runInstallInDirCheck(PreflightService& service, const DetailResults& details);
analyze::Result runVARIsMountedCheck(PreflightService& service, const DetailResults& details);
analyze::Result runSystemServicesCheckOnRHEL(PreflightService& service,
                                             const DetailResults& details);

// The install-directory check against a given rancher directory (the
// catalogue uses "/etc/rancher").
analyze::Result checkInstallInDir(const std::string& rancherDir);

// The two details in slot order: firewall, proxy.
std::vector<DetailFunc> preflightDetails();
// The checks of the catalogue for the current configuration, in slot order:
// the 14 fixed checks, the install-directory or /var mount check, and the
// RHEL services check on rhel.
std::vector<CheckFunc> preflightCatalogue();

// Runs the details, then every check of the catalogue, each on its own
// thread, and returns the results sorted failures first. Never fails and
// logs nothing but the probes' debug entries; leaves the spinner alone.
std::vector<analyze::Result> runPreflightChecks(PreflightService& service);

// One result of the catalogue with the check's stable machine name (such as
// "cpu" or "ndots") and how long the check took.
struct TimedResult {
  std::string name;
  analyze::Result result;
  std::chrono::steady_clock::duration took{};
};

// runPreflightChecks, keeping each check's name and duration; sorted the
// same way.
std::vector<TimedResult> runPreflightChecksTimed(PreflightService& service);

// The machine name of a check of the catalogue, or "" for another function.
std::string checkName(CheckFunc check);

// The network-connections page of the documentation for `region` ("us" or
// "eu"), or "" for any other region.
std::string regionDocumentationAddress(const std::string& region);

}  // namespace brev
