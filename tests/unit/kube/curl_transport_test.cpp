#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "fakes/loopback_servers.h"
#include "kube/rest_config.h"
#include "kube/rest_transport.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::LoopbackServer;
using testing::ScopedEnv;

// The local cluster is reached directly even when the operator's proxy
// variables name a proxy and no NO_PROXY exempts loopback: a corporate
// proxy cannot reach the host's own 127.0.0.1. The proxy here refuses
// every request, so a request that went through it would come back 502.
TEST(CurlTransport, LoopbackServersBypassTheProxyFromTheEnvironment) {
  std::atomic<int> proxied{0};
  LoopbackServer proxy([&proxied](int fd, const std::atomic<bool>& stopping) {
    ++proxied;
    testing::HttpAnswer("HTTP/1.1 502 Bad Gateway")(fd, stopping);
  });
  LoopbackServer server(testing::HttpAnswer("HTTP/1.1 200 OK"));
  std::string proxyUrl = "http://127.0.0.1:" + proxy.Port();
  ScopedEnv env[] = {{"http_proxy", proxyUrl},  {"https_proxy", proxyUrl},
                     {"HTTPS_PROXY", proxyUrl}, {"ALL_PROXY", proxyUrl},
                     {"all_proxy", proxyUrl},   {"no_proxy", std::nullopt},
                     {"NO_PROXY", std::nullopt}};

  struct Case {
    std::string host;
    long status;
    int proxiedRequests;
  } cases[] = {
      {"127.0.0.1", 200, 0},
      {"localhost", 200, 0},
      {"LocalHost", 200, 0},
      // Any other server follows the environment: this one reaches only
      // the proxy, which is what shows the proxy above is in force.
      {"cluster.brevctl-test.invalid", 502, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    proxied = 0;
    RestConfig config;
    config.server = "http://" + c.host + ":" + server.Port();
    auto transport = NewCurlTransport(config);
    auto response = transport->Do(RestRequest{"GET", "/version", {}, "", nullptr});
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(proxied, c.proxiedRequests);
  }
}

// An answer marked as carrying a secret arrives exactly as any other,
// however many pieces it comes in.
TEST(CurlTransport, ASensitiveAnswerArrivesWhole) {
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += fmt::format("{{\"piece\":{}}}", i);
  LoopbackServer server([&body](int fd, const std::atomic<bool>&) {
    for (;;) {
      std::string head = testing::readRequestHead(
          [fd](char* c, int n) { return static_cast<int>(::read(fd, c, n)); });
      if (head.empty()) return;
      std::string answer =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size());
      if (::write(fd, answer.data(), answer.size()) < 0) return;
      // In small writes, so that the client receives many pieces.
      for (std::size_t at = 0; at < body.size(); at += 1000) {
        if (::write(fd, body.data() + at, std::min<std::size_t>(1000, body.size() - at)) < 0)
          return;
      }
    }
  });
  RestConfig config;
  config.server = "http://127.0.0.1:" + server.Port();
  auto transport = NewCurlTransport(config);
  for (bool sensitive : {false, true}) {
    SCOPED_TRACE(sensitive ? "sensitive" : "plain");
    RestRequest request{"GET", "/token", {}, "", nullptr};
    request.sensitiveAnswer = sensitive;
    auto response = transport->Do(request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body == body);
  }
}

}  // namespace
}  // namespace brev
