/*
 * Produces the firewall and proxy details and folds them into the results of other checks, and
 * works out the host names those checks need. A detail is an ordinary result recognised later by
 * its title, so the title constants link the functions that make details to foldDetails.
 */
#include <fmt/format.h>

#include "common/strings.h"
#include "config/configuration.h"
#include "preflight/check_support.h"
#include "preflight/url_parts.h"

namespace brev {

// The address is joined from adjacent string literals, so BREVCTL_DOCS_URL has to be a literal
// macro.
std::string regionDocumentationAddress(const std::string& region) {
  if (region == "eu") return BREVCTL_DOCS_URL "/r-Brevinode-deployNew-network-connections-EMEA";
  if (region == "us") return BREVCTL_DOCS_URL "/r-Brevinode-deployNew-network-connections-US";
  return "";
}

analyze::Result runLocalFirewallDetail(PreflightService& service) {
  analyze::Result result(kFirewallDetailTitle);
  FirewallConfig config = service.GetFirewallConfig();
  FirewallStatus status;
  // firewalld is asked first; ufw is consulted only when firewalld is not installed.
  if (config.firewalldInstalled) {
    status = service.CheckFirewallStatus();
  } else if (config.ufwUsable) {
    status = service.CheckUFWStatus();
  }
  // Only a running firewalld is a failure; a running ufw falls to the next branch and is a
  // warning.
  if (status.enabled && status.active && config.firewalldInstalled) {
    result.Fail(fmt::format(
        "Local firewall configuration: (WARN) Installed & started. Please refer Brevinode docs "
        "({}) for more details.",
        regionDocumentationAddress(Config().Brev.Region.String())));
  } else if (status.enabled && status.active) {
    result.Warn("Local firewall configuration: Installed, enabled & started.");
  } else if (status.enabled) {
    result.Pass("Local firewall configuration: Installed, enabled & not started");
  } else if (config.firewalldInstalled || config.ufwUsable) {
    result.Pass("Local firewall configuration: Installed, disabled & not started");
  } else {
    result.Pass("Local firewall configuration: Not enabled");
  }
  return result;
}

analyze::Result runProxyEnvVarDetail(PreflightService& service) {
  analyze::Result result(kProxyDetailTitle);
  std::vector<std::string> entries;
  for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) {
    if (auto value = service.GetSystemEnv(name))
      entries.push_back(fmt::format("{}={}", name, *value));
  }
  if (entries.empty()) {
    // This verdict does not reach the dependent checks: foldDetails copies the proxy line and
    // leaves their verdict alone.
    result.Fail("Proxy environment variables: No proxy variables detected");
  } else {
    result.Pass("Proxy environment variables: Proxy variables detected - " + Join(entries, ", "));
  }
  return result;
}

void foldDetails(analyze::Result& result, const DetailResults& details, FirewallFold rule) {
  for (const analyze::Result& detail : details) {
    std::string line = fmt::format("\u2218 {}\n", detail.Message);
    if (detail.Title == kFirewallDetailTitle) {
      if (rule == FirewallFold::WarnOnFailure) {
        // The check's own message is passed back in, so the verdict changes but the text stays. A
        // detail that only warns, such as a running ufw, adds its line below without changing the
        // verdict.
        if (detail.IsFail()) result.Warn(result.Message);
        if (!detail.IsPass()) result.Details += line;
      } else if (!detail.IsPass() && !result.IsPass()) {
        result.Details += line;
      }
    } else if (detail.Title == kProxyDetailTitle) {
      result.Details += line;
    }
  }
}

Result<std::string> cloudAPIHost() {
  const BrevConfiguration& brev = Config().Brev;
  // A devstack takes precedence, and the configured base address is then not parsed at all.
  if (!brev.Devstack.empty()) return fmt::format("api-{}.{}", brev.Devstack, BREVCTL_QA_DOMAIN);
  URLParts parts = BREV_TRY(ParseURL(brev.CloudAPIBaseURL));
  return parts.hostname;
}

std::string downloadHost() {
  auto parts = ParseURL(BREVCTL_DOWNLOAD_URL);
  // An address that cannot be parsed is returned whole, so callers get a text and no error, unlike
  // with cloudAPIHost.
  return parts ? parts->hostname : std::string(BREVCTL_DOWNLOAD_URL);
}

}  // namespace brev
