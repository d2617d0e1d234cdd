// The probes answered by host programs and kernel files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "common/regular_file.h"
#include "common/strings.h"
#include "k3s/os_worker.h"
#include "log/logger.h"
#include "preflight/ip_ranges.h"
#include "preflight/preflight.h"

namespace brev {
namespace {

// The first capture of `pattern` in `text`, or "" when it does not match.
std::string firstCapture(const std::string& text, const std::regex& pattern) {
  // The pattern needs at least one group. The match points into `text`, so the capture is copied
  // out before returning.
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return "";
  return match[1].str();
}

}  // namespace

// The paths come in as a parameter so that other files can take the place of the kernel's;
// NewPreflight leaves them at their defaults.
Preflight::Preflight(TextMode text, CommandRunner& runner, PreflightPaths paths)
    : Text(text == TextMode::On),
      runner_(runner),
      corePatternProcFSPath(std::move(paths.corePatternProcFSPath)),
      procMountsPath_(std::move(paths.procMountsPath)) {}

std::unique_ptr<PreflightService> DefaultPreflightFactory::NewPreflight(TextMode text) {
  return std::make_unique<Preflight>(text, Services::Get<CommandRunner>());
}

// The probes pass no time limit and never cancel.
Result<std::string> Preflight::output(const std::vector<std::string>& args) {
  return runner_.Output(CancelCheck(), args);
}

bool Preflight::succeeds(const std::vector<std::string>& args) {
  // Keeps only whether the run succeeded; the reason for a failure is dropped, so callers read
  // every error as a "no".
  return runner_.Run(CancelCheck(), args).has_value();
}

FirewallConfig Preflight::GetFirewallConfig() {
  // Both always run: a host can have the firewalld package and a working ufw.
  bool firewalld = succeeds({"rpm", "-q", "firewalld"});
  // The two queries differ in kind: rpm tells whether a package is installed, ufw whether its
  // status command works. Neither shows that a firewall is filtering.
  bool ufw = succeeds({"ufw", "status"});
  return {firewalld, ufw};
}

// Fills the status in stages: enabled, active, then ports. An early return leaves the later fields
// at their defaults, so an empty port list may also mean that the ports could not be read.
FirewallStatus Preflight::CheckFirewallStatus() {
  FirewallStatus status;
  if (!succeeds({"systemctl", "is-enabled", "--quiet", "firewalld"})) return status;
  status.enabled = true;
  if (!succeeds({"systemctl", "is-active", "--quiet", "firewalld"})) return status;
  status.active = true;
  // --permanent lists the saved configuration, so a port opened only at run time does not appear.
  auto ports = output({"firewall-cmd", "--permanent", "--list-ports"});
  if (!ports) return status;
  for (const std::string& token : Fields(*ports)) {
    std::vector<std::string> parts = Split(token, '/');
    // "8080/tcp" becomes {"8080", "tcp"}; a range such as "30000-32767/tcp" keeps its text as the
    // port.
    if (parts.size() >= 2) status.openPorts.push_back({parts[0], parts[1]});
  }
  return status;
}

FirewallStatus Preflight::CheckUFWStatus() {
  FirewallStatus status;
  if (!succeeds({"systemctl", "is-enabled", "--quiet", "ufw"})) return status;
  status.enabled = true;
  if (!succeeds({"systemctl", "is-active", "--quiet", "ufw"})) return status;
  auto state = output({"ufw", "status"});
  // An active unit is not enough: ufw can be switched off while systemd still reports its service
  // as active, so ufw itself is asked before `active` is set.
  if (!state || state->find("inactive") != std::string::npos) return status;
  status.active = true;
  auto numbered = output({"ufw", "status", "numbered"});
  if (!numbered) return status;
  // A range such as 30000:32767/tcp yields only its last number.
  static const std::regex rule(R"(\b(\d+)/(tcp|udp)\b)");
  // A line with "443/tcp" adds {"443", "tcp"}. A rule listed without a protocol adds nothing, and
  // a port with separate IPv4 and IPv6 rules is added twice.
  for (std::sregex_iterator it(numbered->begin(), numbered->end(), rule), end; it != end; ++it) {
    status.openPorts.push_back({(*it)[1].str(), (*it)[2].str()});
  }
  return status;
}

Result<NdotsOptions> Preflight::CheckIfHostHasNdots() {
  std::string resolv = BREV_TRY(output({"cat", "/etc/resolv.conf"}));
  return NdotsOptions{resolv.find("ndots:1") != std::string::npos,
                      resolv.find("ndots") != std::string::npos};
}

Result<bool> Preflight::CheckKernelCorePattern() {
  auto pattern = ReadWholeFile(corePatternProcFSPath);
  if (!pattern)
    return Failf("failed to check kernel.core_pattern sysctl: {}", pattern.error().message());
  // The kernel ends the value with a newline, hence the trim. The rest must match exactly, so
  // "|/bin/false %p" gives false.
  return TrimSpace(*pattern) == "|/bin/false";
}

ServiceState Preflight::CheckSystemServiceIsDisabled(const std::string& unit) {
  // is-enabled fails for a missing unit as well, so without this step such a unit would be
  // described as installed.
  if (!succeeds({"systemctl", "cat", unit}))
    return {fmt::format("{} is not installed", unit), true};
  if (!succeeds({"systemctl", "is-enabled", unit})) {
    return {fmt::format("{} is installed, but not enabled", unit), true};
  }
  return {fmt::format("*FAILED* {} is enabled", unit), false};
}

// The name as given wins over its upper-case form: "https_proxy" is tried before "HTTPS_PROXY". A
// variable set to an empty value counts as found and is returned as "".
std::optional<std::string> Preflight::GetSystemEnv(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  if (const char* value = std::getenv(ToUpper(name).c_str())) return std::string(value);
  return std::nullopt;
}

Result<std::string> Preflight::GetVarMountOptions() {
  auto mounts = ReadWholeFile(procMountsPath_);
  if (!mounts) return Failf("error reading {}: {}", "/proc/mounts", mounts.error().message());
  std::istringstream lines(*mounts);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f = Fields(line);
    // The fields are device, mount point, type and options: "/dev/sdb1 /var ext4 rw,noexec 0 0"
    // returns "rw,noexec". When /var is no mount of its own, nothing matches and the result is
    // empty.
    if (f.size() >= 4 && f[1] == "/var" && f[3].find("noexec") != std::string::npos) return f[3];
  }
  return std::string();
}

Result<std::string> Preflight::GetVMIP() {
  std::string routes = BREV_TRY(output({"ip", "route", "show", "to", "0/0"}));
  static const std::regex via(R"(via (\S+))");
  std::string gatewayText = firstCapture(routes, via);
  if (gatewayText.empty()) return Fail("could not retrieve local IP first step");
  // Ensures that only a well-formed address is passed on to the second command.
  std::string gateway = CanonicalIP(gatewayText);
  if (gateway.empty()) return Fail("could not parse local IP from first step");

  std::string route = BREV_TRY(output({"ip", "route", "get", gateway}));
  static const std::regex src(R"(src (\S+))");
  std::string address = firstCapture(route, src);
  if (address.empty()) return Fail("could not retrieve local IP second step");
  return address;
}

Result<bool> Preflight::IsIPInCIDR(const std::string& ip, const std::string& cidr) {
  return IPInCIDR(ip, cidr);
}

Result<bool> Preflight::IsK3SInstalled() {
  auto installed = NewOsWorker()->IsK3sInstalled();
  if (!installed) {
    Error err = Error::Wrap("failed to check whether Brevinode cluster is installed, error: {}",
                            installed.error());
    CurrentLogger().Debug(err.message());
    return Fail(err);
  }
  return *installed;
}

bool Preflight::IsSelinuxPackageInstalled() { return succeeds({"rpm", "-q", "container-selinux"}); }

}  // namespace brev
