/*
 * Starts a program with its standard output and error on two pipes, gathers both, and then reaps
 * the process. RunChild drives it: it makes the pipes, has spawn attach their write ends to the
 * child, closes its own copies of those ends, and lets collect read until both streams end or the
 * caller cancels. Only after that does it wait for the process and translate its status. A failure
 * before the child exists returns as an error; later events are recorded in the ChildOutcome.
 */
#include "host/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/scope_guard.h"

extern char** environ;

namespace brev {
namespace {

// Bounds how long a silent child can keep collect from asking the cancel check again.
constexpr int cancelPollMs = 50;

struct Pipe {
  UniqueFd read, write;
};

Result<void> makePipe(Pipe& p) {
  int fds[2];
  // Close-on-exec: programs started by other threads at the same time must
  // not inherit our ends, or our reads would never see the end.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("pipe", "", errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// Spawn actions and attributes, released whichever way spawning ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<pid_t> spawn(const ChildSpec& spec, const Pipe& out, const Pipe& err) {
  SpawnSetup setup;
  // The child performs these actions in the order they are added. The copies made by dup2 lose
  // close-on-exec, so descriptors 1 and 2 survive the exec while the original pipe ends close.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  if (spec.group == ChildSpec::Group::Own) {
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes the group id, which is what lets collect signal
    // the group as -pid.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }

  std::vector<char*> argv;
  // The pointers borrow the strings in `spec`, which outlive the spawn call.
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) return Fail(SystemError("exec", spec.argv[0], rc));
  return pid;
}

// Reads whatever `fd` has into `into`; false once it reached its end.
bool drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    // One read per call: poll has reported the descriptor, so this does not wait, and going back
    // to poll lets both streams take turns and the cancel check run.
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;  // end of file, or an error that ends this stream
  }
}

void collect(const ChildSpec& spec, pid_t pid, UniqueFd& out, UniqueFd& err,
             ChildOutcome& outcome) {
  std::string* targets[2] = {&outcome.out, &outcome.err};
  UniqueFd* fds[2] = {&out, &err};
  while (out.get() >= 0 || err.get() >= 0) {
    if (spec.cancelled && spec.cancelled()) {
      kill(spec.group == ChildSpec::Group::Own ? -pid : pid, SIGKILL);
      outcome.cancelled = true;
      // Grandchildren may still hold the pipes; stop reading rather than
      // wait for them.
      return;
    }
    pollfd polled[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0) continue;
      polled[count] = {fds[i]->get(), POLLIN, 0};
      // Maps a poll slot back to its stream. With only standard error still open, count is 1 and
      // which[0] is 1, so slot 0 feeds outcome.err.
      which[count++] = i;
    }
    int ready = poll(polled, static_cast<nfds_t>(count), spec.cancelled ? cancelPollMs : -1);
    if (ready < 0 && errno != EINTR) return;
    for (int k = 0; k < count && ready > 0; ++k) {
      if (polled[k].revents == 0) continue;
      int i = which[k];
      // A hangup also sets revents; drain then reads the end, and the reset to -1 is what finally
      // ends the outer loop.
      if (!drain(fds[i]->get(), *targets[i])) fds[i]->reset();
    }
  }
}

}  // namespace

Result<ChildOutcome> RunChild(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Fail("no program to run");
  Pipe out, err;
  BREV_CHECK(makePipe(out));
  BREV_CHECK(makePipe(err));
  pid_t pid = BREV_TRY(spawn(spec, out, err));
  // While the parent held these write ends, its own reads would never reach the end of either
  // stream.
  out.write.reset();
  err.write.reset();

  ChildOutcome outcome;
  collect(spec, pid, out.read, err.read, outcome);
  // Closed before waiting: after a cancel, a writer still alive then gets a broken pipe instead of
  // blocking on a full one.
  out.read.reset();
  err.read.reset();

  int status = 0;
  pid_t done;
  while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done == pid && WIFEXITED(status)) {
    outcome.end = ChildOutcome::End::Exited;
    outcome.exitStatus = WEXITSTATUS(status);
  } else if (done == pid && WIFSIGNALED(status)) {
    outcome.end = ChildOutcome::End::Signalled;
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace brev
