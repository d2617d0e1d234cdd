#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback_servers.h"
#include "preflight/preflight.h"
#include "test_support.h"

namespace brev {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackServer;
using ::testing::StartsWith;

// No proxy, so loopback requests go straight to the test servers.
class NetworkProbes : public ::testing::Test {
 protected:
  testing::ScopedEnv noHttpProxy{"http_proxy", std::nullopt};
  testing::ScopedEnv noHttpProxyUpper{"HTTP_PROXY", std::nullopt};
  testing::ScopedEnv noHttpsProxy{"https_proxy", std::nullopt};
  testing::ScopedEnv noHttpsProxyUpper{"HTTPS_PROXY", std::nullopt};
  Preflight preflight{TextMode::Off, Services::Get<CommandRunner>()};
};

TEST_F(NetworkProbes, HTTPConnectionAcceptsAnyStatusUnlessCodesAreGiven) {
  LoopbackServer server(testing::HttpAnswer("HTTP/1.1 404 Not Found"));
  std::string url = "http://127.0.0.1:" + server.Port() + "/system/socket2";
  EXPECT_TRUE(preflight.TestHTTPConnection(url, {}));
  EXPECT_TRUE(preflight.TestHTTPConnection(url, {200, 404}));
  auto refused = preflight.TestHTTPConnection(url, {200});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to connect to " + url +
                ". Please check your firewall settings. Error: 404 Not Found");

  LoopbackServer teapot(testing::HttpAnswer("HTTP/1.1 418 I'm a teapot"));
  EXPECT_THAT(
      preflight.TestHTTPConnection("http://127.0.0.1:" + teapot.Port(), {200}).error().message(),
      ::testing::EndsWith("Error: 418 I'm a teapot"));
}

TEST_F(NetworkProbes, TransportFailuresAreReportedWithTheURL) {
  int port;
  {
    LoopbackServer closed(testing::Silence());
    port = std::stoi(closed.Port());
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = preflight.TestHTTPConnection(url, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              StartsWith("failed to connect to " + url +
                         ". Please check your firewall settings. Error: Get \"" + url + "\": "));
  EXPECT_FALSE(preflight.TestEndpoint("127.0.0.1", std::to_string(port), Tls::Off));
}

TEST_F(NetworkProbes, AnEndpointThatNeverAnswersTimesOut) {
  LoopbackServer hanging(testing::Silence());
  std::string url = "http://127.0.0.1:" + hanging.Port() + "/system/socket2";
  auto answer = preflight.TestHTTPConnection(url, {});  // bounded by the 5-second limit
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr("timed out"));
}

TEST_F(NetworkProbes, EndpointReachabilityTakesAnyAnswer) {
  LoopbackServer server(testing::HttpAnswer("HTTP/1.1 500 Internal Server Error"));
  EXPECT_TRUE(preflight.TestEndpoint("127.0.0.1", server.Port(), Tls::Off));
}

TEST_F(NetworkProbes, TLSInterceptionIsJudgedByTheCertificateIssuer) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> issuer;
    bool decrypted;
  };
  const Case cases[] = {
      {"a corporate CA re-signs", {{"C", "US"}, {"O", "Test"}, {"CN", "Preflight Test CA"}}, true},
      {"the cloud's CA", {{"C", "US"}, {"O", "Amazon"}, {"CN", "Amazon RSA 2048 M02"}}, false},
      {"Amazon named only as common name",
       {{"C", "US"}, {"O", "Other"}, {"CN", "Amazon Lookalike"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestPKI pki(c.issuer);
    testing::TempDir dir;
    testing::ScopedEnv roots("SSL_CERT_FILE", dir.Write("ca.pem", pki.CaPem()));
    LoopbackServer server(pki.HttpsAnswer("HTTP/1.1 404 Not Found"));
    auto decrypted = preflight.CheckSSLDecryption("127.0.0.1", server.Port(), Tls::On);
    ASSERT_TRUE(decrypted) << decrypted.error().message();
    EXPECT_EQ(*decrypted, c.decrypted);
    EXPECT_TRUE(preflight.TestEndpoint("127.0.0.1", server.Port(), Tls::On));
    EXPECT_TRUE(
        preflight.TestHTTPConnection("https://127.0.0.1:" + server.Port() + "/system/socket2", {}));
  }
}

TEST_F(NetworkProbes, AnUntrustedCertificateIsAnError) {
  testing::TestPKI pki(std::vector<std::pair<std::string, std::string>>{{"CN", "Unknown CA"}});
  LoopbackServer server(pki.HttpsAnswer("HTTP/1.1 200 OK"));
  auto decrypted = preflight.CheckSSLDecryption("127.0.0.1", server.Port(), Tls::On);
  ASSERT_FALSE(decrypted);
  EXPECT_THAT(decrypted.error().message(),
              StartsWith("Head \"https://127.0.0.1:" + server.Port() + "\": "));
  EXPECT_FALSE(preflight.TestEndpoint("127.0.0.1", server.Port(), Tls::On));
}

TEST_F(NetworkProbes, GRPCChannelConnectsToAnHTTP2Peer) {
  LoopbackServer peer(testing::Http2Peer());
  auto connected = preflight.TestGRPCConnection("127.0.0.1:" + peer.Port(), Tls::Off);
  EXPECT_TRUE(connected) << connected.error().message();

  LoopbackServer silent(testing::Silence());
  std::string target = "127.0.0.1:" + silent.Port();
  auto timedOut = preflight.TestGRPCConnection(target, Tls::Off);  // within the 5-second limit
  ASSERT_FALSE(timedOut);
  EXPECT_THAT(
      timedOut.error().message(),
      StartsWith("failed to connect to " + target +
                 ". Please check your firewall settings. Error: context deadline exceeded"));
  ASSERT_NE(timedOut.error().cause(), nullptr);
}

}  // namespace
}  // namespace brev
