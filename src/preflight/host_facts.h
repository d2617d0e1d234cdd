#pragma once

// The host facts the memory, processor and disk-space probes forward to.
#if __has_include("host/host_info.h")
#include "host/host_info.h"
#else
#include <cstdint>
#include <string>

namespace brev {

// Free space of the file system that holds a directory.
struct DiskInfo {
  std::string Filesystem;
  uint64_t FreeSpace = 0;
  std::string MountPoint;
};

}  // namespace brev
#endif
