#pragma once

#include "cli/single_instance.h"

namespace brev {

// Releases the single-instance lock that a successful InitApp left held,
// on whichever way the command ends.
class HeldLock {
 public:
  HeldLock() = default;
  ~HeldLock() { (void)Services::Get<SingleInstance>().TryUnlock(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
};

}  // namespace brev
