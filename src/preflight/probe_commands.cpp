/*
 * Runs a host program directly, without a shell, and returns what it wrote to standard output.
 * Output creates a pipe, spawns the child with the write end as its standard output, reads to the
 * end and then collects the exit status. The runner has no members, so concurrent calls share no
 * state of its own.
 */
#include "preflight/probe_commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace brev {
namespace {

class HostCommandRunner : public ProbeCommandRunner {
 public:
  Result<std::string> Output(const std::vector<std::string>& args) override;
};

Result<std::string> HostCommandRunner::Output(const std::vector<std::string>& args) {
  // args[0] is used below as the program name, so an empty list has to stop here.
  if (args.empty()) return Fail("no program to run");
  int pipeFds[2];
  // Close-on-exec so that probes spawning at the same time on other threads
  // do not hold each other's pipes open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(SystemError("pipe", "", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its input sees end of file at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit close-on-exec, so the child keeps its standard output while
  // both original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which outlive the spawn; the array must end with
  // a null pointer.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // Searches PATH for the program and returns the error number itself instead of setting errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed before reading, or the read loop would never
  // see end of file.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    if (rc == ENOENT) return Failf("exec: \"{}\": executable file not found in $PATH", args[0]);
    return Failf("fork/exec {}: {}", args[0], std::strerror(rc));
  }

  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeFds[0]);

  int status = 0;
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // block on writing and never exit. The wait also reaps the child.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SystemError("wait", args[0], errno));
  }
  // Tested first because the exit status has a meaning only for a child that was not killed by a
  // signal.
  if (WIFSIGNALED(status)) return Failf("signal: {}", strsignal(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return Failf("exit status {}", WEXITSTATUS(status));
  return output;
}

}  // namespace

std::unique_ptr<ProbeCommandRunner> MakeHostCommandRunner() {
  return std::make_unique<HostCommandRunner>();
}

}  // namespace brev
