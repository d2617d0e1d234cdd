#include "diagnostics/redactor.h"

#include <gtest/gtest.h>

#include <string>

namespace brev {
namespace {

// A token the cluster would issue to the appliance's service account:
// header {"alg":"RS256","kid":"k1"}, payload naming
// system:serviceaccount:tarnwick:brev, a signature.
const std::string kServiceAccountJWT =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsxIn0."
    "eyJpc3MiOiJrdWJlcm5ldGVzL3NlcnZpY2VhY2NvdW50Iiwic3ViIjoic3lzdGVtOnNlcnZpY2VhY2NvdW50OnRhcm53aW"
    "NrOmJyZXYifQ."
    "c2lnbmF0dXJlLWJ5dGVz";
// Some other JSON web token: payload {"sub":"alice","exp":1900000000}.
const std::string kOtherJWT =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSIsImV4cCI6MTkwMDAwMDAwMH0.dGhpcy1pcy1hLXNpZw";
// Base64 of {"clientId":"6f1c…","privateKey":"…"}, as the credentials
// secret shows it.
const std::string kCredentials =
    "eyJjbGllbnRJZCI6IjZmMWMyYjNhLTAwMDAtNDAwMC04MDAwLTAwMDAwMDAwMDAwMSIsInByaXZhdGVLZXkiOiJBQUFB"
    "In0=";

TEST(Redactor, ReplacesSecretsAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // Nothing secret: must come out byte for byte.
      {"ordinary words", "the pod restarted because the token cache was cold\n",
       "the pod restarted because the token cache was cold\n"},
      {"addresses and ports", "dial tcp 10.43.0.1:443: connect: connection refused [::1]:6443\n",
       "dial tcp 10.43.0.1:443: connect: connection refused [::1]:6443\n"},
      {"image digest",
       "image: registry.example.test/brev@sha256:"
       "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
       "image: registry.example.test/brev@sha256:"
       "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"UUID and tenant", "tenantId=6f1c2b3a-0000-4000-8000-000000000001 ready",
       "tenantId=6f1c2b3a-0000-4000-8000-000000000001 ready"},
      {"URL with a colon", "GET https://api.example.test:8443/v1/token?x=1",
       "GET https://api.example.test:8443/v1/token?x=1"},
      {"bearer as a word", "Bearer authentication failed", "Bearer authentication failed"},
      {"key with an empty value", "password=\n", "password=\n"},
      {"non-secret keys", "tokens=5 level=info secretName: brev-dek",
       "tokens=5 level=info secretName: brev-dek"},
      // Secrets: only the value goes, the key and its quotes stay.
      {"bearer header", "Authorization: Bearer abc123DEF456ghi789",
       "Authorization: Bearer [REDACTED:bearer-token]"},
      {"password pair in a query", "login?user=ops&password=hunter2&next=/",
       "login?user=ops&password=[REDACTED:password]&next=/"},
      {"passphrase pair", "PASSPHRASE=\"correct horse\" done",
       "PASSPHRASE=\"[REDACTED:passphrase]\" done"},
      {"token pair in logfmt", "level=debug access_token=s3cr3t-v4lue msg=ok",
       "level=debug access_token=[REDACTED:token] msg=ok"},
      {"JSON pair", R"({"user":"ops","password":"p\"w","x":1})",
       R"({"user":"ops","password":"[REDACTED:password]","x":1})"},
      {"escaped JSON pair", R"(msg="{\"clientSecret\":\"abc\",\"n\":2}")",
       R"(msg="{\"clientSecret\":\"[REDACTED:secret]\",\"n\":2}")"},
      {"YAML pair keeps the whole value", "  - password: my secret phrase  \n",
       "  - password: [REDACTED:password]  \n"},
      {"API key", "X-Api-Key: 0123456789abcdef", "X-Api-Key: [REDACTED:api-key]"},
      {"token with a scheme", "auth failed, token: Bearer abc123DEF456 retry",
       "auth failed, token: [REDACTED:token] retry"},
      {"service-account token", "authenticated with " + kServiceAccountJWT + " ok",
       "authenticated with [REDACTED:service-account-token] ok"},
      {"service-account token as bearer", "Authorization: Bearer " + kServiceAccountJWT,
       "Authorization: Bearer [REDACTED:service-account-token]"},
      {"other JWT", "id_token_hint " + kOtherJWT + ".", "id_token_hint [REDACTED:jwt]."},
      {"cloud credentials", "  client-credentials.json: " + kCredentials + "\n",
       "  client-credentials.json: [REDACTED:cloud-credentials]\n"},
      {"private key field", R"("privateKey": "MC4CAQAwBQYDK2VwBCIEI")",
       R"("privateKey": "[REDACTED:private-key]")"},
      {"PEM on one line (escaped)",
       R"(key="-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n" tail)",
       R"(key="[REDACTED:private-key]\n" tail)"},
      {"already redacted", "password=[REDACTED:password]", "password=[REDACTED:password]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactText(c.in), c.want);
  }
}

TEST(Redactor, RemovesAMultiLinePrivateKeyBlockAndCountsIt) {
  const std::string in =
      "loading key\n"
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "MIIEowIBAAKCAQEAvq0g+/xyz==\n"
      "-----END RSA PRIVATE KEY-----\n"
      "key loaded password=x1\n";
  RedactionCounts counts{};
  EXPECT_EQ(RedactText(in, &counts),
            "loading key\n"
            "[REDACTED:private-key]\n"
            "key loaded password=[REDACTED:password]\n");
  EXPECT_EQ(counts[static_cast<std::size_t>(SecretKind::PrivateKey)], 1u);
  EXPECT_EQ(counts[static_cast<std::size_t>(SecretKind::Password)], 1u);
}

TEST(Redactor, ABlockCutShortEndsAtTheFirstLineThatIsNoKeyMaterial) {
  // A truncated log: the key's END never comes. The key lines go; the log
  // resumes with the first line that cannot be part of a key.
  const std::string in =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
      "2026-12-15 11:00:00 level=info msg=\"restarted\"\n";
  EXPECT_EQ(RedactText(in),
            "[REDACTED:private-key]\n"
            "2026-12-15 11:00:00 level=info msg=\"restarted\"\n");
}

TEST(Redactor, LongRunsWithoutSecretsTakeLinearTime) {
  // Inputs that make backtracking matchers explode: many starts of a token
  // that never complete. Each must come back unchanged (and quickly: a
  // quadratic scan of these would take minutes under the sanitizers).
  const std::string runs[] = {
      std::string(1 << 20, 'e'),
      "eyJ" + std::string(1 << 20, 'a'),
      std::string(1 << 19, '=') + std::string(1 << 19, ':'),
      [] {
        std::string s;
        while (s.size() < (1 << 20)) s += "-----BEGIN ";
        return s;
      }(),
  };
  for (const std::string& run : runs) {
    SCOPED_TRACE(run.substr(0, 16));
    EXPECT_EQ(RedactText(run), run);
  }
}

}  // namespace
}  // namespace brev
