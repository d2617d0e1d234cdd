#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace brev {

// k3s management on this host. So far: whether k3s is installed.
class K3sService {
 public:
  virtual ~K3sService() = default;
  // Whether k3s's executables are present, in /usr/local/bin or under the
  // configured installation directory.
  virtual Result<bool> IsK3sInstalled() = 0;
};

// The real k3s management. `root` prefixes every host path (empty for the
// host itself; a temporary directory in tests).
class DefaultK3sService : public K3sService {
 public:
  explicit DefaultK3sService(std::string root = "") : root_(std::move(root)) {}
  Result<bool> IsK3sInstalled() override;

 private:
  // Present: true; does not exist: false; any other failure of the query:
  // false and the error.
  Result<bool> isPresent(const std::string& path) const;

  std::string root_;
};

}  // namespace brev
