#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"
#include "host/exec_task.h"

namespace brev {

// A command line with what to tell the operator about it.
struct CommandDes {
  std::string Command;
  std::string Description;  // may be empty
  bool RaiseOnError = false;
};

// Whether a non-zero exit status is an error.
enum class OnNonZeroExit { Ignore, Fail };

// Runs shell command lines for the long steps of a command: logs them,
// drives the spinner and the progress bar, and turns a non-zero exit
// status into an error on request.
class ExecOperator {
 public:
  virtual ~ExecOperator() = default;
  // Runs `command`. With OnNonZeroExit::Fail a non-zero exit status gives
  // "failed to execute command: <command>, see log for detailed error",
  // with the result still attached (FailedCommandResult); its outputs are
  // logged at error level.
  virtual Result<CommandRes> Execute(const std::string& command, OnNonZeroExit onNonZero) = 0;
  // Logs the description (or the command), runs it under the spinner and
  // then advances the progress bar, or clears it when the run failed.
  virtual Result<CommandRes> Executep(const CommandDes& description) = 0;
  // Logs `message` and waits `duration` under the spinner, then advances
  // the progress bar.
  virtual void Sleep(std::chrono::milliseconds duration, const std::string& message) = 0;
};

// The ExecOperator of the product; the OS worker builds its own the same
// way.
class DefaultExecOperator : public ExecOperator {
 public:
  DefaultExecOperator();

  Result<CommandRes> Execute(const std::string& command, OnNonZeroExit onNonZero) override;
  Result<CommandRes> Executep(const CommandDes& description) override;
  void Sleep(std::chrono::milliseconds duration, const std::string& message) override;

  // Runs the command lines; the process-wide ExecTask when empty.
  std::shared_ptr<ExecTask> execTask;
  std::function<void(std::chrono::milliseconds)> sleep;
};

template <>
struct DefaultService<ExecOperator> {
  static std::unique_ptr<ExecOperator> Make();
};

}  // namespace brev
