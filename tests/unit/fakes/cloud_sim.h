#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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
  SimProcess process_;
  std::string url_;
};

}  // namespace brev::testing
