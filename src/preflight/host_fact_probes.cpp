// Memory, processors and disk space: the host-information functions.
#include "preflight/preflight.h"

#if !__has_include("host/host_info.h")
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#endif

namespace brev {

#if __has_include("host/host_info.h")
Result<DiskInfo> Preflight::GetFreeSystemDiskspace(const std::string& directory) {
  return ::brev::GetFreeSystemDiskspace(directory);
}
Result<int32_t> Preflight::GetSystemCPU() { return ::brev::GetSystemCPU(); }
Result<uint64_t> Preflight::GetSystemMemory() { return ::brev::GetSystemMemory(); }
#else
// Until the shared host-information functions exist, the same facts read
// straight from the kernel.
namespace {

struct Partition {
  std::string device;
  std::string mountPoint;
};

// Mounted partitions of physical devices, in /proc/mounts order.
Result<std::vector<Partition>> physicalPartitions() {
  std::ifstream mounts("/proc/mounts");
  if (!mounts) return Fail(SystemError("open", "/proc/mounts", errno));
  std::vector<Partition> partitions;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type)) continue;
    if (device.rfind("/dev/", 0) != 0) continue;  // pseudo and memory file systems
    partitions.push_back({device, mountPoint});
  }
  return partitions;
}

}  // namespace

Result<DiskInfo> Preflight::GetFreeSystemDiskspace(const std::string& directory) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return Fail(SystemError("open", directory, errno));
  closedir(listing);
  std::vector<Partition> partitions = BREV_TRY(physicalPartitions());
  const Partition* chosen = nullptr;
  for (const Partition& p : partitions) {
    if (p.mountPoint == directory) chosen = &p;
  }
  for (const Partition& p : partitions) {
    if (chosen == nullptr && directory.rfind(p.mountPoint, 0) == 0) chosen = &p;
  }
  if (chosen == nullptr) return Fail("failed to get disk partition information");
  struct statvfs usage {};
  if (statvfs(chosen->mountPoint.c_str(), &usage) != 0) {
    return Fail(SystemError("statvfs", chosen->mountPoint, errno));
  }
  return DiskInfo{chosen->device, static_cast<uint64_t>(usage.f_bavail) * usage.f_frsize, directory};
}

Result<int32_t> Preflight::GetSystemCPU() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  if (!cpuinfo) return Fail(SystemError("open", "/proc/cpuinfo", errno));
  int32_t count = 0;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("processor", 0) == 0) ++count;
  }
  return count;
}

Result<uint64_t> Preflight::GetSystemMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages < 0 || pageSize < 0) return Fail(SystemError("sysconf", "", errno));
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}
#endif

}  // namespace brev
