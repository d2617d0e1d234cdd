#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Finding secrets in collected texts so that a support bundle can be handed
// to someone outside. One pass over each line, no backtracking: the time is
// linear in the text, whatever it holds.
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
};
inline constexpr std::size_t kSecretKindCount = 10;

// "bearer-token", "jwt", "service-account-token", "private-key",
// "cloud-credentials", "password", "passphrase", "token", "secret",
// "api-key".
const char* SecretKindName(SecretKind kind);

// How many secrets of each kind were replaced.
using RedactionCounts = std::array<std::uint64_t, kSecretKindCount>;

// Replaces every secret found in the lines it is given by
// "[REDACTED:<kind>]", keeping the text around it (a key and its quotes
// stay, only the value goes). A PEM private-key block spread over several
// lines is removed from its BEGIN line to its END line; the state carries
// from one line to the next, so lines must come in order. Ordinary words,
// addresses, digests and identifiers are left alone.
class Redactor {
 public:
  // Appends the redacted form of `line` (which may end in "\n") to `out`.
  void RedactLine(std::string_view line, std::string& out);

  const RedactionCounts& Counts() const { return counts_; }
  std::uint64_t Total() const;

 private:
  void scan(std::string_view s, std::size_t from, std::string& out);
  void replace(SecretKind kind, std::string& out);

  bool inPrivateKey_ = false;
  RedactionCounts counts_{};
};

// The whole of `text` through one Redactor; adds its counts to `counts`
// when given.
std::string RedactText(std::string_view text, RedactionCounts* counts = nullptr);

}  // namespace brev
