// The cloud exchange's transport: whose roots it trusts, and how every phase
// of a misbehaving exchange ends.
#include "bootstrap/cloud_client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/loopback_servers.h"
#include "test_support.h"

namespace brev {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

class CloudClient : public ::testing::Test {
 protected:
  testing::ScopedEnv noHttpProxy{"http_proxy", std::nullopt};
  testing::ScopedEnv noHttpProxyUpper{"HTTP_PROXY", std::nullopt};
  testing::ScopedEnv noHttpsProxy{"https_proxy", std::nullopt};
  testing::ScopedEnv noHttpsProxyUpper{"HTTPS_PROXY", std::nullopt};
};

// Answers with headers and then a body that never ends.
LoopbackServer::Handler endlessAnswer() {
  return [](int fd, const std::atomic<bool>& stopping) {
    testing::readRequestHead([fd](char* c, int n) { return static_cast<int>(::read(fd, c, n)); });
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    if (::write(fd, head.data(), head.size()) < 0) return;
    std::string chunk(65536, '[');
    while (!stopping && ::write(fd, chunk.data(), chunk.size()) > 0) {
    }
  };
}

// Each phase has its own limit and says which one ran out; the product's
// limits are long (30 s, 10 s, 30 s, 5 min), these are short versions.
TEST_F(CloudClient, EachPhaseEndsWithinItsLimitNamingIt) {
  struct Case {
    const char* name;
    LoopbackServer::Handler server;
    const char* scheme;
    CloudRequestLimits limits;
    std::string reason;
  };
  CloudRequestLimits tls;
  tls.tlsHandshake = 300ms;
  CloudRequestLimits stalled;
  stalled.lowSpeedTime = 400ms;
  CloudRequestLimits total;
  total.total = 700ms;
  CloudRequestLimits body;
  body.maxBodyBytes = 100000;
  const Case cases[] = {
      {"TCP without TLS", testing::Silence(), "https", tls, "net/http: TLS handshake timeout"},
      {"a request never answered", testing::Silence(), "http", stalled,
       "the exchange stalled: less than 1 byte per second over 400ms"},
      {"the whole request", testing::Silence(), "http", total,
       "no complete answer within 700ms (request time limit)"},
      {"an answer that never ends", endlessAnswer(), "http", body,
       "the answer is larger than 100000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.server);
    std::string url =
        fmt::format("{}://127.0.0.1:{}/v1/edgeinstances/registration", c.scheme, server.Port());
    auto answer = PostCloudJson(url, {}, "{}", c.limits);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Post \"" + url + "\": " + c.reason);
  }
}

TEST_F(CloudClient, TestsMayShortenTheLimitsOnly) {
  CloudRequestLimits product;
  {
    testing::ScopedEnv unset("BREVCTL_TEST_CLOUD_LIMITS", std::nullopt);
    CloudRequestLimits limits = CloudLimitsFromEnvironment();
    EXPECT_EQ(limits.connect, 30s);
    EXPECT_EQ(limits.tlsHandshake, 10s);
    EXPECT_EQ(limits.lowSpeedTime, 30s);
    EXPECT_EQ(limits.total, 5min);
    EXPECT_EQ(limits.maxBodyBytes, std::size_t{64} << 20);
  }
  testing::ScopedEnv set("BREVCTL_TEST_CLOUD_LIMITS", "tls=250,body=10,total=-5,bogus");
  CloudRequestLimits limits = CloudLimitsFromEnvironment();
  EXPECT_EQ(limits.tlsHandshake, 250ms);
  EXPECT_EQ(limits.maxBodyBytes, 10u);
  EXPECT_EQ(limits.total, product.total);
  EXPECT_EQ(limits.connect, product.connect);
}

// The pairing request trusts what the host trusts, wherever its
// distribution keeps the bundle. Each layout is made in a mount namespace
// of its own (an /etc holding only that bundle), where this binary runs
// PairingRequestInTheLayout against our server; the namespace ends with
// that process, so nothing outlives the test.
TEST_F(CloudClient, PairingRequestTrustsTheHostsBundleInEveryLayout) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare(1) is not installed";
  testing::TestPKI pki({{"C", "US"}, {"O", "Test"}, {"CN", "Cloud Client Test CA"}});
  testing::TempDir dir;
  const std::string bundle = dir.Write("bundle.pem", pki.CaPem());
  const std::string hashed = dir.Write("hashed/" + pki.CaHashName(), pki.CaPem());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  LoopbackServer server(pki.HttpsAnswer("HTTP/1.1 201 Created"));
  struct Case {
    const char* name;
    std::string place;        // where the bundle lies under the empty /etc
    std::string environment;  // SSL_CERT_FILE and SSL_CERT_DIR
  };
  const Case cases[] = {
      {"Debian family", "/etc/ssl/certs/ca-certificates.crt", ""},
      {"RHEL family", "/etc/pki/tls/certs/ca-bundle.crt", ""},
      {"RHEL family, extracted", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""},
      {"SUSE", "/etc/ssl/ca-bundle.pem", ""},
      {"Alpine and others", "/etc/ssl/cert.pem", ""},
      {"SSL_CERT_FILE", "", "SSL_CERT_FILE=" + bundle},
      {"SSL_CERT_DIR", "", "SSL_CERT_DIR=" + std::filesystem::path(hashed).parent_path().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string install =
        c.place.empty()
            ? std::string("true")
            : fmt::format("mkdir -p {} && cp {} {}",
                          std::filesystem::path(c.place).parent_path().string(), bundle, c.place);
    std::string command = fmt::format(
        "env -u https_proxy -u HTTPS_PROXY SSL_CERT_FILE= SSL_CERT_DIR= {} "
        "BREVCTL_LAYOUT_PORT={} /usr/bin/unshare -m --propagation private /bin/sh -c '"
        "mount -t tmpfs tmpfs /etc && {} && "
        "exec {} --gtest_filter=CloudClient.PairingRequestInTheLayout' 2>&1",
        c.environment, server.Port(), install, self);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // The inner test ran and passed; a skip would also exit with 0.
    EXPECT_NE(output.find("[       OK ] CloudClient.PairingRequestInTheLayout"), std::string::npos)
        << output;
  }
}

// The half of the test above that runs inside the namespace.
TEST_F(CloudClient, PairingRequestInTheLayout) {
  const char* port = std::getenv("BREVCTL_LAYOUT_PORT");
  if (port == nullptr) {
    GTEST_SKIP() << "runs only inside PairingRequestTrustsTheHostsBundleInEveryLayout";
  }
  auto answer =
      PostCloudJson(fmt::format("https://127.0.0.1:{}/v1/edgeinstances/registration", port),
                    {{"Accept", "application/json"}}, "{}");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
}

}  // namespace
}  // namespace brev
