/*
 * Runs the preflight network probes against servers on the loopback interface, so the outcomes do
 * not hang on outside hosts. A typical test starts a LoopbackServer whose handler fixes how the
 * peer behaves, passes its port to a Preflight method and checks the verdict or the exact error
 * text. Proxy settings and trust roots are inputs too: they go in through scoped environment
 * variables, which must be set before the probe is called. The two RHEL layout tests form a pair
 * across processes, the first running this binary again with a filter that selects the second.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/loopback_servers.h"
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
  // Declared ahead of `preflight`, so the proxy variables are cleared before it is built and stay
  // so until it is destroyed. A test may still put its own value on top, as the proxy test below
  // does with HTTPS_PROXY.
  testing::ScopedEnv noHttpProxy{"http_proxy", std::nullopt};
  testing::ScopedEnv noHttpProxyUpper{"HTTP_PROXY", std::nullopt};
  testing::ScopedEnv noHttpsProxy{"https_proxy", std::nullopt};
  testing::ScopedEnv noHttpsProxyUpper{"HTTPS_PROXY", std::nullopt};
  Preflight preflight{TextMode::Off, Services::Get<CommandRunner>()};
};

// An empty code list takes the 404 as success, {200, 404} takes it because it is listed, and {200}
// turns the very same answer into an error that quotes the status.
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

  // The message must end with the code and reason phrase; nothing may follow them.
  LoopbackServer teapot(testing::HttpAnswer("HTTP/1.1 418 I'm a teapot"));
  EXPECT_THAT(
      preflight.TestHTTPConnection("http://127.0.0.1:" + teapot.Port(), {200}).error().message(),
      ::testing::EndsWith("Error: 418 I'm a teapot"));
}

TEST_F(NetworkProbes, TransportFailuresAreReportedWithTheURL) {
  int port;
  {
    // The server lives only for this block. The probes below therefore dial a port that was in use
    // a moment ago, rather than a fixed number some other program might hold.
    LoopbackServer closed(testing::Silence());
    port = std::stoi(closed.Port());
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = preflight.TestHTTPConnection(url, {});
  ASSERT_FALSE(refused);
  // Only the prefix is compared, because the reason after the quoted URL comes from the transport.
  // The URL is expected twice: in the advice and in the Get part.
  EXPECT_THAT(refused.error().message(),
              StartsWith("failed to connect to " + url +
                         ". Please check your firewall settings. Error: Get \"" + url + "\": "));
  EXPECT_FALSE(preflight.TestEndpoint("127.0.0.1", std::to_string(port), Tls::Off));
}

TEST_F(NetworkProbes, AnEndpointThatNeverAnswersTimesOut) {
  // This peer exists but sends no answer, so the probe has to give up by itself; "timed out" tells
  // that apart from a refused connection.
  LoopbackServer hanging(testing::Silence());
  std::string url = "http://127.0.0.1:" + hanging.Port() + "/system/socket2";
  auto answer = preflight.TestHTTPConnection(url, {});  // bounded by the 5-second limit
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr("timed out"));
}

TEST_F(NetworkProbes, EndpointReachabilityTakesAnyAnswer) {
  // Even a 500 proves that something is listening and talking HTTP, which is all that reachability
  // asks.
  LoopbackServer server(testing::HttpAnswer("HTTP/1.1 500 Internal Server Error"));
  EXPECT_TRUE(preflight.TestEndpoint("127.0.0.1", server.Port(), Tls::Off));
}

// The verdict rests on the issuer's organization (O). "Amazon Lookalike" under O=Other still
// counts as decrypted, so matching the common name would break the third case.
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
    // Each case makes its own CA and names it in SSL_CERT_FILE before probing, so the handshake
    // verifies and only the issuer's name decides. One Preflight serves all the cases, hence the
    // probe must take up the changed variable on each call.
    testing::TestPKI pki(c.issuer);
    testing::TempDir dir;
    testing::ScopedEnv roots("SSL_CERT_FILE", dir.Write("ca.pem", pki.CaPem()));
    LoopbackServer server(pki.HttpsAnswer("HTTP/1.1 404 Not Found"));
    auto decrypted = preflight.CheckSSLDecryption("127.0.0.1", server.Port(), Tls::On);
    // Two questions are kept apart: the result itself tells whether the probe worked, the value
    // inside it whether traffic is decrypted.
    ASSERT_TRUE(decrypted) << decrypted.error().message();
    EXPECT_EQ(*decrypted, c.decrypted);
    // A re-signed connection is still a working one, so the other probes pass whatever the verdict
    // was.
    EXPECT_TRUE(preflight.TestEndpoint("127.0.0.1", server.Port(), Tls::On));
    EXPECT_TRUE(
        preflight.TestHTTPConnection("https://127.0.0.1:" + server.Port() + "/system/socket2", {}));
  }
}

TEST_F(NetworkProbes, BehindAProxyTheServersOwnCertificateIsJudged) {
  testing::ScopedEnv noProxyList("NO_PROXY", std::nullopt);
  testing::ScopedEnv noProxyListLower("no_proxy", std::nullopt);
  testing::TestPKI cloud({{"C", "US"}, {"O", "Amazon"}, {"CN", "Amazon RSA 2048 M02"}});
  testing::TestPKI corporate({{"O", "Corp"}, {"CN", "Corp Proxy CA"}});
  testing::TempDir dir;
  // Both CAs are trusted, so either certificate verifies and the verdict can differ only through
  // the issuer that the probe gets to see.
  testing::ScopedEnv roots("SSL_CERT_FILE", dir.Write("ca.pem", cloud.CaPem() + corporate.CaPem()));
  LoopbackServer origin(cloud.HttpsAnswer("HTTP/1.1 404 Not Found"));

  struct Case {
    std::string name;
    LoopbackServer::Handler proxy;
    bool decrypted;
  };
  const Case cases[] = {
      {"a proxy that only tunnels", testing::TunnellingProxy(), false},
      {"a proxy that re-signs", corporate.InterceptingProxy("HTTP/1.1 404 Not Found"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer proxy(c.proxy);
    // Declared after `proxy`, so the variable is gone before the server it points to.
    testing::ScopedEnv viaProxy("HTTPS_PROXY", "http://127.0.0.1:" + proxy.Port());
    auto decrypted = preflight.CheckSSLDecryption("127.0.0.1", origin.Port(), Tls::On);
    ASSERT_TRUE(decrypted) << decrypted.error().message();
    // The origin is the same in both cases. Through the tunnel its own certificate arrives
    // (O=Amazon, false); the re-signing proxy presents one from O=Corp instead (true).
    EXPECT_EQ(*decrypted, c.decrypted);
  }
}

// With only the RHEL family's bundle on the host (as on rhel, rocky and ol)
// the probes still trust what the host trusts. The layout is made in a
// mount namespace of its own (an empty /etc but for that bundle), where
// this binary runs the probes of ProbesInTheRHELLayout against our server;
// the namespace ends with that process, so nothing outlives the test.
TEST_F(NetworkProbes, TheHostsOwnTrustStoreIsUsedOnTheRHELLayout) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare(1) is not installed";
  testing::TestPKI pki({{"C", "US"}, {"O", "Amazon"}, {"CN", "Amazon RSA 2048 M02"}});
  testing::TempDir dir;
  std::string bundle = dir.Write("ca-bundle.crt", pki.CaPem());
  // A new mount namespace leaves the network shared, so the inner process can reach this server on
  // the loopback address.
  LoopbackServer server(pki.HttpsAnswer("HTTP/1.1 404 Not Found"));
  // The steps are chained with && so that a failed mount stops the command before anything is
  // written under the real /etc. Private propagation keeps the tmpfs from showing up on the host,
  // and `exec` makes the exit status that of the test binary. The binary's path is resolved here,
  // since /proc/self/exe inside the shell would name the shell.
  std::string command = fmt::format(
      "SSL_CERT_FILE= SSL_CERT_DIR= BREVCTL_RHEL_LAYOUT_PORT={} "
      "/usr/bin/unshare -m --propagation private /bin/sh -c '"
      "mount -t tmpfs tmpfs /etc && mkdir -p /etc/pki/tls/certs && "
      "cp {} /etc/pki/tls/certs/ca-bundle.crt && "
      "exec {} --gtest_filter=NetworkProbes.ProbesInTheRHELLayout' 2>&1",
      server.Port(), bundle, std::filesystem::read_symlink("/proc/self/exe").string());
  FILE* inner = popen(command.c_str(), "r");
  ASSERT_NE(inner, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, inner)) output.append(buffer, n);
  // The pipe is read to its end first, so the child cannot stall on a full pipe. pclose returns a
  // wait status, which has to be unpacked before it can be compared with 0.
  int status = pclose(inner);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // Ran and passed: a skipped or unmatched inner test also exits with 0.
  EXPECT_NE(output.find("[       OK ] NetworkProbes.ProbesInTheRHELLayout"), std::string::npos)
      << output;
}

// The half of the test above that runs inside the namespace.
TEST_F(NetworkProbes, ProbesInTheRHELLayout) {
  // The port arrives through the environment; in an ordinary run it is unset and the test skips
  // itself.
  const char* port = std::getenv("BREVCTL_RHEL_LAYOUT_PORT");
  if (port == nullptr)
    GTEST_SKIP() << "runs only inside TheHostsOwnTrustStoreIsUsedOnTheRHELLayout";
  // Proves that the bare /etc is in place. With the Debian-style bundle still visible, a pass
  // would say nothing about the RHEL path.
  ASSERT_FALSE(std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt"));
  auto decrypted = preflight.CheckSSLDecryption("127.0.0.1", port, Tls::On);
  ASSERT_TRUE(decrypted) << decrypted.error().message();
  // Getting a verdict at all means the chain was verified; false follows from the issuer's
  // O=Amazon.
  EXPECT_FALSE(*decrypted);
  auto http = preflight.TestHTTPConnection(std::string("https://127.0.0.1:") + port, {});
  EXPECT_TRUE(http) << http.error().message();
  EXPECT_TRUE(preflight.TestEndpoint("127.0.0.1", port, Tls::On));
}

TEST_F(NetworkProbes, AnUntrustedCertificateIsAnError) {
  // This CA is never added to SSL_CERT_FILE, so verification fails. That must surface as an error
  // and not as a verdict of "decrypted".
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

  // With a silent peer the channel never becomes ready, so the failure comes from the deadline
  // rather than from a refusal.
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

// The gRPC probe trusts exactly what the HTTPS probes trust, a
// certificate directory named by SSL_CERT_DIR included.
TEST_F(NetworkProbes, GRPCOverTLSTrustsWhatTheHTTPSProbesTrust) {
  testing::TestPKI pki({{"C", "US"}, {"O", "Amazon"}, {"CN", "Amazon RSA 2048 M02"}});
  testing::TempDir dir;
  std::string bundle = dir.Write("ca.pem", pki.CaPem());
  // OpenSSL finds CAs in a directory by a file name made from the subject's hash, so the
  // certificate is stored under that name and the directory is taken from the written path.
  std::string certs =
      std::filesystem::path(dir.Write("certs/" + pki.CaHashName(), pki.CaPem())).parent_path();
  LoopbackServer grpcServer(pki.Http2TlsPeer());
  LoopbackServer httpsServer(pki.HttpsAnswer("HTTP/1.1 404 Not Found"));
  struct Case {
    const char* name;
    std::optional<std::string> certFile;
    // A colon-separated list. The second case puts a missing directory first, which must not keep
    // the next entry from being used.
    std::optional<std::string> certDir;
    bool trusted;
  } cases[] = {
      {"bundle named by SSL_CERT_FILE", bundle, std::nullopt, true},
      {"directory named by SSL_CERT_DIR", std::nullopt, "/nonexistent:" + certs, true},
      {"neither: the host's own roots only", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv file("SSL_CERT_FILE", c.certFile);
    testing::ScopedEnv directory("SSL_CERT_DIR", c.certDir);
    EXPECT_EQ(preflight.TestEndpoint("127.0.0.1", httpsServer.Port(), Tls::On), c.trusted);
    // The gRPC and HTTPS probes are held to one expectation per case, so a change to the trust of
    // just one of them fails here.
    auto dialled = preflight.TestGRPCConnection("127.0.0.1:" + grpcServer.Port(), Tls::On);
    EXPECT_EQ(static_cast<bool>(dialled), c.trusted)
        << (dialled ? "connected" : dialled.error().message());
  }
}

// The report owns the terminal while the probes run: the gRPC library's
// own complaints about a failed handshake must not reach standard error.
TEST_F(NetworkProbes, GRPCDialWritesNothingOfItsOwn) {
  // A plaintext peer dialled with TLS makes the handshake fail, which is when the library would
  // complain.
  LoopbackServer plaintext(testing::Http2Peer());
  testing::TempDir dir;
  std::string capturePath = dir.Write("stderr", "");
  // Anything buffered earlier must go out now, or it would land in the capture file and count as
  // the probe's output.
  std::fflush(stderr);
  // Redirecting the descriptor, not a stream object, also catches code that writes to standard
  // error directly.
  int saved = dup(STDERR_FILENO);
  int capture = open(capturePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  dup2(capture, STDERR_FILENO);
  auto connected = preflight.TestGRPCConnection("127.0.0.1:" + plaintext.Port(), Tls::On);
  // Flushed before the descriptor is put back, so buffered complaints still reach the file. The
  // checks come after the restore so that their own failure messages stay visible.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(capture);
  EXPECT_FALSE(connected);
  std::ifstream in(capturePath);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace brev
