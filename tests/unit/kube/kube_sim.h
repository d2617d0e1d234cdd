#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kube/api_client.h"
#include "kube/rest_config.h"

extern char** environ;

namespace brev::kube_testing {

// A kube-sim process in a temporary directory, stopped (by its pid) on
// destruction. Usable only when the simulator exists in the source tree.
//
// With BREVCTL_KUBE_TARGET=real the same tests run against the shared real
// control plane in BREVCTL_REAL_CLUSTER (scripts/real-cluster) instead:
// Start() resets it to the seed asked for, and the helpers below stand in
// for the simulator's control interface where the real server has an
// equivalent (its audit log, the node agent's unready annotation).
class KubeSim {
 public:
  static std::filesystem::path Root() {
    return std::filesystem::path(BREVCTL_FIXTURES).parent_path().parent_path();
  }
  static std::filesystem::path Executable() { return Root() / "sim" / "kube-sim"; }
  static bool Available() { return std::filesystem::exists(Executable()); }
  static bool Real() {
    const char* target = std::getenv("BREVCTL_KUBE_TARGET");
    return target != nullptr && std::string(target) == "real";
  }
  // Why the real cluster cannot be used (Go or the module proxy missing),
  // empty when it can or when the simulator is the target.
  static std::string Unavailable() {
    const char* dir = std::getenv("BREVCTL_REAL_CLUSTER");
    if (!Real() || dir == nullptr) return "";
    std::ifstream in(std::filesystem::path(dir) / "unavailable");
    std::string reason;
    std::getline(in, reason);
    return reason;
  }

  // Starts the simulator; extra arguments such as "--seed", "appliance".
  bool Start(const std::vector<std::string>& extra = {}) {
    if (Real()) return attachReal(extra);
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
    if (!owned_) return;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  ~KubeSim() {
    Stop();
    if (owned_ && !dir_.empty()) std::filesystem::remove_all(dir_);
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

  // Forgets the requests so far.
  void ClearRequests() {
    if (!Real()) {
      if (auto c = Control()) (void)c->Delete("/_sim/requests");
      return;
    }
    // The server writes an event once its answer has gone out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::error_code ec;
    auto size = std::filesystem::file_size(auditLog(), ec);
    auditMark_ = ec ? 0 : size;
  }

  // The requests since ClearRequests() in the simulator's shape:
  // {"requests": [{"method", "path"}...], "counts": {"METHOD path": n}}; on
  // the real server only brevctl's own, from the audit log.
  Json Requests() {
    if (!Real()) {
      auto c = Control();
      auto log = c ? c->Get("/_sim/requests") : Result<Json>(Json::object());
      return log ? *log : Json::object();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    static const std::map<std::string, std::string> methods = {
        {"get", "GET"},       {"list", "GET"},
        {"watch", "GET"},     {"create", "POST"},
        {"update", "PUT"},    {"patch", "PATCH"},
        {"delete", "DELETE"}, {"deletecollection", "DELETE"}};
    Json out{{"requests", Json::array()}, {"counts", Json::object()}};
    std::ifstream in(auditLog());
    in.seekg(static_cast<std::streamoff>(auditMark_));
    std::string line;
    while (std::getline(in, line)) {
      Json event = Json::parse(line, nullptr, false);
      if (!event.is_object() || event.value("userAgent", "").rfind("brevctl", 0) != 0) continue;
      std::string verb = event.value("verb", "");
      std::string method = methods.count(verb) ? methods.at(verb) : verb;
      std::string path = event.value("requestURI", "");
      path = path.substr(0, path.find('?'));
      out["requests"].push_back(Json{{"method", method}, {"path", path}});
      std::string key = method + " " + path;
      out["counts"][key] = out["counts"].value(key, 0) + 1;
    }
    return out;
  }

  // Pods of that deployment never become ready (on the real server the
  // deployment must exist; its template changes).
  bool MakeUnready(const std::string& ns, const std::string& name) {
    auto c = Control();
    if (!c) return false;
    if (!Real())
      return c->Post("/_sim/unready", Json{{"namespace", ns}, {"name", name}}).has_value();
    Json patch{
        {"spec",
         {{"template",
           {{"metadata", {{"annotations", {{"fakenode.test/unready", "ImagePullBackOff"}}}}}}}}}};
    return c
        ->Patch("/apis/apps/v1/namespaces/" + ns + "/deployments/" + name,
                "application/merge-patch+json", patch.dump())
        .has_value();
  }

 private:
  std::filesystem::path auditLog() const { return dir_ / "logs" / "audit.log"; }

  // The real cluster reset by the same code that seeds it for the Python
  // tests.
  bool attachReal(const std::vector<std::string>& extra) {
    const char* dir = std::getenv("BREVCTL_REAL_CLUSTER");
    if (dir == nullptr || !std::filesystem::exists(std::filesystem::path(dir) / "ready")) {
      return false;
    }
    dir_ = dir;
    owned_ = false;
    std::string seed = "none";
    for (size_t i = 0; i + 1 < extra.size(); ++i) {
      if (extra[i] == "--seed") seed = extra[i + 1];
    }
    std::string command = "/usr/bin/python3 '" +
                          (Root() / "tests" / "integration" / "sim" / "clustertarget.py").string() +
                          "' reset " + seed + " >&2";
    return std::system(command.c_str()) == 0;
  }

  pid_t pid_ = -1;
  bool owned_ = true;
  size_t auditMark_ = 0;
  std::filesystem::path dir_;
};

}  // namespace brev::kube_testing
