/*
 * Runs a program directly from an argument list and reduces its fate to either its standard output
 * or an error. Output hands the work to RunChild, asks ChildFailure for the verdict, and on
 * failure attaches the captured text and an exit code to the error. Run goes through Output and
 * drops the text.
 */
#include "host/command_runner.h"

#include <string.h>

#include <cctype>

namespace brev {
namespace {

class DefaultCommandRunner : public CommandRunner {
 public:
  Result<std::string> Output(const CancelCheck& cancelled,
                             const std::vector<std::string>& args) override {
    ChildOutcome outcome = BREV_TRY(RunChild({.argv = args, .cancelled = cancelled}));
    if (auto failure = ChildFailure(outcome)) {
      // Exit status 3 gives 3, death by signal 9 gives -1, and an end that could not be observed
      // gives 0, so the error, not this code, tells that the run failed.
      int exitCode = outcome.end == ChildOutcome::End::Exited      ? outcome.exitStatus
                     : outcome.end == ChildOutcome::End::Signalled ? -1
                                                                   : 0;
      return Fail(failure->WithDetail(
          CommandRes{std::move(outcome.out), std::move(outcome.err), exitCode}));
    }
    return std::move(outcome.out);
  }

  Result<void> Run(const CancelCheck& cancelled, const std::vector<std::string>& args) override {
    BREV_TRY(Output(cancelled, args));
    return {};
  }
};

}  // namespace

std::optional<Error> ChildFailure(const ChildOutcome& outcome) {
  // Tested first because a cancelled child was sent SIGKILL and would otherwise be reported as
  // "signal: killed".
  if (outcome.cancelled) return Error("context canceled");
  switch (outcome.end) {
    case ChildOutcome::End::Exited:
      if (outcome.exitStatus == 0) return std::nullopt;
      return Error(fmt::format("exit status {}", outcome.exitStatus));
    case ChildOutcome::End::Signalled: {
#if __GLIBC_PREREQ(2, 32)
      const char* name = sigdescr_np(outcome.signal);
#else
      // The portable release is built for glibc 2.28, which has no
      // sigdescr_np; strsignal gives the same English text, as the program
      // never sets a locale.
      const char* name = strsignal(outcome.signal);
#endif
      std::string text = name ? name : fmt::format("{}", outcome.signal);
      // Lowers only the first letter, so "Killed" becomes "signal: killed".
      if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return Error("signal: " + text);
    }
    case ChildOutcome::End::Unknown: break;
  }
  return Error("the program's end could not be observed");
}

std::unique_ptr<CommandRunner> DefaultService<CommandRunner>::Make() {
  return std::make_unique<DefaultCommandRunner>();
}

}  // namespace brev
