#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/services.h"
#include "preflight/host_facts.h"

namespace brev {

enum class Tls { Off, On };
enum class TextMode { Off, On };

// An endpoint to probe: a host name or IP literal without port, a decimal
// port, and whether to speak https rather than http.
struct URLPort {
  std::string URL;
  std::string Port;
  Tls TLS = Tls::On;
};

// One open port of the local firewall, as the firewall lists it ("6443" or
// "30000-32767", "tcp" or "udp").
struct FirewallRule {
  std::string Port;
  std::string Protocol;

  bool operator==(const FirewallRule&) const = default;
};

// Which firewall daemons the host has: firewalld installed (its package is
// present), ufw usable (its status command works).
struct FirewallConfig {
  bool firewalldInstalled = false;
  bool ufwUsable = false;
};

// The state of one firewall daemon and the ports it lets through.
struct FirewallStatus {
  bool enabled = false;
  bool active = false;
  std::vector<FirewallRule> openPorts;
};

// What /etc/resolv.conf says about ndots (plain substring tests).
struct NdotsOptions {
  bool hasNdots1 = false;  // "ndots:1" appears
  bool hasNdots = false;   // "ndots" appears
};

// The state of a systemd unit that should stay disabled.
struct ServiceState {
  std::string description;
  bool acceptable = false;
};

// The host probes: each runs a host command, reads a file or opens a
// connection and returns plain facts, never a verdict. Implementations keep
// no state after creation and are safe to call from many threads at once.
class PreflightService {
 public:
  virtual ~PreflightService() = default;

  // firewalld: enabled, running, and its permanent ports.
  virtual FirewallStatus CheckFirewallStatus() = 0;
  virtual Result<NdotsOptions> CheckIfHostHasNdots() = 0;
  // True when the kernel discards core dumps.
  virtual Result<bool> CheckKernelCorePattern() = 0;
  // True when the certificate the server at host:port presents was not
  // issued by the cloud's certificate authority (someone re-signs traffic).
  virtual Result<bool> CheckSSLDecryption(const std::string& host, const std::string& port,
                                          Tls tls) = 0;
  virtual ServiceState CheckSystemServiceIsDisabled(const std::string& unit) = 0;
  // ufw: enabled, running, and the ports it allows.
  virtual FirewallStatus CheckUFWStatus() = 0;
  virtual FirewallConfig GetFirewallConfig() = 0;
  virtual Result<DiskInfo> GetFreeSystemDiskspace(const std::string& directory) = 0;
  virtual Result<int32_t> GetSystemCPU() = 0;
  // The variable `name`, or its upper-case form when `name` is unset; a
  // variable set to the empty text is found.
  virtual std::optional<std::string> GetSystemEnv(const std::string& name) = 0;
  virtual Result<uint64_t> GetSystemMemory() = 0;
  // The host's primary address: the source address of its default route.
  virtual Result<std::string> GetVMIP() = 0;
  // The option list of a noexec "/var" mount, or "" when there is none.
  virtual Result<std::string> GetVarMountOptions() = 0;
  // Whether `cidr` contains `ip`; a malformed range is an error, a
  // malformed address is contained in no range.
  virtual Result<bool> IsIPInCIDR(const std::string& ip, const std::string& cidr) = 0;
  virtual Result<bool> IsK3SInstalled() = 0;
  virtual bool IsSelinuxPackageInstalled() = 0;
  virtual bool IsTextMode() = 0;
  // True when host:port answers a HEAD request in any way within 10 s.
  virtual bool TestEndpoint(const std::string& host, const std::string& port, Tls tls) = 0;
  // Succeeds when a gRPC channel to "host:port" connects within 5 s.
  virtual Result<void> TestGRPCConnection(const std::string& target, Tls tls) = 0;
  // Succeeds when a GET of `url` is answered within 5 s with one of
  // `acceptedStatusCodes` (any status when the list is empty).
  virtual Result<void> TestHTTPConnection(const std::string& url,
                                          const std::vector<int>& acceptedStatusCodes) = 0;
};

// Makes the probe service for one run of the catalogue.
class PreflightFactory {
 public:
  virtual ~PreflightFactory() = default;
  virtual std::unique_ptr<PreflightService> NewPreflight(TextMode text) = 0;
};

class DefaultPreflightFactory : public PreflightFactory {
 public:
  std::unique_ptr<PreflightService> NewPreflight(TextMode text) override;
};

template <>
struct DefaultService<PreflightFactory> {
  static std::unique_ptr<PreflightFactory> Make() {
    return std::make_unique<DefaultPreflightFactory>();
  }
};

}  // namespace brev
