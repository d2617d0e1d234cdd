/*
 * Runs a command line through bash and reports its output and exit code. Execute locates the shell
 * with FindBash on each call, runs it through RunChild, and folds the way the child ended into a
 * single number.
 */
#include "host/exec_task.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "host/child_process.h"

namespace brev {
namespace {

class DefaultExecTask : public ExecTask {
 public:
  Result<CommandRes> Execute(const std::string& command) override {
    ChildOutcome outcome =
        BREV_TRY(RunChild({.argv = {FindBash(), "-c", command}, .cancelled = {}}));
    CommandRes res{std::move(outcome.out), std::move(outcome.err), 0};
    if (outcome.end == ChildOutcome::End::Exited) res.ExitCode = outcome.exitStatus;
    if (outcome.end == ChildOutcome::End::Signalled) res.ExitCode = -1;
    return res;
  }
};

}  // namespace

const CommandRes* FailedCommandResult(const Error& error) { return error.Detail<CommandRes>(); }

std::string FindBash() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    // Without a colon the count is npos and the rest is taken whole. For "bin::/usr/bin", "bin"
    // and the empty entry are skipped and "/usr/bin/bash" is tried.
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry means the working directory, which a root tool must
    // not take a shell from.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/bash";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/bin/bash";
}

std::unique_ptr<ExecTask> DefaultService<ExecTask>::Make() {
  return std::make_unique<DefaultExecTask>();
}

}  // namespace brev
