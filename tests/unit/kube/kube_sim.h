#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kube/api_client.h"
#include "kube/rest_config.h"

extern char** environ;

namespace brev::kube_testing {

// A kube-sim process in a temporary directory, stopped (by its pid) on
// destruction. Usable only when the simulator exists in the source tree.
class KubeSim {
 public:
  static std::filesystem::path Executable() {
    return std::filesystem::path(BREVCTL_FIXTURES).parent_path().parent_path() / "sim" / "kube-sim";
  }
  static bool Available() { return std::filesystem::exists(Executable()); }

  // Starts the simulator; extra arguments such as "--seed", "appliance".
  bool Start(const std::vector<std::string>& extra = {}) {
    char pattern[] = "/tmp/kube-sim-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir_ = pattern;
    std::vector<std::string> args = {Executable().string(), "--dir", dir_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The simulator's output goes to a file: holding the test's own output
    // open would keep pipes alive after a crash.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string logPath = (dir_ / "sim.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    for (int i = 0; i < 600; ++i) {
      if (std::filesystem::exists(dir_ / "ready")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Stops the simulator, which closes every open connection.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  ~KubeSim() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  KubeSim() = default;
  KubeSim(const KubeSim&) = delete;
  KubeSim& operator=(const KubeSim&) = delete;

  std::string Kubeconfig() const { return (dir_ / "kubeconfig").string(); }
  const std::filesystem::path& Dir() const { return dir_; }

  // A raw client for the control interface.
  std::shared_ptr<ApiClient> Control() const {
    auto config = BuildConfigFromFlags("", Kubeconfig());
    if (!config) return nullptr;
    return std::make_shared<ApiClient>(*config, NewCurlTransport(*config));
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace brev::kube_testing
