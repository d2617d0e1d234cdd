#pragma once

#include <memory>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// Decides whether the process may act as root.
class RootChecker {
 public:
  virtual ~RootChecker() = default;
  // No error when the effective user id is 0; otherwise
  // "brevctl must be run with root privileges".
  virtual Result<void> CheckRoot() = 0;
};

class DefaultRootChecker : public RootChecker {
 public:
  Result<void> CheckRoot() override;
};

template <>
struct DefaultService<RootChecker> {
  static std::unique_ptr<RootChecker> Make() { return std::make_unique<DefaultRootChecker>(); }
};

// CheckRoot of the process-wide RootChecker.
Result<void> CheckRoot();

}  // namespace brev
