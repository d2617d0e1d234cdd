#pragma once

#include <memory>
#include <string>

#include "host/command_runner.h"
#include "preflight/preflight_service.h"

namespace brev {

// Where the probes look on the host; tests root them elsewhere.
struct PreflightPaths {
  std::string corePatternProcFSPath = "/proc/sys/kernel/core_pattern";
  std::string procMountsPath = "/proc/mounts";
};

// The probes on the real host: host programs through the command runner,
// files read directly, HTTP(S) with libcurl, gRPC as the connection a
// channel needs (grpc_dial.h). Read-only after construction.
class Preflight : public PreflightService {
 public:
  // `runner` runs the host programs and must outlive the service.
  Preflight(TextMode text, CommandRunner& runner, PreflightPaths paths = PreflightPaths());

  FirewallStatus CheckFirewallStatus() override;
  Result<NdotsOptions> CheckIfHostHasNdots() override;
  Result<bool> CheckKernelCorePattern() override;
  Result<bool> CheckSSLDecryption(const std::string& host, const std::string& port,
                                  Tls tls) override;
  ServiceState CheckSystemServiceIsDisabled(const std::string& unit) override;
  FirewallStatus CheckUFWStatus() override;
  FirewallConfig GetFirewallConfig() override;
  Result<DiskInfo> GetFreeSystemDiskspace(const std::string& directory) override;
  Result<int32_t> GetSystemCPU() override;
  std::optional<std::string> GetSystemEnv(const std::string& name) override;
  Result<uint64_t> GetSystemMemory() override;
  Result<std::string> GetVMIP() override;
  Result<std::string> GetVarMountOptions() override;
  Result<bool> IsIPInCIDR(const std::string& ip, const std::string& cidr) override;
  Result<bool> IsK3SInstalled() override;
  bool IsSelinuxPackageInstalled() override;
  bool IsTextMode() override { return Text; }
  bool TestEndpoint(const std::string& host, const std::string& port, Tls tls) override;
  Result<void> TestGRPCConnection(const std::string& target, Tls tls) override;
  Result<void> TestHTTPConnection(const std::string& url,
                                  const std::vector<int>& acceptedStatusCodes) override;

  const bool Text;

 private:
  // Success means exit status 0; a missing program is a failure too.
  Result<std::string> output(const std::vector<std::string>& args);
  bool succeeds(const std::vector<std::string>& args);

  CommandRunner& runner_;
  const std::string corePatternProcFSPath;
  const std::string procMountsPath_;
};

}  // namespace brev
