/*
 * Judges whether no_proxy keeps the appliance's internal traffic away from a configured proxy. The
 * check passes when no proxy variable is set and warns when one is set without no_proxy. Otherwise
 * it looks in no_proxy for the configured cluster and service ranges, or for the default ranges
 * when neither is configured. The outcome is a pass or a warning, never a failure.
 */
#include <fmt/format.h>

#include "common/strings.h"
#include "config/configuration.h"
#include "preflight/check_support.h"

namespace brev {
namespace {

// These defaults serve twice: as the expected ranges when none is configured, and to mark a
// configured range as the default value in the message.
constexpr const char* kDefaultClusterCIDR = "10.42.0.0/16";
constexpr const char* kDefaultServiceCIDR = "10.43.0.0/16";

// The variable's trimmed value, or "" when unset or blank.
std::string trimmedEnv(PreflightService& service, const char* name) {
  // GetSystemEnv tries the upper-case name only when the lower-case one is unset. A lower-case
  // variable that is set but blank is therefore found, and gives "".
  auto value = service.GetSystemEnv(name);
  return value ? TrimSpace(*value) : "";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Where the configured ranges came from, one line each.
std::string getProxyEnvVarsOrigin(const std::string& cluster, const std::string& service) {
  // The "default value" mark depends on the text alone, so a range set explicitly to the default
  // gets it too.
  return fmt::format(
      "\t{} - provided by BREVINODE_CLUSTER_CIDR{}\n\t{} - provided by BREVINODE_SERVICE_CIDR{}",
      cluster, cluster == kDefaultClusterCIDR ? " default value" : "", service,
      service == kDefaultServiceCIDR ? " default value" : "");
}

}  // namespace

analyze::Result runProxyEnvVarsCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("Proxy environment variables");
  const std::string intro =
      "The no_proxy variable defines traffic that is not sent to the network proxy configured in "
      "the http_proxy or https_proxy environment variables.\n"
      "Traffic internal to the Brevinode appliance should not be proxied to ensure that it works "
      "correctly.\n\n";

  std::vector<std::string> entries;
  for (const char* name : {"http_proxy", "https_proxy"}) {
    // Blank values count as unset, so `entries` ends up empty exactly when no proxy is in use.
    std::string value = trimmedEnv(service, name);
    if (!value.empty()) entries.push_back(fmt::format("{}={}", name, value));
  }
  if (entries.empty()) return result.Pass(intro + "Proxy environment variables are not used");

  std::string noProxy = trimmedEnv(service, "no_proxy");
  if (noProxy.empty()) {
    result.SetDetails("Proxy variables detected - " + Join(entries, ", "));
    return result.Warn(fmt::format("{}At least one of {} or {} is set, but {} is not set", intro,
                                   "http_proxy", "https_proxy", "no_proxy"));
  }
  // Added only after the test for an empty list, so that no_proxy by itself does not count as
  // using a proxy.
  entries.push_back(fmt::format("{}={}", "no_proxy", noProxy));
  result.SetDetails("Proxy variables detected - " + Join(entries, ", "));

  const std::string& cluster = Config().Kubernetes.ClusterCIDR;
  const std::string& serviceRange = Config().Kubernetes.ServiceCIDR;
  // One configured range is enough to leave the defaults aside. The other is then an empty string,
  // which `contains` accepts, so only the configured one decides the verdict.
  if (!cluster.empty() || !serviceRange.empty()) {
    std::string origin = getProxyEnvVarsOrigin(cluster, serviceRange);
    if (contains(noProxy, cluster) && contains(noProxy, serviceRange)) {
      return result.Pass(fmt::format("{}Proxy settings seem OK as {} contains {},{}\n{}", intro,
                                     "no_proxy", cluster, serviceRange, origin));
    }
    return result.Warn(fmt::format("{}{} should contain {},{}\n{}", intro, "no_proxy", cluster,
                                   serviceRange, origin));
  }
  if (contains(noProxy, kDefaultClusterCIDR) && contains(noProxy, kDefaultServiceCIDR)) {
    return result.Pass(
        fmt::format("{}Proxy settings seem OK as {} contains default cluster-cidr {} and default "
                    "service-cidr {}",
                    intro, "no_proxy", kDefaultClusterCIDR, kDefaultServiceCIDR));
  }
  return result.Warn(fmt::format("{}{} should contain {},{}", intro, "no_proxy",
                                 kDefaultClusterCIDR, kDefaultServiceCIDR));
}

}  // namespace brev
