#include "diagnostics/host_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/strings.h"

extern char** environ;

namespace brev {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor once, on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<void> openPipe(Pipe& p) {
  int fds[2];
  // Close-on-exec, so programs started concurrently by other collectors
  // never inherit (and hold open) this pipe's write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
  *p.read.out() = fds[0];
  *p.write.out() = fds[1];
  return {};
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// Reads both pipes until both close or the deadline passes; false at the
// deadline.
bool drain(int outFd, int errFd, Clock::time_point deadline, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;  // nothing more can be read; the exit status decides
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

// Waits for the child, killing its process group once `deadline` passes.
int reap(pid_t pid, Clock::time_point deadline, bool& killed) {
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;
    if (!killed && Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    ::usleep(killed ? 1000 : 5000);
  }
}

}  // namespace

Result<std::string> RunProgramWithLimit(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit) {
  if (argv.empty()) return Fail("no program to run");
  auto deadline = Clock::now() + limit;
  Pipe out, err;
  BREV_CHECK(openPipe(out));
  BREV_CHECK(openPipe(err));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so the time limit can end whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return Failf("failed to start {}: {}", argv[0], std::strerror(spawned));
  out.write.reset();
  err.write.reset();

  std::string stdoutText, stderrText;
  bool finished = drain(out.read.get(), err.read.get(), deadline, stdoutText, stderrText);
  bool killed = false;
  if (!finished) {
    ::kill(-pid, SIGKILL);
    killed = true;
  }
  int status = reap(pid, deadline, killed);
  if (killed) {
    std::string shown = limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000)
                                                  : fmt::format("{}ms", limit.count());
    return Failf("{} did not finish within {} and was stopped", argv[0], shown);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string text = describeExit(status);
    std::string detail = TrimSpace(stderrText);
    if (!detail.empty()) text += ": " + detail;
    return Fail(text);
  }
  return stdoutText;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    double nanos;
  };
  // Longest names first, so "ms" is not read as "m".
  static constexpr Unit kUnits[] = {{"ns", 1},        {"us", 1e3},   {"µs", 1e3}, {"ms", 1e6},
                                    {"s", 1e9},       {"m", 60e9},   {"h", 3600e9}};
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    std::string number(s.substr(0, n));
    char* end = nullptr;
    double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return std::nullopt;
    s.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (s.substr(0, u.name.size()) == u.name && (!unit || u.name.size() > unit->name.size())) unit = &u;
    }
    if (!unit) return std::nullopt;
    s.remove_prefix(unit->name.size());
    total += value * unit->nanos;
  }
  if (total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(negative ? -total : total)));
}

}  // namespace brev
