#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/curl_library.h"
#include "fakes/sim_process.h"

namespace brev::testing {

// A sim/cloud-sim process (see SimProcess) with a small client for its
// control interface. Usable only when the simulator exists in the source
// tree.
class CloudSim {
 public:
  static std::filesystem::path Executable() { return SimExecutable("cloud-sim"); }
  static bool Available() { return std::filesystem::exists(Executable()); }

  bool Start() {
    if (!process_.Start(Executable())) return false;
    url_ = process_.FirstLine("url");
    return !url_.empty();
  }
  void Stop() { process_.Stop(); }

  const std::string& Url() const { return url_; }
  std::string CaFile() const { return (process_.Dir() / "ca.crt").string(); }

  // A control request; the answer's JSON (null when the request failed).
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const {
    auto lib = LoadCurl();
    if (!lib) return nullptr;
    const CurlLibrary& c = **lib;
    CURL* curl = c.easyInit();
    if (curl == nullptr) return nullptr;
    std::string answer;
    std::string payload = body.is_null() ? "" : body.dump();
    std::string address = url_ + path;
    std::string ca = CaFile();
    c.SetOpt<CURLOPT_URL>(curl, address.c_str());
    c.SetOpt<CURLOPT_CAINFO>(curl, ca.c_str());
    c.SetOpt<CURLOPT_PROXY>(curl, "");
    c.SetOpt<CURLOPT_CUSTOMREQUEST>(curl, method.c_str());
    if (!payload.empty()) c.SetOpt<CURLOPT_POSTFIELDS>(curl, payload.c_str());
    c.SetOpt<CURLOPT_WRITEFUNCTION>(
        curl, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    c.SetOpt<CURLOPT_WRITEDATA>(curl, &answer);
    CURLcode rc = c.easyPerform(curl);
    c.easyCleanup(curl);
    if (rc != CURLE_OK) return nullptr;
    return nlohmann::json::parse(answer, nullptr, false);
  }

  nlohmann::json Requests() const { return Control("GET", "/_sim/requests")["requests"]; }
  bool Fault(const nlohmann::json& fault) const {
    return Control("POST", "/_sim/faults", fault).contains("id");
  }

 private:
  SimProcess process_;
  std::string url_;
};

}  // namespace brev::testing
