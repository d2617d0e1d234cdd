#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace brev {

// How the probes run host programs: no shell, no time limit. Success means
// exit status 0; a missing program or any other exit status is a failure.
class ProbeCommandRunner {
 public:
  virtual ~ProbeCommandRunner() = default;
  // The standard output of the program args[0] run with args[1...].
  virtual Result<std::string> Output(const std::vector<std::string>& args) = 0;
  Result<void> Run(const std::vector<std::string>& args) {
    auto out = Output(args);
    if (!out) return Fail(out.error());
    return {};
  }
};

// Runs the host's programs; safe to use from many threads.
std::unique_ptr<ProbeCommandRunner> MakeHostCommandRunner();

}  // namespace brev
