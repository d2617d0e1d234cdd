#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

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
  // and not "grep"; "process not found" when there is none.
  virtual Result<int> GetPIDByKeyword(const std::string& keyword) = 0;
  virtual Result<ProcessOwner> GetProcessUIDGID(int pid) = 0;
};

template <>
struct DefaultService<SystemOperations> {
  static std::unique_ptr<SystemOperations> Make();
};

}  // namespace brev
