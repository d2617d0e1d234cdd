#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// What counts as a secret wherever a text may be shown to someone: the
// names of the fields that hold one, and the kinds of secret found. The
// cloud answer's log masker and the support bundle's redactor both ask
// here, so that a name added once is hidden by both.
namespace brev {

enum class SecretKind : std::uint8_t {
  BearerToken,          // "Authorization: Bearer <token>"
  JWT,                  // a JSON web token anywhere
  ServiceAccountToken,  // a JSON web token the cluster issued to a service account
  PrivateKey,           // a PEM private-key block, or a privateKey field
  CloudCredentials,     // the appliance's cloud client credentials (Base64 JSON)
  Password,             // password=, passwd: ... pairs
  Passphrase,           // passphrase= pairs
  Token,                // token=, accessToken: ... pairs
  Secret,               // secret=, clientSecret: ... pairs
  APIKey,               // apiKey=, access_key: ... pairs
  PairingCode,          // pairingCode= pairs
  RecoveryCode,         // recoveryCode= pairs
  PIN,                  // pin=, hsm.pin: ... pairs
};
inline constexpr std::size_t kSecretKindCount = 13;

// "bearer-token", "jwt", "service-account-token", "private-key",
// "cloud-credentials", "password", "passphrase", "token", "secret",
// "api-key", "pairing-code", "recovery-code", "pin".
const char* SecretKindName(SecretKind kind);

// One name of a field that holds a secret, spelled as the wire formats
// spell it, and what its value is.
struct SecretName {
  std::string_view name;
  SecretKind kind;
  // A short name ("pin") is only a secret as a word of its own: "hsm.pin"
  // and "hsmPin" are, "spin" is not.
  bool wholeWord = false;
};

// Every name, most specific first.
const SecretName* SecretNamesBegin();
const SecretName* SecretNamesEnd();

// Whether a field named `key` holds a secret, and of which kind. Case,
// "_", "-" and "." are ignored, and the key may carry a prefix
// ("dbPassword", "access_token", "X-Api-Key", "hsm.pin"); nullopt for any
// other key. Allocates nothing.
std::optional<SecretKind> SecretKeyKind(std::string_view key);

// Whether a key ending in `c` can name a secret at all: false for most
// letters and digits, so that a scanner can pass over such a key without
// reading it.
bool MayEndSecretName(char c);

}  // namespace brev
