// Memory, processors and disk space: the host-information functions.
#include "preflight/preflight.h"

namespace brev {

Result<DiskInfo> Preflight::GetFreeSystemDiskspace(const std::string& directory) {
  std::shared_ptr<DiskInfo> info = BREV_TRY(::brev::GetFreeSystemDiskspace(directory));
  if (!info) return Fail("failed to get disk partition information");
  return *info;
}

Result<int32_t> Preflight::GetSystemCPU() { return ::brev::GetSystemCPU(); }

Result<uint64_t> Preflight::GetSystemMemory() { return ::brev::GetSystemMemory(); }

}  // namespace brev
