#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "kube/context.h"
#include "kube/rest_config.h"

namespace brev {

// One HTTP request to the API server. `path` is absolute and already
// carries its query ("/api/v1/namespaces?limit=1").
struct RestRequest {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the request is abandoned as soon as the context ends.
  const Context* context = nullptr;
  // The answer carries a secret (a token): the body is grown so that no
  // outgrown buffer is freed with part of it. The caller wipes the body.
  bool sensitiveAnswer = false;
};

struct RestResponse {
  long status = 0;
  std::string body;
};

// Receives a streamed body as it arrives; returning false stops the stream.
using StreamSink = std::function<bool(std::string_view chunk)>;

// The one seam between the cluster client and the network. A transport
// answers any HTTP status as a response; only a failure to exchange the
// request at all (refused, TLS rejected, cut off, cancelled, an answer too
// large) is an error; a request whose context ended says "context deadline
// exceeded" or "context canceled", as the context's Err does.
class RestTransport {
 public:
  virtual ~RestTransport() = default;
  virtual Result<RestResponse> Do(const RestRequest& request) = 0;
  // As Do, but a 2xx body goes to `sink` piece by piece (the response's
  // body stays empty) and there is no overall time limit. A non-2xx body is
  // collected into the response as usual.
  virtual Result<RestResponse> Stream(const RestRequest& request, const StreamSink& sink) = 0;
};

struct TransportLimits {
  std::chrono::seconds connectTimeout{10};
  // A non-streaming exchange that moves no byte for this long is abandoned.
  std::chrono::seconds stallTimeout{60};
};

// The libcurl transport for `config`: TLS with the kubeconfig's CA and
// client certificate from memory, a pool of handles each used by one
// thread at a time and keeping its own connections (only TLS sessions and
// DNS answers are shared), answers cut off past 64 MiB, proxies from the
// environment except for loopback servers. Safe for concurrent use.
std::shared_ptr<RestTransport> NewCurlTransport(const RestConfig& config,
                                                TransportLimits limits = {});

}  // namespace brev
