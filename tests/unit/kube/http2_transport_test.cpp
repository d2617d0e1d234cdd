// The libcurl transport against a local HTTPS server that speaks HTTP/2,
// the protocol a real API server agrees on with libcurl, and against one
// that speaks HTTP/1.1 only, for the answer-size cap.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/sim_process.h"
#include "kube/api_client.h"
#include "kube/api_error.h"

namespace brev {
namespace {

// tests/unit/kube/h2_server.py in a temporary directory of its own.
class LocalHttpsServer {
 public:
  enum class Start { Ok, NoH2Package, Failed };

  Start Run(const std::string& alpn) {
    auto script =
        std::filesystem::path(BREVCTL_SOURCE_DIR) / "tests" / "unit" / "kube" / "h2_server.py";
    if (process_.Start(script, {"--alpn", alpn})) return Start::Ok;
    return process_.EarlyExitStatus() == 3 ? Start::NoH2Package : Start::Failed;
  }

  // A client of this server that trusts its authority, as a kubeconfig's
  // certificate-authority-data would.
  ApiClient Client() const {
    RestConfig config;
    config.server = "https://127.0.0.1:" + process_.FirstLine("ready");
    config.caData = read("ca.pem");
    return ApiClient(config, NewCurlTransport(config));
  }

 private:
  std::string read(const char* name) const {
    std::ifstream in(process_.Dir() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  testing::SimProcess process_;
};

#define START_SERVER(server, alpn)                                                                \
  switch ((server).Run(alpn)) {                                                                   \
    case LocalHttpsServer::Start::Ok: break;                                                      \
    case LocalHttpsServer::Start::NoH2Package:                                                    \
      GTEST_SKIP() << "python3-h2 is not installed (scripts/install-deps installs it)";           \
    case LocalHttpsServer::Start::Failed: FAIL() << "tests/unit/kube/h2_server.py did not start"; \
  }

// The answer to /json names the protocol the server saw the request over;
// the server speaks nothing but HTTP/2, so every answer at all already
// shows that ALPN agreed on it.
TEST(Http2Transport, AnswersStreamsAndErrorsOverHttp2) {
  LocalHttpsServer server;
  START_SERVER(server, "h2");
  ApiClient client = server.Client();

  auto small = client.Get("/json");
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ((*small)["metadata"]["name"], "over-h2");

  // Far beyond the protocol's initial flow-control window.
  auto large = client.Get("/large?mib=8");
  ASSERT_TRUE(large) << large.error().message();
  auto items = ListItems(*large, "the large answer");
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_GT(items->size(), 5000u);

  // A log arrives piece by piece as the server writes it, not at the end.
  std::vector<std::string> pieces;
  auto streamed = client.Stream(
      "/log",
      [&](std::string_view chunk) {
        pieces.emplace_back(chunk);
        return true;
      },
      nullptr);
  ASSERT_TRUE(streamed) << streamed.error().message();
  std::string log;
  for (const auto& p : pieces) log += p;
  EXPECT_EQ(log, R"({"msg":"line 0"})"
                 "\n"
                 R"({"msg":"line 1"})"
                 "\n"
                 R"({"msg":"line 2"})"
                 "\n"
                 R"({"msg":"line 3"})"
                 "\n"
                 R"({"msg":"line 4"})"
                 "\n");
  EXPECT_GE(pieces.size(), 2u);

  // A Status answer keeps the server's reason and message.
  auto missing = client.Get("/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the server could not find the requested resource");
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// A server that never stops sending is cut off at the cap with an error
// that says so, instead of the body growing until memory runs out. The
// server counts what it managed to send: a client that kept reading would
// take it to the server's 1 GiB guard.
TEST(TransportAnswerCap, AnEndlessAnswerIsCutOffAtTheCap) {
  for (const char* protocol : {"h2", "http/1.1"}) {
    SCOPED_TRACE(protocol);
    LocalHttpsServer server;
    START_SERVER(server, protocol);
    ApiClient client = server.Client();
    auto endless = client.Get("/endless");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message(),
              "Get \"" + client.Config().server + "/endless\": the answer is larger than 64 MiB");

    auto stats = server.Client().Get("/stats");
    ASSERT_TRUE(stats) << stats.error().message();
    auto sent = (*stats)["endlessSent"].get<std::uint64_t>();
    EXPECT_GE(sent, std::uint64_t{64} << 20);
    EXPECT_LT(sent, std::uint64_t{128} << 20);
  }
}

}  // namespace
}  // namespace brev
