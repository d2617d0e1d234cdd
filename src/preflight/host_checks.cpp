// The checks of the host itself: operating system, processors, memory,
// disk space, existing installation, DNS options, core dumps, mounts,
// the installation directory and the services to keep off on RHEL.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/strings.h"
#include "config/configuration.h"
#include "preflight/check_support.h"

namespace brev {
namespace {

// The texts of runCPUCheck spell out the 2, so they must change together with this value.
constexpr int32_t kRequiredCPUs = 2;
constexpr uint64_t kMemoryThreshold = 3758096384ULL;  // 3.5 GiB, "~4GB" in the texts
constexpr uint64_t kGiB = 1ULL << 30;

// The directory the operator gave: the installation directory without the
// "/brevinode" the configuration appended.
std::string operatorInstallDir() {
  // Works on a copy, so the stored configuration keeps its suffix. "/opt/brevinode" gives "/opt";
  // a path without the suffix, or an empty one, comes back unchanged.
  std::string dir = Config().InstallInfo.InstallDir;
  const std::string suffix = "/brevinode";
  if (HasSuffix(dir, suffix)) dir.resize(dir.size() - suffix.size());
  return dir;
}

// Half-open: min is inside the supported range, max is the first version beyond it.
struct VersionRange {
  double min;
  double max;
};

// Sets the verdict on the caller's result and returns that same object. With {7.9, 10}, version
// 7.8 fails, 7.9 and 9.2 pass, and 10 gets a warning, because newer releases may still work.
analyze::Result& applyVersionRule(PreflightService& service, analyze::Result& result,
                                  double version, VersionRange range, const std::string& supported,
                                  const std::string& compatible, const std::string& unsupported) {
  // Comes before the version rule because, with HalvexRegistry set, a missing container-selinux
  // package fails the check even on a supported version. The version's own text is kept as the
  // head of the message, so the operator sees both findings.
  if (Config().Setting.HalvexRegistry && !service.IsSelinuxPackageInstalled()) {
    std::string head = version < range.min ? "" : version < range.max ? supported : compatible;
    return result
        .Fail(fmt::format("{}.\nFailed to find required SELinux policy package - container-selinux",
                          head))
        .SetDetails(
            "Please install\nyum -y install container-selinux\n\nplease refer Brevinode docs for "
            "more details.\n");
  }
  if (version < range.min) return result.Fail(unsupported);
  if (version < range.max) return result.Pass(supported);
  return result.Warn(compatible);
}

}  // namespace

// The architecture is judged first, then the distribution picks the version rule. The helper
// returns a reference to the local result; this function returns by value, so the result is copied
// out before the local one goes away.
analyze::Result runOSCompatibilityCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("OS Compatibility");
  const OsInformation& os = Config().OsInfo;
  // Versions print in their shortest exact form: 22.04, 8, 9.2.
  const std::string& d = os.Distribution;
  const std::string& a = os.Architecture;
  std::string v = fmt::format("{}", os.Version);
  std::string unsupported = fmt::format(
      "the current operating system {}({}) version {} is neither supported nor compatible", d, a,
      v);
  std::string supported =
      fmt::format("The current operating system {}({}) and version {} is supported", d, a, v);
  std::string compatible = fmt::format(
      "The current operating system {}({}) and version {} is not supported but may be compatible",
      d, a, v);

  // Has to precede the distribution tests: any architecture other than amd64 fails, whatever the
  // distribution and version.
  if (a != "amd64") return result.Fail(unsupported);
  if (d == "ubuntu") {
    // Ubuntu has a lower bound only and no warning: 16.04 fails, 18.04 and 24.04 pass. The SELinux
    // package is not asked for here, unlike for the distributions below.
    return os.Version >= 18.04 ? result.Pass(supported) : result.Fail(unsupported);
  }
  if (d == "ol")
    return applyVersionRule(service, result, os.Version, {7, 10}, supported, compatible,
                            unsupported);
  if (d == "rhel")
    return applyVersionRule(service, result, os.Version, {7.9, 10}, supported, compatible,
                            unsupported);
  if (d == "rocky")
    return applyVersionRule(service, result, os.Version, {8, 10}, supported, compatible,
                            unsupported);
  // A distribution not named above is not refused on amd64; it gets a warning whatever its
  // version.
  return result.Warn(compatible);
}

analyze::Result runCPUCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("Required CPUs");
  auto cpus = service.GetSystemCPU();
  // A count that cannot be read fails the check with the probe's own message, as it must not pass
  // for enough processors.
  if (!cpus) return result.Fail(cpus.error().message());
  if (*cpus < kRequiredCPUs)
    return result.Fail(fmt::format("Number of CPUs Available < 2. CPUS: {}", *cpus));
  return result.Pass(fmt::format("Number of CPUs Available >= 2. CPUS: {}", *cpus));
}

analyze::Result runTotalRAMCompatibilityCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("Required RAM");
  auto bytes = service.GetSystemMemory();
  if (!bytes) return result.Fail(bytes.error().message());
  // Integer division rounds down and serves the text only; the verdict compares exact bytes. A
  // host with 3.75 GiB therefore passes and is shown as ~3 GB.
  uint64_t gib = *bytes / kGiB;
  if (*bytes < kMemoryThreshold)
    return result.Fail(fmt::format("Total RAM < ~4GB. TotalMemory: ~{} GB", gib));
  return result.Pass(fmt::format("Total RAM ~4GB or more. TotalMemory: ~{} GB", gib));
}

// Fails when one folder is short of space or cannot be examined. The loop does not stop there, so
// the message reports on every folder and the operator can settle all of them in one go.
analyze::Result runDiskSpaceCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("Disk Space");
  struct Folder {
    std::string path;
    // In bytes; the message divides it by kGiB and prints one decimal.
    uint64_t required;
  };
  std::vector<Folder> folders;
  if (!Config().InstallInfo.InstallDir.empty()) {
    // With an installation directory set, the whole need of 10 GiB is asked of that one place
    // instead of being split over the system folders.
    folders.push_back({operatorInstallDir(), 10737418240ULL});
  } else {
    // These sizes print as 0.5, 9.3 and 0.2 GB. Each folder is measured on its own, so folders on
    // the same file system are not added up.
    folders = {{"/usr/local/bin", 536870912ULL}, {"/var", 9985798963ULL}, {"/etc", 214748364ULL}};
  }
  std::string message;
  // The trailing underscore is needed because "short" is a keyword.
  bool short_ = false;
  for (const Folder& folder : folders) {
    std::string text;
    auto info = service.GetFreeSystemDiskspace(folder.path);
    if (!info) {
      text = fmt::format("*FAILED* error getting info about folder {}: {}", folder.path,
                         info.error().message());
      short_ = true;
    } else {
      // Compared in bytes, while the text rounds the free space down: 9.9 GiB free against 10 GiB
      // is shown as ~9 GB and marked as failed.
      bool below = info->FreeSpace < folder.required;
      short_ = short_ || below;
      text = fmt::format("FileSystem: {}\n{}Available: ~{} GB (required >={:.1f}GB)\nMount: {}",
                         info->Filesystem, below ? "*FAILED* " : "", info->FreeSpace / kGiB,
                         static_cast<double>(folder.required) / static_cast<double>(kGiB),
                         info->MountPoint);
    }
    message += text + "\n\n";
  }
  return short_ ? result.Fail(message) : result.Pass(message);
}

analyze::Result runBrevInstallationCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("Brevinode installation");
  auto installed = service.IsK3SInstalled();
  // Not knowing whether an installation exists only warns; a confirmed one fails the check.
  if (!installed) return result.Warn(installed.error().message());
  if (*installed) return result.Fail("Brevinode is already installed");
  return result.Pass("Brevinode is currently not installed");
}

analyze::Result runIPAddressCollisionCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("IP collision with k3s network");
  auto ip = service.GetVMIP();
  if (!ip) return result.Fail(ip.error().message());
  const KubernetesConfiguration& kube = Config().Kubernetes;
  auto inCluster = service.IsIPInCIDR(*ip, kube.ClusterCIDR);
  if (!inCluster) return result.Fail(inCluster.error().message());
  auto inService = service.IsIPInCIDR(*ip, kube.ServiceCIDR);
  if (!inService) return result.Fail(inService.error().message());
  if (!*inCluster && !*inService) {
    return result.Pass(
        fmt::format("The VM IP address {} does not overlap with k3s networks {} nor {}", *ip,
                    kube.ClusterCIDR, kube.ServiceCIDR));
  }
  return result.Fail(fmt::format("The VM IP address {} overlaps with k3s networks {} or {}", *ip,
                                 kube.ClusterCIDR, kube.ServiceCIDR));
}

analyze::Result runNdotsCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("DNS validation (resolv.conf)");
  auto ndots = service.CheckIfHostHasNdots();
  if (!ndots) return result.Fail(ndots.error().message());
  // Set before the verdict is chosen, so that the pass, the failure and the warning below all
  // carry the explanation.
  result.SetDetails(
      "\"ndots\" is a configuration option in the \"/etc/resolv.conf\" file that determines how "
      "DNS "
      "queries are processed. \nIt specifies the minimum number of dots (periods) a domain name "
      "must "
      "contain before it is considered a fully qualified domain name (FQDN). \nIf the domain name "
      "has "
      "fewer dots than the specified value, the system appends search domains to the query. \nThis "
      "setting is automatically injected into each Kubernetes pod's DNS configuration, influencing "
      "how DNS resolution works within the pod's environment.");
  // Must be tested before hasNdots: the probe searches for "ndots" as plain text, so that flag is
  // also true for a file with ndots:1, which would then fail.
  if (ndots->hasNdots1) return result.Pass("resolv.conf has ndots:1 option");
  if (ndots->hasNdots)
    return result.Fail("resolv.conf has a ndots option set to a value greater than 1");
  return result.Warn("resolv.conf does not have ndots:1 option");
}

analyze::Result runKernelCorePatternCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("System Core Dump Settings (sysctl)");
  auto discarded = service.CheckKernelCorePattern();
  if (!discarded) return result.Fail(discarded.error().message());
  if (*discarded) return result.Pass("kernel.core_pattern is set to ignore all core dumps");
  // BREVCTL_DOCS_URL has to expand to a string literal, because the compiler joins it to the path
  // that follows.
  return result.Warn(fmt::format(
      "kernel.core_pattern is not set to {}; see\n{}\nfor further details on how to change",
      Quote("|/bin/false"), BREVCTL_DOCS_URL "/security/t-Brevinode-security-hardening/"));
}

// Takes the directory to inspect as an argument, but the messages name /etc/rancher whatever is
// passed.
analyze::Result checkInstallInDir(const std::string& rancherDir) {
  analyze::Result result("Install Directory check");
  std::string dir = operatorInstallDir();
  std::string text = fmt::format(
      "Installing Brevinode in a directory maintains data, bin, rancher directories under "
      "{}/brevinode.\nAlso this requires creating softlink for {} in rancher folder within "
      "{}/brevinode",
      dir, "/etc/rancher", dir);
  std::error_code ec;
  // The error_code form does not throw when the directory is missing; it sets ec, and the check
  // passes. An empty directory yields the end iterator and passes as well, while a single entry,
  // hidden or not, fails.
  std::filesystem::directory_iterator entries(rancherDir, ec);
  if (!ec && entries != std::filesystem::directory_iterator()) {
    return result.Fail(fmt::format(
        "{}.\n\nPlease check and remove directory {}, which exists and has some contents", text,
        "/etc/rancher"));
  }
  return result.Pass(text);
}

analyze::Result runInstallInDirCheck(PreflightService&, const DetailResults&) {
  return checkInstallInDir("/etc/rancher");
}

analyze::Result runVARIsMountedCheck(PreflightService& service, const DetailResults&) {
  analyze::Result result("VAR mount as exec");
  auto options = service.GetVarMountOptions();
  if (!options) return result.Fail(options.error().message());
  // The probe returns the mount options only when /var is mounted with noexec, so an empty string
  // is the good case.
  if (!options->empty()) {
    return result.Fail(
        fmt::format("/var mounted as non-executable - mount_options: {}\n", *options));
  }
  return result.Pass("/var mounted as executable");
}

analyze::Result runSystemServicesCheckOnRHEL(PreflightService& service, const DetailResults&) {
  analyze::Result result("System services on RHEL");
  std::string message;
  bool allAcceptable = true;
  for (const char* unit : {"nm-cloud-setup.service", "nm-cloud-setup.timer"}) {
    // Asked before the flags are combined, so the second unit is still examined and described
    // after the first one has failed.
    ServiceState state = service.CheckSystemServiceIsDisabled(unit);
    message += state.description + "\n\n";
    allAcceptable = allAcceptable && state.acceptable;
  }
  return allAcceptable ? result.Pass(message) : result.Fail(message);
}

}  // namespace brev
