#include "maintenance/export_keys.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "maintenance/maintenance_fakes.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::maint::MaintenanceWorld;
using testing::maint::NamespaceList;

const char* kTokenPath = "/api/v1/namespaces/tarnwick/serviceaccounts/tarnwick/token";
const char* kExportPath =
    "/api/v1/namespaces/tarnwick/services/https:tarnwick:http/proxy/v1/encryptionkeys";
const char* kPassphrase = "correct horse battery";

// A command with the export's development flags.
struct ExportCommand {
  std::string nameSpace, kubeconfig;
  bool dev = false;
  Command cmd{CommandText{"export", "", "", ""}, UsageOnError::Show};
  ExportCommand() {
    cmd.Flags().add_option("-n,--namespace", nameSpace)->default_str("");
    AddBoolFlag(cmd, "dev", &dev, false, "");
    AddStringFlag(cmd, "brev-kubeconfig", &kubeconfig, "", "");
  }
  void Parse(std::vector<std::string> args) {
    std::reverse(args.begin(), args.end());
    cmd.Flags().parse(args);
  }
};

class ExportTest : public ::testing::Test {
 protected:
  ExportTest() {
    world.transport->Answer("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
    world.transport->Answer("POST", kTokenPath, 201, R"({"status":{"token":"tok-123"}})");
  }
  MaintenanceWorld world;
  TempDir dir;
  ExportCommand exportCmd;
};

TEST(ValidatePassphraseRequirement, CountsTheTrimmedLength) {
  struct Case {
    std::string passphrase;
    bool ok;
  };
  const Case cases[] = {
      {std::string(13, 'a'), false},
      {"  " + std::string(13, 'a') + " \t", false},
      {std::string(14, 'a'), true},
      {std::string(64, 'a'), true},
      {" " + std::string(64, 'a') + " ", true},
      {std::string(65, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.passphrase.size()));
    auto result = validatePassphraseRequirement(c.passphrase);
    EXPECT_EQ(bool(result), c.ok);
    if (!result) {
      EXPECT_EQ(result.error().message(), "passphrase length should be between 14-64 characters");
    }
  }
}

TEST_F(ExportTest, WritesTheAnswerAsTheWholeFileWithOwnerOnlyMode) {
  std::string target = dir.Write("keys.pem", std::string(5000, 'X'));
  chmod(target.c_str(), 0644);
  std::string pem =
      "-----BEGIN DATA ENCRYPTION KEY SET-----\nAAAA\n-----END DATA ENCRYPTION KEY SET-----\n";
  world.transport->Answer("GET", kExportPath, 200, pem);

  auto request = proxy::buildClientRequest(exportCmd.cmd, "GET");
  ASSERT_TRUE(request);
  ASSERT_TRUE(Export(*request, kPassphrase, target));

  EXPECT_EQ(ReadFile(target), pem);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  const RestRequest& sent = world.transport->requests.back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, kExportPath);
  EXPECT_EQ(Json::parse(sent.body), Json({{"passphrase", kPassphrase}}));
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(sent.headers, (std::vector<Header>{{"Accept", "application/json"},
                                               {"Content-type", "application/json"},
                                               {"brev-auth-header", "tok-123"}}));
  Json token = Json::parse(world.transport->requests[1].body);
  EXPECT_EQ(token["spec"]["audiences"], Json::array({"brevctl-caller"}));
  EXPECT_EQ(token["spec"]["expirationSeconds"], 600);
  EXPECT_EQ(Config().Kubernetes.Namespace, "tarnwick");
  EXPECT_EQ(world.log->All().find(kPassphrase), std::string::npos);
}

TEST_F(ExportTest, RefusalLeavesTheTargetUntouched) {
  struct Case {
    const char* name;
    long status;  // 0: the request is not answered at all
    std::string debug;
  };
  const Case cases[] = {
      {"forbidden", 403,
       "failed to export DEK - response status code: 403, response error message: token refused"},
      {"server error", 500,
       "failed to export DEK - response status code: 500, response error message: token refused"},
      {"no answer", 0,
       "failed to export DEK - response status code: 0, response error message: Get \"" +
           std::string(kExportPath) + "\": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = dir.Write("old.pem", "old export");
    world.transport->refused.clear();
    if (c.status == 0) {
      world.transport->refused.push_back(std::string("GET ") + kExportPath);
    } else {
      world.transport->Answer("GET", kExportPath, c.status, "token refused");
    }
    proxy::ProxyRequest request = *proxy::buildClientRequest(exportCmd.cmd, "GET");
    auto result = Export(request, kPassphrase, target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to export DEK");
    EXPECT_EQ(ReadFile(target), "old export");
    EXPECT_TRUE(world.log->Has(LogLevel::Debug, c.debug)) << world.log->All();
  }
}

TEST_F(ExportTest, DevelopmentFlagsChooseKubeconfigAndNamespace) {
  exportCmd.Parse({"--dev", "--brev-kubeconfig", "/tmp/sim/kubeconfig", "-n", "lab"});
  auto request = proxy::buildClientRequest(exportCmd.cmd, "GET");
  ASSERT_TRUE(request);
  EXPECT_EQ(world.factory->kubeconfigs, std::vector<std::string>{"/tmp/sim/kubeconfig"});
  // The active appliance's service name stays; the token is still the
  // appliance's own service account's.
  EXPECT_EQ(request->Path(), "/api/v1/namespaces/lab/services/https:tarnwick:http/proxy");
  EXPECT_EQ(world.transport->requests[1].path, kTokenPath);
  EXPECT_EQ(Config().Kubernetes.Namespace, "lab");
}

TEST_F(ExportTest, WithoutActiveApplianceTheCryptoServiceIsAddressedWithoutNamespace) {
  world.transport->Answer("GET", "/api/v1/namespaces", 200, NamespaceList("Terminating"));
  auto request = proxy::buildClientRequest(exportCmd.cmd, "GET");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Path(), "/api/v1/services/https:brev-crypto-svc:http/proxy");
  EXPECT_EQ(Config().Kubernetes.Namespace, "");

  auto lower = proxy::buildClientRequest(exportCmd.cmd, "get");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message(), "unsupported http method");
}

TEST_F(ExportTest, UnwritableTargetFailsWithoutLeftovers) {
  world.transport->Answer("GET", kExportPath, 200, "pem");
  proxy::ProxyRequest request = *proxy::buildClientRequest(exportCmd.cmd, "GET");
  std::string target = (dir.path() / "missing" / "keys.pem").string();
  auto result = Export(request, kPassphrase, target);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace brev
