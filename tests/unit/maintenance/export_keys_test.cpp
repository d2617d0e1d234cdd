/*
 * Tests the export of an encrypted key set from the crypto service into a local file, from the
 * passphrase rules to the finished file. ExportTarget and buildClientRequest turn the command's
 * flags into an authorized request; Export then sends it with the passphrase and writes the answer
 * to the target if it holds up. The fixture prepares the namespace and token replies, and tests
 * that call Export add the reply of the export path. The failures tried here must leave an earlier
 * export as it was.
 */
#include "maintenance/export_keys.h"

#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/dek_file_writer.h"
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
SecureBytes Passphrase() { return SecureBytes(std::string_view(kPassphrase)); }

// A real key set of two keys, sealed under `passphrase`.
std::string SealedKeySet(std::string_view passphrase = kPassphrase) {
  // Needed where Export should succeed, because a set that does not open with the given passphrase
  // is refused. KeySetPem has the right shape only.
  return testing::WriteDekSetFile(testing::NewDekSet(2), passphrase);
}

std::string Base64(const std::string& bytes) {
  // The length macro counts the terminating NUL that sodium_bin2base64 writes: 16 bytes need 24
  // characters plus 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// An exported key set as the crypto service writes it, with `keys` records
// (the bytes are not a real encryption; only the shape matters here).
std::string KeySetPem(int keys = 2, const std::string& type = "DATA ENCRYPTION KEY SET",
                      const std::string& dekInfo = "AES-256-GCM," + Base64("0123456789abcdef")) {
  // The body is 28 bytes plus 96 for each key: 220 for two keys, and 28 for none, which the check
  // must refuse.
  std::string body = Base64(std::string(12 + 16 + 96 * keys, 'k'));
  std::string lines;
  // Two keys give 220 bytes and 296 Base64 characters, so four lines of 64 and a last one of 40,
  // where substr stops at the end by itself.
  for (size_t i = 0; i < body.size(); i += 64) lines += body.substr(i, 64) + "\n";
  // The empty line after DEK-Info ends the PEM headers and starts the body.
  return "-----BEGIN " + type + "-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: " + dekInfo + "\n\n" +
         lines + "-----END " + type + "-----\n";
}

// A command with the export's development flags.
struct ExportCommand {
  std::string nameSpace, kubeconfig;
  bool dev = false;
  Command cmd{CommandText{"export", "", "", ""}, UsageOnError::Show};
  // The options are bound to the members above, so the object must stay where it was built for as
  // long as the command is used.
  ExportCommand() {
    cmd.Flags().add_option("-n,--namespace", nameSpace)->default_str("");
    AddBoolFlag(cmd, "dev", &dev, false, "");
    AddStringFlag(cmd, "brev-kubeconfig", &kubeconfig, "", "");
  }
  void Parse(std::vector<std::string> args) {
    // CLI11 takes a vector of arguments from its back, so the list is reversed to have the first
    // argument read first.
    std::reverse(args.begin(), args.end());
    cmd.Flags().parse(args);
  }
};

class ExportTest : public ::testing::Test {
 protected:
  // Both replies must be in place before a request is built. A test can set another reply for the
  // same method and path, as the one without an active appliance does.
  ExportTest() {
    world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
    world.transport->ReplaceRaw("POST", kTokenPath, 201, R"({"status":{"token":"tok-123"}})");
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
  // Blanks at the ends do not count: the second passphrase has 17 characters but 13 after trimming
  // and fails, while 64 letters with a space on each side pass. Both limits, 14 and 64, are
  // themselves allowed.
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

TEST(ValidatePassphraseRequirement, RefusesTextThatIsNotUtf8) {
  struct Case {
    const char* name;
    std::string passphrase;
    bool ok;
  };
  // Each passphrase is between 14 and 64 characters long, so the encoding alone decides. The
  // overlong pair c0 af would decode to a slash, which needs just one byte, and ed a0 80 would be
  // U+D800, half of a surrogate pair; strict UTF-8 forbids both.
  const Case cases[] = {
      {"Latin-1 byte", "passphrase with \xe9 in it", false},
      {"lone continuation byte", "passphrase ends \x80 here", false},
      {"truncated sequence at the end", "a passphrase cut \xe2\x82", false},
      {"overlong slash", "an overlong \xc0\xaf slash!", false},
      {"surrogate", "a surrogate \xed\xa0\x80 inside", false},
      {"umlauts and euro", "P\xc3\xa4ssphr\xc3\xa4se \xe2\x82\xac 2026", true},
      {"four-byte emoji", "with an emoji \xf0\x9f\x94\x91 key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validatePassphraseRequirement(c.passphrase);
    EXPECT_EQ(bool(result), c.ok);
    if (!result) {
      EXPECT_EQ(result.error().message(),
                "the passphrase is not valid UTF-8 text; type it at the prompt or set the "
                "terminal to UTF-8");
    }
  }
}

TEST(CheckDekSetFile, AcceptsOnlyAWholeKeySetBlock) {
  std::string good = KeySetPem();
  struct Case {
    const char* name;
    std::string pem;
    const char* why;  // nullptr: accepted
  };
  std::string noProcType = good;
  // 23 is the length of the header with its newline, so the whole line goes and DEK-Info follows
  // the BEGIN line directly.
  noProcType.replace(noProcType.find("Proc-Type: 4,ENCRYPTED\n"), 23, "");
  // Each refusal must give its own reason. Two blocks in a row also have text after the first END
  // line, yet the duplicate is what gets reported.
  const Case cases[] = {
      {"as the service writes it", good, nullptr},
      {"one key, CRLF lines",
       [] {
         std::string crlf;
         for (char c : KeySetPem(1)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       nullptr},
      {"empty answer", "", "no key-set PEM block"},
      {"login page", "<html><body>Please log in</body></html>", "no key-set PEM block"},
      {"another block type", KeySetPem(2, "PRIVATE KEY"), "no key-set PEM block"},
      {"text after the block", good + "trailing text\n", "the PEM block does not end the answer"},
      {"two blocks", good + good, "more than one PEM block or header"},
      {"no Proc-Type", noProcType, "no Proc-Type: 4,ENCRYPTED header"},
      {"another cipher", KeySetPem(2, "DATA ENCRYPTION KEY SET", "AES-128-GCM,c2FsdA=="),
       "no DEK-Info: AES-256-GCM header"},
      {"salt not Base64", KeySetPem(2, "DATA ENCRYPTION KEY SET", "AES-256-GCM,!!"),
       "the DEK-Info salt is not Base64"},
      {"no key record", KeySetPem(0), "a body of 28 bytes holds no whole key records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = CheckDekSetFile(c.pem);
    // The condition keeps error() from being called on a result that succeeded.
    ASSERT_EQ(bool(result), c.why == nullptr) << (result ? "" : result.error().message());
    if (c.why != nullptr) {
      EXPECT_EQ(result.error().message(),
                std::string("the crypto service's answer is not an exported Data Encryption Key "
                            "set (") +
                    c.why + "); nothing was written");
    }
  }
}

TEST(CheckExportTarget, TakesRegularFilesAndNewNamesOnly) {
  TempDir dir;
  std::string regular = dir.Write("old.pem", "old");
  std::string fifo = (dir.path() / "fifo").string();
  // A check that opened its target for writing would hang on this FIFO, since nobody reads from
  // it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = (dir.path() / "link.pem").string();
  // The link leads to the regular file that the first case accepts, so being a link is the only
  // reason to refuse it.
  std::filesystem::create_symlink(regular, link);
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // A new name is accepted when its directory exists; a missing directory is an error here, before
  // any request is sent.
  const Case cases[] = {
      {regular, ""},
      {(dir.path() / "new.pem").string(), ""},
      {"", "--file is empty; name the file to write the exported keys to"},
      {"/dev/null",
       "/dev/null is not a regular file; name a new file or an earlier export for the keys"},
      {dir.str(),
       dir.str() + " is not a regular file; name a new file or an earlier export for the keys"},
      {fifo, fifo + " is not a regular file; name a new file or an earlier export for the keys"},
      {link, link + " is a symbolic link (to " + regular +
                 "); name the file itself, the keys are never written through a link"},
      {(dir.path() / "missing" / "k.pem").string(),
       "cannot write the exported keys to " + (dir.path() / "missing" / "k.pem").string() +
           ": directory " + (dir.path() / "missing").string() + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = CheckExportTarget(c.path);
    ASSERT_EQ(bool(result), c.error.empty());
    if (!c.error.empty()) EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST_F(ExportTest, WritesTheAnswerAsTheWholeFileWithOwnerOnlyMode) {
  // The old file is long and readable by others, so a leftover tail or an inherited mode would
  // show in the checks below.
  std::string target = dir.Write("keys.pem", std::string(5000, 'X'));
  chmod(target.c_str(), 0644);
  std::string pem = SealedKeySet();
  world.transport->ReplaceRaw("GET", kExportPath, 200, pem);

  // This line already fetches the namespace list and the token, so the token request is
  // Requests()[1] and the export itself is the last request.
  auto request = proxy::buildClientRequest(*ExportTarget(exportCmd.cmd), "GET");
  ASSERT_TRUE(request);
  ASSERT_TRUE(Export(*request, Passphrase(), target));

  EXPECT_EQ(ReadFile(target), pem);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // One entry in the directory means that no temporary file stays behind next to the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  RestRequest sent = world.transport->LastRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, kExportPath);
  // The passphrase travels in the JSON body of the GET, not in its path, which may end up in logs
  // and error messages.
  EXPECT_EQ(Json::parse(sent.body), Json({{"passphrase", kPassphrase}}));
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(sent.headers, (std::vector<Header>{{"Accept", "application/json"},
                                               {"Content-type", "application/json"},
                                               {"brev-auth-header", "tok-123"}}));
  // The token is meant for one audience and expires after 600 seconds, ten minutes.
  Json token = Json::parse(world.transport->Requests()[1].body);
  EXPECT_EQ(token["spec"]["audiences"], Json::array({"brevctl-caller"}));
  EXPECT_EQ(token["spec"]["expirationSeconds"], 600);
  // Building the request also leaves the chosen namespace in the global configuration.
  EXPECT_EQ(Config().Kubernetes.Namespace, "tarnwick");
  // Searches the log at all levels, as the passphrase must not appear even in debug lines.
  EXPECT_EQ(world.log->All().find(kPassphrase), std::string::npos);
}

TEST_F(ExportTest, RefusalLeavesTheTargetUntouched) {
  struct Case {
    const char* name;
    long status;  // 0: the request is not answered at all
    std::string debug;
  };
  // The user gets the same short error in each case. Status and response text go to the debug log,
  // with status 0 and the connection error when there was no answer.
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
    if (c.status == 0) {
      world.transport->Refuse("GET", kExportPath);
    } else {
      world.transport->ReplaceRaw("GET", kExportPath, c.status, "token refused");
    }
    // Built anew for each case, after the reply has been set.
    proxy::ProxyRequest request = *proxy::buildClientRequest(*ExportTarget(exportCmd.cmd), "GET");
    auto result = Export(request, Passphrase(), target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to export DEK");
    EXPECT_EQ(ReadFile(target), "old export");
    EXPECT_TRUE(world.log->Has(LogLevel::Debug, c.debug)) << world.log->All();
  }
}

TEST_F(ExportTest, DevelopmentFlagsChooseKubeconfigAndNamespace) {
  exportCmd.Parse({"--dev", "--brev-kubeconfig", "/tmp/sim/kubeconfig", "-n", "lab"});
  auto request = proxy::buildClientRequest(*ExportTarget(exportCmd.cmd), "GET");
  ASSERT_TRUE(request);
  // Just one kubeconfig is loaded, the one from the flag, with no default tried before it.
  EXPECT_EQ(world.factory->configPaths, std::vector<std::string>{"/tmp/sim/kubeconfig"});
  // The active appliance's service name stays; the token is still the
  // appliance's own service account's.
  EXPECT_EQ(request->Path(), "/api/v1/namespaces/lab/services/https:tarnwick:http/proxy");
  EXPECT_EQ(world.transport->Requests()[1].path, kTokenPath);
  EXPECT_EQ(Config().Kubernetes.Namespace, "lab");
}

TEST_F(ExportTest, WithoutActiveApplianceTheCryptoServiceIsAddressedWithoutNamespace) {
  // Replaces the fixture's reply: a namespace that is being terminated does not count as an active
  // appliance, so the path falls back to the service without a namespace.
  world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Terminating"));
  auto request = proxy::buildClientRequest(*ExportTarget(exportCmd.cmd), "GET");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Path(), "/api/v1/services/https:brev-crypto-svc:http/proxy");
  EXPECT_EQ(Config().Kubernetes.Namespace, "");

  // Method names are compared with their case, so "get" is refused although "GET" works.
  auto lower = proxy::buildClientRequest(*ExportTarget(exportCmd.cmd), "get");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message(), "unsupported http method");
}

TEST_F(ExportTest, AMalformedAnswerOrTargetWritesNothing) {
  struct Case {
    const char* name;
    std::string answer;
    std::string target;  // relative to the directory; "" for the old file
  };
  const Case cases[] = {
      {"empty answer", "", ""},
      {"login page", "<html>log in</html>", ""},
      {"a set that does not open with the passphrase", SealedKeySet("another passphrase!"), ""},
      {"good answer, target is a directory", KeySetPem(), "sub"},
      {"good answer, target is a link", KeySetPem(), "link.pem"},
  };
  std::filesystem::create_directory(dir.path() / "sub");
  std::string old = dir.Write("old.pem", "old export");
  // The link points at the old export, so a write through it would show up as a change in `old`.
  std::filesystem::create_symlink(old, dir.path() / "link.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.transport->ReplaceRaw("GET", kExportPath, 200, c.answer);
    proxy::ProxyRequest request = *proxy::buildClientRequest(*ExportTarget(exportCmd.cmd), "GET");
    std::string target = c.target.empty() ? old : (dir.path() / c.target).string();
    ASSERT_FALSE(Export(request, Passphrase(), target));
    EXPECT_EQ(ReadFile(old), "old export");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.pem"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "sub"));
    // The three entries are `sub`, old.pem and link.pem; a fourth would be a temporary file left
    // by the failed export.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
  }
}

TEST_F(ExportTest, ThePassphraseIsSentAsJsonTextWhateverItHolds) {
  // The quote, backslash and tab would break or change a JSON string put together without
  // escaping, and the umlaut must survive as UTF-8. The set is sealed under the same text, so
  // Export can open it.
  const std::string tricky = "quote\" back\\ tab\t \xc3\xa4 end";
  world.transport->ReplaceRaw("GET", kExportPath, 200, SealedKeySet(tricky));
  proxy::ProxyRequest request = *proxy::buildClientRequest(*ExportTarget(exportCmd.cmd), "GET");
  ASSERT_TRUE(Export(request, SecureBytes(tricky), (dir.path() / "k.pem").string()));
  // Parsing the sent body must give back the exact passphrase, whichever escapes the serializer
  // chose.
  EXPECT_EQ(Json::parse(world.transport->LastRequest().body)["passphrase"], tricky);
}

}  // namespace
}  // namespace brev
