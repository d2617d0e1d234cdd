/*
 * Checks how BuildConfigFromFlags reads a kubeconfig into connection settings and how
 * ApiErrorFromResponse turns an HTTP answer into an error. The kubeconfig tests write small files
 * into a temporary directory and load them by path, covering embedded data, references to other
 * files, and broken input. The error test needs no files or server: it passes status and body
 * pairs straight to the function and compares message and kind.
 */
#include "kube/rest_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kube/api_error.h"

namespace brev {
namespace {

namespace fs = std::filesystem;

class RestConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / fs::path("kubeconfig-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream is closed at the end of its statement, so the content is on file before
  // the path is returned. Writing to a name again replaces the old content.
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name) << content;
    return (dir / name).string();
  }
  fs::path dir;
};

// "-----BEGIN CERTIFICATE-----\nCA\n" and friends, base64-encoded.
const char* kEmbedded = R"(apiVersion: v1
kind: Config
clusters:
- name: other
  cluster:
    server: https://10.0.0.1:6443
- name: default
  cluster:
    server: https://127.0.0.1:6443/
    certificate-authority-data: Q0EtUEVN
contexts:
- name: default
  context:
    cluster: default
    user: admin
current-context: default
users:
- name: admin
  user:
    client-certificate-data: Q0VSVC1QRU0=
    client-key-data: S0VZLVBFTQ==
)";

TEST_F(RestConfigTest, CurrentContextWithEmbeddedData) {
  // The file lists the cluster "other" first, so the expected address shows that the current
  // context picks the cluster, not its position. The slash at the end of the server address is
  // dropped.
  auto config = BuildConfigFromFlags("", Write("k3s.yaml", kEmbedded));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->server, "https://127.0.0.1:6443");
  EXPECT_EQ(config->caData, "CA-PEM");
  EXPECT_EQ(config->clientCertData, "CERT-PEM");
  EXPECT_EQ(config->clientKeyData, "KEY-PEM");
  EXPECT_FALSE(config->insecureSkipTLSVerify);

  // A server address given as the first argument wins over the one in the file.
  auto overridden = BuildConfigFromFlags("https://elsewhere:1", Write("k3s.yaml", kEmbedded));
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->server, "https://elsewhere:1");
}

TEST_F(RestConfigTest, FileReferencesAreRelativeToTheKubeconfig) {
  Write("ca.crt", "CA-FILE");
  Write("token", "secret-token\n");
  // Both references are bare file names, so they resolve only if they are taken relative to the
  // directory of the kubeconfig instead of the working directory.
  auto path = Write("config", R"(clusters:
- name: c
  cluster: {server: "https://h:1", certificate-authority: ca.crt, insecure-skip-tls-verify: true}
contexts:
- name: x
  context: {cluster: c, user: u}
current-context: x
users:
- name: u
  user: {tokenFile: token}
)");
  auto config = BuildConfigFromFlags("", path);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->caData, "CA-FILE");
  // The token file ends with a line feed, which must be cut off: a header value cannot contain
  // one.
  EXPECT_EQ(config->bearerToken, "secret-token");
  EXPECT_TRUE(config->insecureSkipTLSVerify);
}

TEST_F(RestConfigTest, BadKubeconfigsGiveClearErrors) {
  // The cases run from a file that does not parse, through contexts that are absent or unknown, to
  // data that cannot be read or decoded. The contents are complete up to the point under test, so
  // that an earlier check does not answer first.
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // a part of the message
  } cases[] = {
      {"malformed YAML", "clusters: [unclosed", "failed to load kubeconfig"},
      {"not a mapping", "- a\n- b\n", "not a kubeconfig"},
      {"no current context", "clusters: []\n", "no current context is set"},
      {"unknown context", "current-context: gone\ncontexts: []\n",
       "context \"gone\" does not exist"},
      {"missing certificate file",
       "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n"
       "clusters:\n- name: c\n  cluster: {server: 'https://h:1'}\n"
       "users:\n- name: u\n  user: {client-certificate: missing.crt, client-key: missing.key}\n",
       "missing.crt: No such file or directory"},
      {"bad base64",
       "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c}\n"
       "clusters:\n- name: c\n  cluster: {server: 'https://h:1', certificate-authority-data: "
       "'!!'}\n",
       "illegal base64 data"},
      {"certificate authority that is a device",
       "current-context: x\ncontexts:\n- name: x\n  context: {cluster: c}\n"
       "clusters:\n- name: c\n  cluster: {server: 'https://h:1', certificate-authority: "
       "/dev/zero}\n",
       "read /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = BuildConfigFromFlags("", Write("bad", c.content));
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message().find(c.expected), std::string::npos)
        << config.error().message();
  }
  // Reading /dev/zero would never reach an end, so the kubeconfig path itself has to be refused as
  // the certificate path was above.
  auto device = BuildConfigFromFlags("", "/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "read /dev/zero: not a regular file");
  auto missing = BuildConfigFromFlags("", (dir / "absent").string());
  ASSERT_FALSE(missing);
  // The kind carries the errno name, so callers can tell an absent file from a bad one without
  // parsing the message.
  EXPECT_TRUE(missing.error().Is("ENOENT"));
}

TEST(ApiErrorTest, AnswersBecomeErrorsWithReasons) {
  // A Status body supplies the message as it stands. Without one, the text depends on the code:
  // the 500 quotes its body with the line feed cut off, the 503 has an empty body and names the
  // code instead, and the plain 404 gets a fixed sentence. Where the body gives no reason, as with
  // the 401, the kind follows from the status code.
  struct Case {
    long status;
    std::string body;
    std::string message;
    std::string kind;
  } cases[] = {
      {404,
       R"({"kind":"Status","status":"Failure","message":"namespaces \"support\" not found","reason":"NotFound","code":404})",
       "namespaces \"support\" not found", "NotFound"},
      {409,
       R"({"kind":"Status","message":"configmaps \"c\" already exists","reason":"AlreadyExists"})",
       "configmaps \"c\" already exists", "AlreadyExists"},
      {500, "upstream exploded\n",
       "an error on the server (\"upstream exploded\") has prevented the request from succeeding",
       "InternalError"},
      {503, "", "an error on the server (HTTP 503) has prevented the request from succeeding",
       "ServiceUnavailable"},
      {404, "404 page not found", "the server could not find the requested resource", "NotFound"},
      {401, R"({"kind":"Status","message":"Unauthorized","code":401})", "Unauthorized",
       "Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Error err = ApiErrorFromResponse(RestRequest{}, RestResponse{c.status, c.body});
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.kind(), c.kind);
  }
}

}  // namespace
}  // namespace brev
