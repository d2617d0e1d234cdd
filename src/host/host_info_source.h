#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// Where the kernel's interfaces are found. The product reads the real
// /etc and /proc; tests root them in a temporary directory.
struct HostRoots {
  std::string Etc = "/etc";
  std::string Proc = "/proc";
};

// A mounted file system on a physical device.
struct Partition {
  std::string Device;
  std::string MountPoint;
  std::string Fstype;
  std::vector<std::string> Opts;
};

// Space of one mounted file system, in bytes.
struct DiskUsage {
  uint64_t Total = 0;
  // Available to unprivileged users: blocks reserved for root excluded.
  uint64_t Free = 0;
};

// The host-information components the host facts are read from.
class HostInfoSource {
 public:
  virtual ~HostInfoSource() = default;
  virtual const HostRoots& Roots() const = 0;
  // The text of every file of Etc whose name contains "release", in name
  // order, followed by Etc/issue; files that cannot be read are skipped.
  virtual std::string ReleaseText() = 0;
  // MemTotal of Proc/meminfo, in bytes.
  virtual Result<int64_t> TotalMemory() = 0;
  // The number of processor entries of Proc/cpuinfo (logical processors).
  virtual Result<int64_t> ProcessorCount() = 0;
  // The mounts of Proc/mounts whose file-system type the kernel lists in
  // Proc/filesystems as needing a device (pseudo and memory file systems
  // excluded) and whose device is not "none", in the order mounted.
  virtual Result<std::vector<Partition>> PhysicalPartitions() = 0;
  // statvfs of the file system mounted at `mountPoint`.
  virtual Result<DiskUsage> Usage(const std::string& mountPoint) = 0;
};

// Reads the kernel's interfaces under `roots`.
class DefaultHostInfoSource : public HostInfoSource {
 public:
  explicit DefaultHostInfoSource(HostRoots roots = {}) : roots_(std::move(roots)) {}
  const HostRoots& Roots() const override { return roots_; }
  std::string ReleaseText() override;
  Result<int64_t> TotalMemory() override;
  Result<int64_t> ProcessorCount() override;
  Result<std::vector<Partition>> PhysicalPartitions() override;
  Result<DiskUsage> Usage(const std::string& mountPoint) override;

 private:
  HostRoots roots_;
};

template <>
struct DefaultService<HostInfoSource> {
  static std::unique_ptr<HostInfoSource> Make();
};

}  // namespace brev
