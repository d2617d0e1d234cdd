#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "common/error.h"
#include "common/services.h"

namespace brev {

// Asks the installed appliance whether it may be removed.
class StateRetrieverService {
 public:
  virtual ~StateRetrieverService() = default;
  // "TERMINATED" when no appliance namespace is active; "VERSION-2" when
  // the current layout runs in namespace "tarnwick" (it cannot say, so it
  // must be forced); otherwise the older layout's status service's answer.
  // `cmd` is the uninstall command: in development mode its
  // "brev-kubeconfig" and "namespace" flags name another cluster and
  // namespace.
  virtual Result<std::string> GetActiveState(const Command& cmd) = 0;
};

class DefaultStateRetriever : public StateRetrieverService {
 public:
  Result<std::string> GetActiveState(const Command& cmd) override;
};

template <>
struct DefaultService<StateRetrieverService> {
  static std::unique_ptr<StateRetrieverService> Make() {
    return std::make_unique<DefaultStateRetriever>();
  }
};

}  // namespace brev
