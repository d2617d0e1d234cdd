// Request and credential bytes, error building and the credentials edit of
// cloud pairing.
#include "bootstrap/cloud_registration.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "fakes/recording_logger.h"

namespace brev {
namespace {

using testing::RecordingLogger;
using testing::ScopedRecordingLogger;

// The same key in two forms: kPem is the text handed to the code, kPemJson is that text as a JSON
// string, with its quotes and with each newline as a backslash and an n. The expected bodies
// splice kPemJson in without adding quotes, so the two must be changed together.
constexpr const char* kPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kPemJson =
    "\"-----BEGIN PUBLIC KEY-----\\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\\n"
    "-----END PUBLIC KEY-----\\n\"";

// Bodies are compared as whole strings, not as parsed JSON, so key order, escaping and the lack of
// spaces all count. The cases also fix when dekInfo appears: for std::nullopt it is left out
// altogether, not sent as null, while an empty location is still sent as an empty string.
TEST(CloudRequestBodies, AreTheServiceBytesInKeyOrder) {
  DekInfo dek{"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", {}};
  for (std::size_t i = 0; i < dek.PublicKey.size(); ++i) {
    // Falling bytes 0xff, 0xfe, 0xfd and so on tell the Base64 alphabets apart: the first three
    // encode to //79 in the standard one and would be __79 in the URL-safe one.
    dek.PublicKey[i] = static_cast<unsigned char>(0xff - i);
  }
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::string pem = kPemJson;
  std::vector<Case> cases = {
      {"registration without keys",
       std::string(
           MarshalRegistrationRequest({"PAIR-1", "Lab 3", kPem, "SOFTWARE", std::nullopt}).view()),
       R"({"pairingCode":"PAIR-1","location":"Lab 3","publicKey":)" + pem +
           R"(,"encryptionType":"SOFTWARE"})"},
      {"registration with a key and an HSM",
       std::string(MarshalRegistrationRequest({"PAIR-2", "", kPem, "HSM", dek}).view()),
       R"({"pairingCode":"PAIR-2","location":"","publicKey":)" + pem +
           R"(,"encryptionType":"HSM","dekInfo":{"edgeEncryptionKeyId":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","publicKey":"//79/Pv6+fj39vX08/Lx8O/u7ezr6uno5+bl5OPi4eA="}})"},
      {"recovery without keys",
       std::string(MarshalRecoveryRequest({"REC-1", "A&B <main>", kPem, false}).view()),
       R"({"recoveryCode":"REC-1","location":"A\u0026B \u003cmain\u003e","publicKey":)" + pem +
           R"(,"recoverWithDek":false})"},
      {"recovery with keys",
       std::string(MarshalRecoveryRequest({"R\"2\\", "x", kPem, true}).view()),
       R"({"recoveryCode":"R\"2\\","location":"x","publicKey":)" + pem +
           R"(,"recoverWithDek":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, c.expected);
  }
}

TEST(GetCredentials, IsTheCredentialsJsonWithTheSeedInBase64) {
  SecureBytes seed(32);
  // The seed counts from 0 to 31, so a privateKey made from other bytes or in another order would
  // not match the expected text.
  for (std::size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<unsigned char>(i);
  auto json = getCredentials("0f8fad5b-d9cb-469f-a165-70867728950e",
                             "7c9e6679-7425-40de-944b-e07fc1f90ae7", seed, kPem,
                             "https://api.example/v1/oauth2/v2.0/7c9e6679-7425-40de-944b-"
                             "e07fc1f90ae7/token");
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(
      std::string(json->view()),
      R"({"clientId":"0f8fad5b-d9cb-469f-a165-70867728950e","tenantId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","accessTokenUri":"https://api.example/v1/oauth2/v2.0/7c9e6679-7425-40de-944b-e07fc1f90ae7/token","privateKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","publicKey":)" +
          std::string(kPemJson) + "}");

  // One byte short of an Ed25519 seed: the length is checked and gives an error, not credentials
  // with a short key.
  SecureBytes shortSeed(31);
  EXPECT_FALSE(getCredentials("a", "b", shortSeed, kPem, "c"));
}

// Two libraries judge the pair: OpenSSL must be able to read the PEM text, and libsodium must
// derive the same public key from the seed.
TEST(GenerateKeyPair, PublicKeyIsPkixPemOfTheSeedsKey) {
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair) << pair.error().message();
  // The length has to hold before going on, because crypto_sign_seed_keypair takes a bare pointer
  // and reads 32 bytes from it.
  ASSERT_EQ(pair->Seed.size(), 32u);
  EXPECT_EQ(pair->PublicKeyPEM.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(pair->PublicKeyPEM.back(), '\n');

  // Parsed by OpenSSL as an Ed25519 key equal to the one the seed makes.
  BIO* bio =
      BIO_new_mem_buf(pair->PublicKeyPEM.data(), static_cast<int>(pair->PublicKeyPEM.size()));
  // The BIO only refers to the PEM text, but the parsed key is an object of its own, so the BIO
  // can be released before the key is examined.
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_id(key), EVP_PKEY_ED25519);
  unsigned char raw[32];
  // Goes in as the room in raw and comes back as the number of bytes written.
  size_t rawSize = sizeof raw;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &rawSize), 1);
  EVP_PKEY_free(key);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, pair->Seed.data());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 32),
            std::string(reinterpret_cast<char*>(pk), 32));

  // A second call must give another key, which a fixed or reused seed would not.
  auto other = GenerateKeyPair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->PublicKeyPEM, pair->PublicKeyPEM);
}

// The error is the caller's message, then the status, then a message only if the body is a
// readable error body. An error body nested in args takes over the text: m2 stands in the error in
// place of m1, while both are logged, the outer one first.
TEST(HandleResponseError, BuildsTheErrorFromTheBodyItCanRead) {
  struct Case {
    const char* name;
    // When false, a null response is passed, so the "status: 0" in the error comes from the
    // function itself.
    bool answered;
    long status;
    std::string body;
    std::string error;
    std::vector<std::string> logged;  // at error level
  };
  const std::string m = "failed to register with the cloud";
  std::vector<Case> cases = {
      {"no answer", false, 0, "", m + ", status: 0", {}},
      {"body that is not JSON", true, 500, "upstream failed", m + ", status: 500", {}},
      {"JSON that is not an error body", true, 400, R"({"message":"x"})", m + ", status: 400", {}},
      {"empty error list", true, 400, R"({"errors":[]})", m + ", status: 400", {}},
      {"error body",
       true,
       400,
       R"({"errors":[{"code":1,"message":"m1","args":[]}]})",
       m + ", status: 400 message: m1",
       {"m1"}},
      {"error body with arguments that are no error body",
       true,
       403,
       R"({"errors":[{"code":1,"message":"m1","args":["a",{"x":1}]}]})",
       m + ", status: 403 message: m1",
       {"m1"}},
      {"nested error body",
       true,
       400,
       R"({"errors":[{"code":1,"message":"m1","args":["a",{"errors":[{"code":2,"message":"m2"}]}]}]})",
       m + ", status: 400 message: m2",
       {"m1", "m2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder made for each case keeps the counts below to this case's messages.
    ScopedRecordingLogger log;
    CloudResponse response{c.status, c.body};
    Error err = handleResponseError(c.answered ? &response : nullptr, m, "cloud registration");
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(log->Messages(LogLevel::Error), c.logged);
    auto debug = log->Messages(LogLevel::Debug);
    // One debug line is due for each call, even when there was no answer or the body could not be
    // read.
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].rfind("cloud registration response: ", 0), 0u);
  }
}

// In JSON the data of a Secret is hidden while that of a ConfigMap stays readable, and a given
// text is replaced even in the middle of another field, as in the note. Text that is not JSON has
// no fields to go by, so there the given texts are what gets replaced, by ***.
TEST(MaskSecretsForLog, HidesSecretFieldsSecretDataAndGivenTexts) {
  std::string masked = MaskSecretsForLog(
      R"({"pairingCode":"P-1","location":"lab","bootstrapObjects":[{"kind":"Secret","data":{"a":"c2VjcmV0"}},{"kind":"ConfigMap","data":{"a":"plain"}}],"note":"code P-1 was used"})",
      {"P-1"});
  EXPECT_EQ(masked.find("P-1"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("c2VjcmV0"), std::string::npos) << masked;
  // Harmless values must survive; a function that dropped the whole text would pass the two checks
  // above.
  EXPECT_NE(masked.find("plain"), std::string::npos) << masked;
  EXPECT_NE(masked.find("lab"), std::string::npos) << masked;
  EXPECT_EQ(MaskSecretsForLog("not json with P-1 inside", {"P-1"}), "not json with *** inside");
}

// The target comes third, after a ConfigMap with the right name and a Secret whose name differs in
// case, and before a second Secret that would match as well. The kind is compared without regard
// to case, so SECRET matches, but the name is not.
TEST(AddCredentialsSecret, FillsOnlyTheFirstExactlyNamedSecret) {
  SecureBytes credentials(std::string_view(R"({"clientId":"c"})"));
  const std::string encoded = "eyJjbGllbnRJZCI6ImMifQ==";
  std::string objects = R"([
    {"kind":"ConfigMap","metadata":{"name":"client-credentials"},"data":{"k":"v"}},
    {"kind":"Secret","metadata":{"name":"Client-Credentials"},"data":{"k":"v"}},
    {"kind":"SECRET","metadata":{"name":"client-credentials","namespace":"tarnwick"},"data":{"old":"x","other":"y"}},
    {"kind":"Secret","metadata":{"name":"client-credentials"},"data":{"old":"x"}}])";
  auto edited = addCredentialsSecretToBootstrapObjects(objects, credentials);
  ASSERT_TRUE(edited) << edited.error().message();
  auto list = nlohmann::json::parse(*edited);
  EXPECT_EQ(list[0]["data"], nlohmann::json({{"k", "v"}}));
  EXPECT_EQ(list[1]["data"], nlohmann::json({{"k", "v"}}));
  // The data is replaced as a whole, not merged: both old and other are gone, while the metadata
  // is kept.
  EXPECT_EQ(list[2]["data"], nlohmann::json({{"client-credentials.json", encoded}}));
  EXPECT_EQ(list[2]["metadata"]["namespace"], "tarnwick");
  EXPECT_EQ(list[3]["data"], nlohmann::json({{"old", "x"}}));

  auto missing = addCredentialsSecretToBootstrapObjects(
      R"([{"kind":"Secret","metadata":{"name":"other"}}])", credentials);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to find credentials secret object");
  // A kind that is not a string must end in an error too, not in an exception from the JSON
  // library.
  EXPECT_FALSE(addCredentialsSecretToBootstrapObjects(R"([{"kind":7}])", credentials));
}

// Identifiers come out in lower case with hyphens, whether the service wrote capitals (tenantId)
// or left the hyphens out (id). The objects stay JSON text, the form
// addCredentialsSecretToBootstrapObjects takes.
TEST(DecodePairingResponse, CanonicalisesIdentifiersAndKeepsTheRawObjects) {
  auto answer = DecodePairingResponse(
      R"({"tenantId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","id":"0f8fad5bd9cb469fa16570867728950e",
          "bootstrapObjects":[{"kind":"Namespace"}],"admissionCertChains":[{"certChain":"C","trustedIdentities":["*"]}],
          "admissionPolicyMode":"CERT"})");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->TenantID, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(answer->ID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(answer->BootstrapObjects);
  EXPECT_EQ(*answer->BootstrapObjects, R"([{"kind":"Namespace"}])");
  ASSERT_EQ(answer->AdmissionCertChains.size(), 1u);
  EXPECT_EQ(answer->AdmissionCertChains[0].CertChain, "C");

  EXPECT_FALSE(DecodePairingResponse(R"({"tenantId":"not-a-uuid"})"));
  EXPECT_FALSE(DecodePairingResponse("<html>"));
  // The objects and the id may be absent and the answer still decodes, so a caller has to test the
  // optional before using the text.
  auto without = DecodePairingResponse(R"({"tenantId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->BootstrapObjects);
}

// The depth counts the arrays: nested(2) is [[]], and the text is twice as long as the depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A hostile service nests its answer deep enough to exhaust the stack of
// any recursive walk: every reader refuses it with a clear error instead.
TEST(HostileAnswers, DeepNestingIsRefusedWithoutWalkingIt) {
  ScopedRecordingLogger log;
  auto deepObjects = DecodePairingResponse(R"({"bootstrapObjects":)" + nested(100000) + "}");
  ASSERT_FALSE(deepObjects);
  EXPECT_EQ(deepObjects.error().message(),
            "the cloud's answer is not usable: JSON nested deeper than 512 levels");

  const std::string deepError =
      R"({"errors":[{"code":1,"message":"m1","args":[)" + nested(20000) + "]}]}";
  // The body starts like a proper error body, but it is refused as a whole, so m1 does not reach
  // the error and only the status is left.
  CloudResponse refused{400, deepError};
  Error err = handleResponseError(&refused, "failed to register with the cloud",
                                  "cloud registration", {"P-1"});
  EXPECT_EQ(err.message(), "failed to register with the cloud, status: 400");
  // Of a refused text only the size is shown, here 44 + 40000 + 4 = 40048 bytes.
  EXPECT_EQ(MaskSecretsForLog(deepError),
            "<" + std::to_string(deepError.size()) +
                " bytes not shown: JSON nested deeper than 512 levels>");

  // Just within the limit, the answer is read as any other.
  auto deepest = DecodePairingResponse(R"({"bootstrapObjects":)" + nested(511) + "}");
  // The outer object is one level and the arrays add 511, which makes exactly the 512 allowed.
  ASSERT_TRUE(deepest) << deepest.error().message();
  EXPECT_EQ(*deepest->BootstrapObjects, nested(511));
}

// The service may echo the code it was sent, in its message or in a field
// the decoder quotes: neither the log nor the error shows it.
TEST(HostileAnswers, EchoedCodeIsMaskedOnTheErrorPaths) {
  ScopedRecordingLogger log;
  // The code stands in two places: in the message, which goes into the error and the error log,
  // and in x, which is no part of the error list and can show only where the body itself is
  // logged.
  CloudResponse refused{
      400, R"({"errors":[{"code":7,"message":"code P-1234 is unknown","args":[]}],"x":"P-1234"})"};
  Error err = handleResponseError(&refused, "failed to register with the cloud",
                                  "cloud registration", {"P-1234"});
  EXPECT_EQ(err.message(),
            "failed to register with the cloud, status: 400 message: code *** is unknown");
  for (LogLevel level : {LogLevel::Error, LogLevel::Debug}) {
    for (const std::string& line : log->Messages(level)) {
      EXPECT_EQ(line.find("P-1234"), std::string::npos) << line;
    }
  }
  // The line is logged with the code replaced, not dropped; the loop above would also pass on an
  // empty log.
  EXPECT_EQ(log->Messages(LogLevel::Error), std::vector<std::string>{"code *** is unknown"});
}

}  // namespace
}  // namespace brev
