#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brev::testing {

// The simulators in the source tree (sim/kube-sim, sim/cloud-sim).
inline std::filesystem::path SimExecutable(const std::string& name) {
  return std::filesystem::path(BREVCTL_SOURCE_DIR) / "sim" / name;
}

// One simulator process with a working directory of its own under the
// temporary directory: started with "--dir <dir>" and the extra arguments,
// ready once it has written <dir>/ready. Its output goes to <dir>/sim.log,
// not to the test's own output, so that no pipe outlives a crash. It is
// stopped and its directory removed when this object goes, and it ends
// with the test process should that die first (the thread that starts it
// must live as long as the simulator is needed, as gtest's main thread
// does).
class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // False when the simulator cannot be started or is not ready within
  // `patience`; a process that did start is stopped again then.
  bool Start(const std::filesystem::path& executable, const std::vector<std::string>& extra = {},
             std::chrono::seconds patience = std::chrono::seconds(30)) {
    if (pid_ > 0 || !dir_.empty()) return false;
    std::string pattern =
        (std::filesystem::temp_directory_path() / (executable.filename().string() + "-XXXXXX"))
            .string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    dir_ = pattern;

    // Everything the child needs is prepared before fork: a child of a
    // threaded process may only make async-signal-safe calls.
    std::vector<std::string> args = {executable.string(), "--dir", dir_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logPath = (dir_ / "sim.log").string();
    pid_t parent = getpid();

    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);  // the test died before prctl
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (log < 0 || null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) {
        _exit(127);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }

    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(dir_ / "ready")) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited before it was ready; sim.log says why
        if (WIFEXITED(status)) earlyExit_ = WEXITSTATUS(status);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    return false;
  }

  // Stops the simulator, which closes every open connection.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::filesystem::path& Dir() const { return dir_; }
  // The exit status of a simulator that ended before it was ready, for
  // one that tells why by its status.
  std::optional<int> EarlyExitStatus() const { return earlyExit_; }
  // The first line of a file the simulator wrote into its directory.
  std::string FirstLine(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::optional<int> earlyExit_;
};

}  // namespace brev::testing
