#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/services.h"
#include "host/child_process.h"
#include "host/exec_task.h"

namespace brev {

// Runs host programs with an argument list, without a shell: no "~",
// wildcard or variable expansion happens.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs args[0] with the rest of `args` and returns its standard output.
  // When `cancelled` turns true the program is killed. Failing to start, a
  // non-zero exit status ("exit status 3"), a signal ("signal: killed") or
  // a cancellation is an error; for a program that ran, what it printed
  // stays attached to that error (FailedCommandResult).
  virtual Result<std::string> Output(const CancelCheck& cancelled,
                                     const std::vector<std::string>& args) = 0;
  // As Output, without keeping the output.
  virtual Result<void> Run(const CancelCheck& cancelled, const std::vector<std::string>& args) = 0;
};

template <>
struct DefaultService<CommandRunner> {
  static std::unique_ptr<CommandRunner> Make();
};

// The error for a child that did not end with status 0, or none.
std::optional<Error> ChildFailure(const ChildOutcome& outcome);

}  // namespace brev
