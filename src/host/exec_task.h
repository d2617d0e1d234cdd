#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// The result of a shell command line.
struct CommandRes {
  std::string StdOut;
  std::string StdErr;
  // The exit status; -1 when a signal ended the command, 0 when no status
  // could be had.
  int ExitCode = 0;
};

// Runs one shell command line and captures its output.
class ExecTask {
 public:
  virtual ~ExecTask() = default;
  // Runs `command` with bash -c (no input, no time limit) and returns both
  // outputs in full with the exit status, whatever that status is. Only a
  // shell that cannot be started is an error.
  virtual Result<CommandRes> Execute(const std::string& command) = 0;
};

template <>
struct DefaultService<ExecTask> {
  static std::unique_ptr<ExecTask> Make();
};

// What a command had printed when it failed: attached to the error of
// ExecOperator::Execute with OnNonZeroExit::Fail (and so of Executep) and of
// CommandRunner::Output and Run for a program that ran but failed. Null for
// errors that come from elsewhere, such as a program that never started.
const CommandRes* FailedCommandResult(const Error& error);

// The bash on PATH, or /bin/bash when PATH has none.
std::string FindBash();

}  // namespace brev
