/*
 * Runs shell command lines as visible steps, with logging and a step display around them. Executep
 * and Sleep announce the step and bracket the work between StepStarted and StepEnded; Executep
 * delegates the run to Execute, which passes the command to an ExecTask and decides whether a
 * non-zero exit is an error. Execute itself leaves the display alone, so calling it directly shows
 * no step.
 */
#include "host/exec_operator.h"

#include <thread>

#include "host/step_display.h"
#include "log/logger.h"

namespace brev {

// The wait is a replaceable function, so Sleep can be driven without real time passing.
DefaultExecOperator::DefaultExecOperator()
    : sleep([](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }) {}

Result<CommandRes> DefaultExecOperator::Execute(const std::string& command,
                                                OnNonZeroExit onNonZero) {
  // Chosen on each call, so setting execTask after construction still takes effect.
  ExecTask& task = execTask ? *execTask : Services::Get<ExecTask>();
  auto ran = task.Execute(command);
  if (!ran) {
    CurrentLogger().Errorf("Command execution failed with error: {}.", ran.error().message());
    return Fail(ran.error());
  }
  CommandRes& res = *ran;
  if (res.ExitCode != 0) {
    CurrentLogger().Debugf("Command, {}, execution exit code is not 0, stderr: {}, stdout: {}",
                           command, res.StdErr, res.StdOut);
    // Ignore leaves before the error-level lines, so such a failure shows up in the log at debug
    // level only.
    if (onNonZero == OnNonZeroExit::Ignore) return res;
    if (!res.StdOut.empty()) CurrentLogger().Errorf("Command response stdout: {}", res.StdOut);
    if (!res.StdErr.empty()) CurrentLogger().Errorf("Command response stderr: {}", res.StdErr);
    // The output of a failed command can still be what the caller wants (a
    // version printed before a non-zero exit), so it travels with the error.
    return Fail(
        Error(fmt::format("failed to execute command: {}, see log for detailed error", command))
            .WithDetail(res));
  }
  CurrentLogger().Debugf("Command, {}, executed successfully, output: {}", command,
                         res.StdOut.empty() ? std::string("null") : res.StdOut);
  return res;
}

Result<CommandRes> DefaultExecOperator::Executep(const CommandDes& description) {
  if (!description.Description.empty()) {
    CurrentLogger().Info(description.Description);
  } else {
    CurrentLogger().Infof("Executing command: {}", description.Command);
  }
  auto& display = Services::Get<StepDisplay>();
  display.StepStarted();
  auto res = Execute(description.Command,
                     description.RaiseOnError ? OnNonZeroExit::Fail : OnNonZeroExit::Ignore);
  // Success here means that Execute returned a result. With RaiseOnError false, a command that
  // exits with 3 still ends its step as successful.
  display.StepEnded(res.has_value());
  return res;
}

void DefaultExecOperator::Sleep(std::chrono::milliseconds duration, const std::string& message) {
  CurrentLogger().Info(message);
  auto& display = Services::Get<StepDisplay>();
  display.StepStarted();
  sleep(duration);
  display.StepEnded(true);
}

std::unique_ptr<ExecOperator> DefaultService<ExecOperator>::Make() {
  return std::make_unique<DefaultExecOperator>();
}

}  // namespace brev
