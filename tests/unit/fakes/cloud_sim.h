#pragma once

#include <curl/curl.h>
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

#include <nlohmann/json.hpp>

extern char** environ;

namespace brev::testing {

// A sim/cloud-sim process in a temporary directory, stopped (by its pid)
// and removed on destruction, with a small client for its control
// interface. Usable only when the simulator exists in the source tree.
class CloudSim {
 public:
  static std::filesystem::path Executable() {
    return std::filesystem::path(BREVCTL_FIXTURES).parent_path().parent_path() / "sim" /
           "cloud-sim";
  }
  static bool Available() { return std::filesystem::exists(Executable()); }

  bool Start() {
    char pattern[] = "/tmp/cloud-sim-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir_ = pattern;
    std::vector<std::string> args = {Executable().string(), "--dir", dir_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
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
      if (std::filesystem::exists(dir_ / "ready")) {
        std::ifstream in(dir_ / "url");
        std::getline(in, url_);
        return !url_.empty();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  CloudSim() = default;
  ~CloudSim() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  const std::string& Url() const { return url_; }
  std::string CaFile() const { return (dir_ / "ca.crt").string(); }

  // A control request; the answer's JSON (null when the request failed).
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return nullptr;
    std::string answer;
    std::string payload = body.is_null() ? "" : body.dump();
    std::string address = url_ + path;
    std::string ca = CaFile();
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!payload.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return nullptr;
    return nlohmann::json::parse(answer, nullptr, false);
  }

  nlohmann::json Requests() const { return Control("GET", "/_sim/requests")["requests"]; }
  bool Fault(const nlohmann::json& fault) const {
    return Control("POST", "/_sim/faults", fault).contains("id");
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string url_;
};

}  // namespace brev::testing
