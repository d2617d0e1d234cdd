#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// The single-instance lock of install, uninstall and recover: an exclusive
// advisory lock on "/run/<lock name>.lock" (the directory moved only by
// the test-only variable BREVCTL_TEST_LOCK_DIR). The lock lives with the
// open file, so a killed run leaves a file that blocks nobody.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Takes the lock without waiting.
  virtual Result<void> CheckLock() = 0;
  // Names the lock "brevctl".
  virtual void NewSingle() = 0;
  // Releases the lock, closes and deletes the file.
  virtual Result<void> TryUnlock() = 0;
};

class DefaultSingleInstance : public SingleInstance {
 public:
  ~DefaultSingleInstance() override;
  Result<void> CheckLock() override;
  void NewSingle() override { Single = "brevctl"; }
  Result<void> TryUnlock() override;

  std::string Single;  // the lock's name; empty until NewSingle

 private:
  std::string path_;
  int fd_ = -1;
};

template <>
struct DefaultService<SingleInstance> {
  static std::unique_ptr<SingleInstance> Make() {
    return std::make_unique<DefaultSingleInstance>();
  }
};

// NewSingle then CheckLock on the process-wide SingleInstance.
Result<void> initSingleLock();

}  // namespace brev
