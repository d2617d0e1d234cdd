/*
 * Stands in for the host in preflight tests: a configuration preset for one test, and a service
 * that answers probes from public fields. A test sets the fields, hands the object to the checks,
 * then reads Calls() to see what was probed. Most probes log their name and arguments first and
 * then return the matching field or map entry; address ranges are computed instead. The lock
 * guards only the call log, so the answers have to be in place before checks start on other
 * threads.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "fakes/scoped_config.h"
#include "preflight/ip_ranges.h"
#include "preflight/preflight_service.h"

namespace brev::testing {

// What the checks read of a typical configured host: the "us" region with
// its API and registry, the default cluster and service ranges, Ubuntu
// 22.04 on amd64.
inline void SetTypicalPreflightHost(Configuration& c) {
  c.Brev.Region.Assign("us");
  c.Brev.CloudAPIBaseURL = "https://api.us.example.test";
  c.Brev.HalvexRegistryURL = "registry.example.test";
  c.Kubernetes.ClusterCIDR = "10.42.0.0/16";
  c.Kubernetes.ServiceCIDR = "10.43.0.0/16";
  c.OsInfo = {"ubuntu", 22.04, "amd64"};
}

// A fresh configuration of that host for one test; the previous one comes
// back at the end.
class ScopedPreflightConfig : public ScopedConfig {
 public:
  // The base class is constructed before this body runs, so the values land in the fresh
  // configuration it has set up.
  ScopedPreflightConfig() { SetTypicalPreflightHost(Config()); }
};

// A host whose every probe answer is a field; calls are recorded (under a
// lock, since the catalogue probes from many threads).
class FakePreflightService : public PreflightService {
 public:
  FirewallConfig firewallConfig;
  FirewallStatus firewalld;
  FirewallStatus ufw;
  Result<NdotsOptions> ndots = NdotsOptions{true, true};
  // The Result fields can hold an error instead of a value, which is how a test makes the probe
  // itself fail.
  Result<bool> corePatternDiscarded = true;
  // Keyed by host; missing hosts are not decrypted.
  std::map<std::string, Result<bool>> sslDecrypted;
  // Keyed by the full unit name; a unit without an entry is reported as not installed, which
  // counts as acceptable.
  std::map<std::string, ServiceState> services;
  std::map<std::string, Result<DiskInfo>> disks;  // missing: 100 GiB free
  Result<int32_t> cpus = 4;
  std::map<std::string, std::string> env;
  // 8 GiB in bytes, 8589934592. The ULL suffix matters, because the shift would overflow a 32-bit
  // int.
  Result<uint64_t> memory = 8ULL << 30;
  Result<std::string> vmIP = std::string("192.168.1.10");
  Result<std::string> varMountOptions = std::string();
  Result<bool> k3sInstalled = false;
  bool selinuxPackage = true;
  bool textMode = false;
  // Compared with the whole host name; the port plays no part, so a listed host fails on each port
  // asked for.
  std::vector<std::string> unreachableHosts;
  Result<void> grpc;
  Result<void> http;

  // Returns a copy made under the lock, so the caller can walk it while probes still run. Entries
  // stand in the order they took the lock, which can differ between runs when checks are
  // concurrent.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  FirewallStatus CheckFirewallStatus() override {
    record("CheckFirewallStatus");
    return firewalld;
  }
  Result<NdotsOptions> CheckIfHostHasNdots() override {
    record("CheckIfHostHasNdots");
    return ndots;
  }
  Result<bool> CheckKernelCorePattern() override {
    record("CheckKernelCorePattern");
    return corePatternDiscarded;
  }
  Result<bool> CheckSSLDecryption(const std::string& host, const std::string& port,
                                  Tls tls) override {
    // Arguments are part of the entry, so host "a", port "443" with TLS on gives
    // "CheckSSLDecryption a 443 tls".
    record("CheckSSLDecryption " + host + " " + port + (tls == Tls::On ? " tls" : " plain"));
    auto it = sslDecrypted.find(host);
    return it == sslDecrypted.end() ? Result<bool>(false) : it->second;
  }
  ServiceState CheckSystemServiceIsDisabled(const std::string& unit) override {
    record("CheckSystemServiceIsDisabled " + unit);
    auto it = services.find(unit);
    // The default text has the same form as the real probe's answer for an absent unit, for
    // example "c.service is not installed".
    return it == services.end() ? ServiceState{unit + " is not installed", true} : it->second;
  }
  FirewallStatus CheckUFWStatus() override {
    record("CheckUFWStatus");
    return ufw;
  }
  FirewallConfig GetFirewallConfig() override {
    record("GetFirewallConfig");
    return firewallConfig;
  }
  Result<DiskInfo> GetFreeSystemDiskspace(const std::string& directory) override {
    record("GetFreeSystemDiskspace " + directory);
    auto it = disks.find(directory);
    if (it != disks.end()) return it->second;
    // The default echoes the directory asked about, with 100 GiB (107374182400 bytes) as its size
    // figure.
    return DiskInfo{"/dev/sda1", 100ULL << 30, directory};
  }
  Result<int32_t> GetSystemCPU() override {
    record("GetSystemCPU");
    return cpus;
  }
  std::optional<std::string> GetSystemEnv(const std::string& name) override {
    record("GetSystemEnv " + name);
    auto it = env.find(name);
    // A missing name and a name set to an empty value stay distinct. The lookup is exact: unlike
    // the real probe, it does not try the upper-case name.
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  Result<uint64_t> GetSystemMemory() override {
    record("GetSystemMemory");
    return memory;
  }
  Result<std::string> GetVMIP() override {
    record("GetVMIP");
    return vmIP;
  }
  Result<std::string> GetVarMountOptions() override {
    record("GetVarMountOptions");
    return varMountOptions;
  }
  Result<bool> IsIPInCIDR(const std::string& ip, const std::string& cidr) override;
  Result<bool> IsK3SInstalled() override {
    record("IsK3SInstalled");
    return k3sInstalled;
  }
  bool IsSelinuxPackageInstalled() override {
    record("IsSelinuxPackageInstalled");
    return selinuxPackage;
  }
  // Not logged, so Calls() gives no sign that the mode was asked for.
  bool IsTextMode() override { return textMode; }
  bool TestEndpoint(const std::string& host, const std::string& port, Tls) override {
    record("TestEndpoint " + host + " " + port);
    for (const auto& h : unreachableHosts)
      if (h == host) return false;
    return true;
  }
  Result<void> TestGRPCConnection(const std::string& target, Tls tls) override {
    record("TestGRPCConnection " + target + (tls == Tls::On ? " tls" : " plain"));
    return grpc;
  }
  // The accepted status codes are neither logged nor used; the answer depends on the http field
  // alone.
  Result<void> TestHTTPConnection(const std::string& url, const std::vector<int>&) override {
    record("TestHTTPConnection " + url);
    return http;
  }

 private:
  // Holds the lock just for the append. The entry is built before and the answer is read after, so
  // probes on other threads wait only briefly.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable so that the const Calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Ranges are answered by the real containment test, so collision checks
// see the same answers the host would give.
inline Result<bool> FakePreflightService::IsIPInCIDR(const std::string& ip,
                                                     const std::string& cidr) {
  // Logged before the test is made, so a range that fails to parse still shows up in Calls().
  record("IsIPInCIDR " + ip + " " + cidr);
  return IPInCIDR(ip, cidr);
}

}  // namespace brev::testing
