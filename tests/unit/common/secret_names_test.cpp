/*
 * Checks that the log masker and the redactor recognise secrets by the same names. One test takes
 * each name in the shared vocabulary plus further spellings, puts a fixed value behind it in
 * several notations and expects the value to be replaced; the others cover single kinds and names
 * that merely resemble a secret's. The masker writes three asterisks, the redactor a marker with
 * the kind.
 */
#include "common/secret_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootstrap/cloud_registration.h"
#include "diagnostics/redactor.h"

namespace brev {
namespace {

// The same value passes unchanged under harmless names below, so it is the name, not the look of
// the value, that gets it hidden.
constexpr const char* kValue = "Vq7-s3cr3t-2741";

// Every name the vocabulary lists, and the spellings of them that logs
// and configuration files use.
std::vector<std::string> secretSpellings() {
  std::vector<std::string> names;
  // Walks the vocabulary itself, so a name added there is tested without touching this list.
  for (const SecretName* n = SecretNamesBegin(); n != SecretNamesEnd(); ++n) {
    names.emplace_back(n->name);
  }
  for (const char* extra :
       {"pairing_code", "RECOVERY_CODE", "hsm.pin", "hsmPin", "HSM_PIN", "userPIN", "accessToken",
        "refreshToken", "access_token", "clientSecret", "dbPassword", "X-Api-Key", "PASSPHRASE"}) {
    names.emplace_back(extra);
  }
  return names;
}

TEST(SecretNames, EveryNameIsHiddenByTheLogMaskerAndTheRedactor) {
  for (const std::string& name : secretSpellings()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(SecretKeyKind(name).has_value());
    // Has to hold for upper and lower case endings: hsmPin ends in n, userPIN in N.
    EXPECT_TRUE(MayEndSecretName(name.back()));
    std::string masked = MaskSecretsForLog("{\"" + name + "\":\"" + kValue + "\"}");
    EXPECT_EQ(masked, "{\"" + name + "\":\"***\"}");

    // The kind comes from the lookup, so hsm.pin expects [REDACTED:pin] in the forms below.
    const std::string marker =
        std::string("[REDACTED:") + SecretKindName(*SecretKeyKind(name)) + "]";
    struct Form {
      std::string in;
      std::string want;
    };
    const Form forms[] = {
        {"{\"" + name + "\":\"" + kValue + "\"}\n", "{\"" + name + "\":\"" + marker + "\"}\n"},
        {"  " + name + ": " + kValue + "\n", "  " + name + ": " + marker + "\n"},
        {"level=debug " + name + "=" + kValue + " ok\n",
         "level=debug " + name + "=" + marker + " ok\n"},
    };
    for (const Form& form : forms) {
      SCOPED_TRACE(form.in);
      EXPECT_EQ(RedactText(form.in), form.want);
    }
  }
}

TEST(SecretNames, KindsOfTheNamesTheRedactorLackedBefore) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {R"({"pairingCode":"A1B2-C3D4"})", R"({"pairingCode":"[REDACTED:pairing-code]"})"},
      {"recoveryCode: R-99-XY", "recoveryCode: [REDACTED:recovery-code]"},
      {"pin: 123456", "pin: [REDACTED:pin]"},
      {"--set hsm.pin=0000 --x", "--set hsm.pin=[REDACTED:pin] --x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RedactText(c.line), c.want);
  }
}

TEST(SecretNames, OtherNamesPassBothUnchanged) {
  // Words that end like a secret's name without being one.
  for (const char* name :
       {"spin", "SPIN", "tokens", "secretName", "publicKey", "code", "pinned", "keyId"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SecretKeyKind(name).has_value());
    std::string json = std::string("{\"") + name + "\":\"" + kValue + "\"}";
    EXPECT_EQ(MaskSecretsForLog(json), json);
    // Puts both notations on one line, so a wrong match in either would show.
    std::string line = std::string(name) + "=" + kValue + " " + name + ": " + kValue + "\n";
    EXPECT_EQ(RedactText(line), line);
  }
}

}  // namespace
}  // namespace brev
