#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/configuration.h"

namespace brev {

// Free space of the file system that holds a directory.
struct DiskInfo {
  std::string Filesystem;  // the device or source that holds the directory
  uint64_t FreeSpace = 0;  // bytes available to unprivileged users
  std::string MountPoint;  // the directory asked about, not the mount point
};

// The host facts below read the process-wide HostInfoSource, keep no state
// and may be called from several threads at once.

// The operating system from the release files: Distribution is ID in lower
// case ("failed to get linux os distribution" when empty), Version is
// VERSION_ID read as a number (so "8.10" gives 8.1; a missing or
// non-numeric value is an error), Architecture is always "amd64". Lines
// are read as key=value with the key ending at the last "=", values lose
// their surrounding double quotes, and a later key replaces an earlier one.
Result<OsInformation> GetOsInfo();

// Total memory in bytes.
Result<uint64_t> GetSystemMemory();

// The number of logical processors the kernel lists.
Result<int32_t> GetSystemCPU();

// Free space where `directory` lives. The directory must be listable (its
// error is returned as is). The partition mounted exactly at `directory`
// is measured, else the first partition in mount order whose mount point
// is a plain text prefix of it; "failed to get disk partition information"
// when none is.
Result<std::shared_ptr<DiskInfo>> GetFreeSystemDiskspace(const std::string& directory);

// The DiskInfo of `directory` on the partition `device` mounted at
// `mountPoint`: usage of the mount point, source from the mount table (the
// device when the table has none, logged at debug level).
Result<std::shared_ptr<DiskInfo>> getPartitionInfo(const std::string& directory,
                                                   const std::string& device,
                                                   const std::string& mountPoint,
                                                   const std::string& fstype,
                                                   const std::vector<std::string>& opts);

// The source (first field) of the first line of the mount table whose
// second field is `mountPoint`; "failed to found logical filesystem" when
// there is none.
Result<std::string> getLogicalFilesystemFor(const std::string& mountPoint);

}  // namespace brev
