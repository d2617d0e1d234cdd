/*
 * Checks the host's local firewall and turns what it finds into one preflight result. The
 * service's configuration selects a daemon, that daemon's status is queried, and the enabled and
 * active flags then pick the verdict. The check fails only when the firewall is running and a
 * needed TCP port has no rule; a firewall that is absent, disabled or stopped gives a warning. The
 * chosen daemon also selects the command hints placed in the details.
 */
#include <algorithm>

#include <fmt/format.h>

#include "config/configuration.h"
#include "preflight/check_support.h"

namespace brev {
namespace {

enum class Daemon { Firewalld, Ufw, None };

// Returns fixed text, and the angle-bracket CIDR names in it are printed as they stand, so the
// reader has to put in the cluster's own ranges. The ports repeat those tested in
// runLocalFirewallCheck and must change together with them.
std::string openPortsAdvice(Daemon daemon) {
  switch (daemon) {
    case Daemon::Firewalld:
      return "To open the required ports, use the firewall-cmd command. Here are the commands for "
             "the necessary TCP and UDP ports:\n\n"
             "\tfirewall-cmd --permanent --add-port=6443/tcp #apiserver\n"
             "\tfirewall-cmd --permanent --add-port=10250/tcp #metric-server\n"
             "\tfirewall-cmd --permanent --zone=trusted --add-source=<BREVINODE_CLUSTER_CIDR> "
             "#pods\n"
             "\tfirewall-cmd --permanent --zone=trusted --add-source=<BREVINODE_SERVICE_CIDR> "
             "#services\n\n"
             "\tfirewall-cmd --reload";
    case Daemon::Ufw:
      return "To open the required ports, use the ufw command. Here are the commands for the "
             "necessary TCP and UDP ports:\n\n"
             "\tufw allow 6443/tcp #apiserver\n"
             "\tufw allow 10250/tcp #metric-server\n"
             "\tufw allow from <BREVINODE_CLUSTER_CIDR> to any #pods\n"
             "\tufw allow from <BREVINODE_SERVICE_CIDR> to any #services\n\n"
             "\tufw status";
    // Listed instead of using a default, so compilers that check enum switches can point out a
    // newly added daemon.
    case Daemon::None: break;
  }
  return "";
}

std::string startAdvice(Daemon daemon) {
  switch (daemon) {
    case Daemon::Firewalld:
      return "To start the firewall service use the next command:\n\n"
             "\tsudo systemctl start firewalld\n\n"
             "After starting the service, you can check its status with:\n\n"
             "\tsudo systemctl status firewalld\n";
    case Daemon::Ufw:
      return "To start the firewall service use the next command:\n\n"
             "\tsudo systemctl start ufw\n\n"
             "After starting the service, you can check its status with:\n\n"
             "\tsudo systemctl status ufw\n\n"
             "Now, you need to enable it using the following command:\n\n"
             "\tsudo ufw enable\n";
    case Daemon::None: break;
  }
  return "";
}

// Matches a whole rule by FirewallRule's equality, with the protocol fixed to "tcp".
bool hasTCPRule(const std::vector<FirewallRule>& rules, const std::string& port) {
  return std::find(rules.begin(), rules.end(), FirewallRule{port, "tcp"}) != rules.end();
}

const char* found(bool ok) { return ok ? "Success" : "Failure"; }

}  // namespace

analyze::Result runLocalFirewallCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("Local Firewall daemon");
  FirewallConfig config = service.GetFirewallConfig();
  Daemon daemon = Daemon::None;
  // Keeps its initial values when no daemon is chosen. The "Not installed" branch below is reached
  // only if enabled is false then.
  FirewallStatus status;
  // Firewalld takes precedence: when it is installed, ufw is not queried even if usable.
  if (config.firewalldInstalled) {
    daemon = Daemon::Firewalld;
    status = service.CheckFirewallStatus();
  } else if (config.ufwUsable) {
    daemon = Daemon::Ufw;
    status = service.CheckUFWStatus();
  }
  std::string docs = regionDocumentationAddress(Config().Brev.Region.String());

  if (status.enabled && status.active) {
    // Only these two ports decide between pass and fail; the CIDR rules in the advice are not
    // looked up.
    bool api = hasTCPRule(status.openPorts, "6443");
    bool metrics = hasTCPRule(status.openPorts, "10250");
    // With 6443 open and 10250 missing, this reads "6443/tcp -- Success" and "10250/tcp --
    // Failure", and the check fails because both are required.
    std::string details =
        fmt::format("6443/tcp -- {}\n10250/tcp -- {}\n\n", found(api), found(metrics));
    // Pass and fail share this message, so the missing port shows only in the details.
    result.Message = "Local firewall configuration: Installed, enabled & started.";
    if (api && metrics) {
      result.Pass(result.Message);
      details += fmt::format(
          "The necessary firewall rules for operation have been found.\n\nPlease refer Brevinode "
          "docs ({}) for more details.",
          docs);
    } else {
      result.Fail(result.Message);
      details += fmt::format(
          "Some of the necessary firewall rules are missing from your system.\n\n{}\n\nPlease "
          "refer Brevinode docs ({}) for more details.",
          openPortsAdvice(daemon), docs);
    }
    return result.SetDetails(details);
  }
  // The branch above took the enabled and active case, so here the daemon is enabled but inactive.
  if (status.enabled) {
    return result.Warn("Local firewall configuration: Installed, enabled & not started")
        .SetDetails(fmt::format(
            "The firewall daemon is enabled but not running. It is recommended, but not required, "
            "to start it to ensure your system is protected.\n\n{}\n\n{}\n\nPlease refer Brevinode "
            "docs ({}) for more details.",
            startAdvice(daemon), openPortsAdvice(daemon), docs));
  }
  // Must come before the final return, which takes for granted that a daemon was chosen and would
  // otherwise report one as installed, with empty advice.
  if (daemon == Daemon::None) {
    return result.Warn("Local firewall configuration: Not installed")
        .SetDetails(fmt::format(
            "No firewall daemon found. It is recommended, but not required, to install one to keep "
            "your network protected.\n\n{}\n\nPlease refer Brevinode docs ({}) for more details.",
            "The following allowed TCP and UDP ports are required to ensure proper "
            "operation:\n\n\t6443/tcp\n\t10250/tcp",
            docs));
  }
  return result.Warn("Local firewall configuration: Installed, disabled & not started")
      .SetDetails(fmt::format(
          "The firewall daemon is installed but not running. It is recommended, but not required, "
          "to enable and start it to ensure your system is protected.\n\n{}\n\n{}\n\nPlease refer "
          "Brevinode docs ({}) for more details.",
          startAdvice(daemon), openPortsAdvice(daemon), docs));
}

}  // namespace brev
