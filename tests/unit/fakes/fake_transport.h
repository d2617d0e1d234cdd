#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/rest_transport.h"

namespace brev::testing {

// The API server as a table: each "METHOD path" (path with its query) has a
// sequence of responses, handed out in order, the last one repeating.
// Anything unknown gets a 404 Status; a refused request fails as a closed
// port would. Records every request (without its context). Safe to use
// from several threads.
class FakeTransport : public RestTransport {
 public:
  using Json = nlohmann::json;

  // Appends a response with `body` serialised as JSON.
  void Answer(const std::string& method, const std::string& path, long status, const Json& body) {
    AnswerRaw(method, path, status, body.dump());
  }
  // Appends a response with `body` as it is.
  void AnswerRaw(const std::string& method, const std::string& path, long status,
                 std::string body) {
    std::lock_guard lock(mutex_);
    answers_[method + " " + path].push_back(RestResponse{status, std::move(body)});
  }
  // Forgets earlier responses to the request and a refusal of it, then
  // answers as Answer.
  void Replace(const std::string& method, const std::string& path, long status, const Json& body) {
    ReplaceRaw(method, path, status, body.dump());
  }
  void ReplaceRaw(const std::string& method, const std::string& path, long status,
                  std::string body) {
    {
      std::lock_guard lock(mutex_);
      answers_.erase(method + " " + path);
      refused_.erase(method + " " + path);
    }
    AnswerRaw(method, path, status, std::move(body));
  }
  void Refuse(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    refused_.insert(method + " " + path);
  }

  Result<RestResponse> Do(const RestRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    requests_.back().context = nullptr;
    std::string key = request.method + " " + request.path;
    if (refused_.count(key) != 0) {
      return Fail(Error(fmt::format("Get \"{}\": connection refused", request.path)));
    }
    auto it = answers_.find(key);
    if (it == answers_.end()) {
      return RestResponse{404, Json{{"kind", "Status"},
                                    {"message", "the server could not find the requested resource"},
                                    {"reason", "NotFound"}}
                                   .dump()};
    }
    auto& queue = it->second;
    RestResponse r = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return r;
  }

  Result<RestResponse> Stream(const RestRequest& request, const StreamSink& sink) override {
    auto response = BREV_TRY(Do(request));
    if (response.status < 200 || response.status >= 300) return response;
    // Hands the body over in small pieces to exercise reassembly.
    std::string_view body = response.body;
    while (!body.empty()) {
      auto piece = body.substr(0, 7);
      if (!sink(piece)) break;
      body.remove_prefix(piece.size());
    }
    if (streamCutAfterBody) return Fail("unexpected EOF");
    return RestResponse{response.status, ""};
  }

  std::vector<RestRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  RestRequest LastRequest() {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? RestRequest{} : requests_.back();
  }
  int Count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : Requests()) n += (r.method == method && r.path == path) ? 1 : 0;
    return n;
  }

  bool streamCutAfterBody = false;

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<RestResponse>> answers_;
  std::set<std::string> refused_;
  std::vector<RestRequest> requests_;
};

}  // namespace brev::testing
