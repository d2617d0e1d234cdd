#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/sim_process.h"
#include "kube/api_client.h"
#include "kube/rest_config.h"

namespace brev::kube_testing {

// A sim/kube-sim process (see SimProcess). Usable only when the simulator
// exists in the source tree.
//
// With BREVCTL_KUBE_TARGET=real the same tests run against the shared real
// control plane in BREVCTL_REAL_CLUSTER (scripts/real-cluster) instead:
// Start() resets it to the seed asked for, and the helpers below stand in
// for the simulator's control interface where the real server has an
// equivalent (its audit log, the node agent's unready annotation).
class KubeSim {
 public:
  static std::filesystem::path Executable() { return ::brev::testing::SimExecutable("kube-sim"); }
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
    return process_.Start(Executable(), extra);
  }
  // Stops the simulator, which closes every open connection.
  void Stop() {
    if (!Real()) process_.Stop();
  }

  std::string Kubeconfig() const { return (Dir() / "kubeconfig").string(); }
  const std::filesystem::path& Dir() const { return Real() ? realDir_ : process_.Dir(); }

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
    auditMark_ = auditBarrier();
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
    size_t end = auditBarrier();
    static const std::map<std::string, std::string> methods = {
        {"get", "GET"},       {"list", "GET"},
        {"watch", "GET"},     {"create", "POST"},
        {"update", "PUT"},    {"patch", "PATCH"},
        {"delete", "DELETE"}, {"deletecollection", "DELETE"}};
    Json out{{"requests", Json::array()}, {"counts", Json::object()}};
    std::ifstream in(auditLog());
    in.seekg(static_cast<std::streamoff>(auditMark_));
    std::string line;
    while (static_cast<size_t>(in.tellg()) < end && std::getline(in, line)) {
      Json event = Json::parse(line, nullptr, false);
      if (!event.is_object() || event.value("userAgent", "").rfind("brevctl", 0) != 0) continue;
      if (event.value("requestURI", "").find(kAuditBarrier) != std::string::npos) continue;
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
  // `reason` is "ImagePullBackOff" or "CrashLoopBackOff".
  bool MakeUnready(const std::string& ns, const std::string& name,
                   const std::string& reason = "ImagePullBackOff") {
    auto c = Control();
    if (!c) return false;
    if (!Real()) {
      return c->Post("/_sim/unready", Json{{"namespace", ns}, {"name", name}, {"reason", reason}})
          .has_value();
    }
    Json patch{
        {"spec",
         {{"template", {{"metadata", {{"annotations", {{"fakenode.test/unready", reason}}}}}}}}}};
    return c
        ->Patch("/apis/apps/v1/namespaces/" + ns + "/deployments/" + name,
                "application/merge-patch+json", patch.dump())
        .has_value();
  }

 private:
  static constexpr const char* kAuditBarrier = "audit-barrier";

  std::filesystem::path auditLog() const { return realDir_ / "logs" / "audit.log"; }

  // Waits until the audit log holds the event of a request made now and
  // returns the log's size up to and including it. The server writes an
  // event once its answer has gone out, so by then the events of the
  // requests answered before this one are in the log as well.
  size_t auditBarrier() {
    // Unique across every simulator of the run (the log outlives them), and
    // matched with the closing quote so that "-1" never finds "-10".
    static int barriers = 0;
    std::string name = std::string(kAuditBarrier) + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(++barriers);
    if (auto c = Control()) (void)c->Get("/api/v1/namespaces/" + name);  // a 404, audited too
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(auditLog(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t at = data.find(name + "\"");
      if (at != std::string::npos) {
        size_t lineEnd = data.find('\n', at);
        return lineEnd == std::string::npos ? data.size() : lineEnd + 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the audit log never recorded " << name;
    std::error_code ec;
    auto size = std::filesystem::file_size(auditLog(), ec);
    return ec ? 0 : size;
  }

  // The real cluster reset by the same code that seeds it for the Python
  // tests.
  bool attachReal(const std::vector<std::string>& extra) {
    const char* dir = std::getenv("BREVCTL_REAL_CLUSTER");
    if (dir == nullptr || !std::filesystem::exists(std::filesystem::path(dir) / "ready")) {
      return false;
    }
    realDir_ = dir;
    std::string seed = "none";
    for (size_t i = 0; i + 1 < extra.size(); ++i) {
      if (extra[i] == "--seed") seed = extra[i + 1];
    }
    std::string command = "/usr/bin/python3 '" +
                          (std::filesystem::path(BREVCTL_SOURCE_DIR) / "tests" / "integration" /
                           "sim" / "clustertarget.py")
                              .string() +
                          "' reset " + seed + " >&2";
    return std::system(command.c_str()) == 0;
  }

  ::brev::testing::SimProcess process_;
  std::filesystem::path realDir_;
  size_t auditMark_ = 0;
};

}  // namespace brev::kube_testing
