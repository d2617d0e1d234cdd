#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/services.h"

namespace brev {

struct ProcessOwner {
  int uid = -1;
  int gid = -1;
};

// Process queries (through ps on the process-wide CommandRunner) and
// directory ownership.
class SystemOperations {
 public:
  virtual ~SystemOperations() = default;
  // Sets `path`'s permission bits, then its owner and group (following a
  // symbolic link).
  virtual Result<void> ChangeConfigDirectory(const std::string& path, mode_t mode, int uid,
                                             int gid) = 0;
  // The id of the first process in "ps -aef" whose line holds `keyword`
  // and not "grep" and that runs in one of the cluster's containers: its
  // cgroup (<proc>/PID/cgroup) is a pod's, under the container runtime's
  // "kubepods" hierarchy. Any local user can start a process whose line
  // holds the keyword; only the cluster can start one in a pod. Fails
  // naming the keyword when there is none.
  virtual Result<int> GetPIDByKeyword(const std::string& keyword) = 0;
  virtual Result<ProcessOwner> GetProcessUIDGID(int pid) = 0;
};

template <>
struct DefaultService<SystemOperations> {
  static std::unique_ptr<SystemOperations> Make();
};

// The real operations, reading process details below `procRoot` ("/proc"
// on a host; a directory of the test's own in tests).
std::unique_ptr<SystemOperations> MakeSystemOperations(const std::string& procRoot);

// Whether a process with this /proc/PID/cgroup text runs in a pod: in some
// hierarchy its path begins with a group whose name begins with "kubepods"
// (the cgroupfs layout "/kubepods/besteffort/pod…" and the systemd layout
// "/kubepods.slice/kubepods-burstable.slice/…" alike), not one a user may
// have named so below a slice of their own.
bool CgroupIsAPod(std::string_view cgroupText);

}  // namespace brev
