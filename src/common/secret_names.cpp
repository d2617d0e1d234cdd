/*
 * Decides from a field's name whether its value is a secret, by matching the end of the key
 * against one table of names. SecretKeyKind finds the key's last character that is no separator,
 * asks an index built at compile time which table rows end in it, and compares just those rows
 * from back to front. MayEndSecretName puts a single character to the same index. The tables are
 * constants, so the look-ups need neither set-up nor a lock.
 */
#include "common/secret_names.h"

namespace brev {
namespace {

// Order matters: the first matching row decides the kind, and a row's position is its bit number
// in the index below.
constexpr SecretName kSecretNames[] = {
    {"passphrase", SecretKind::Passphrase},
    {"password", SecretKind::Password},
    {"passwd", SecretKind::Password},
    {"privateKey", SecretKind::PrivateKey},
    {"apiKey", SecretKind::APIKey},
    {"accessKey", SecretKind::APIKey},
    {"secretKey", SecretKind::APIKey},
    {"token", SecretKind::Token},
    {"secret", SecretKind::Secret},
    {"pairingCode", SecretKind::PairingCode},
    {"recoveryCode", SecretKind::RecoveryCode},
    {"pin", SecretKind::PIN, true},
    {"client-credentials.json", SecretKind::CloudCredentials},
};

constexpr bool isSeparator(char c) { return c == '_' || c == '-' || c == '.'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr char lower(char c) { return isUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether `key` ends with `name`, both compared without case and
// separators; `wholeWord` also wants a word to start where the match does.
bool endsWithName(std::string_view key, const SecretName& entry) {
  std::string_view name = entry.name;
  std::size_t k = key.size();
  std::size_t n = name.size();
  for (;;) {
    while (n > 0 && isSeparator(name[n - 1])) --n;
    // The whole name has matched; k is now where the match starts in the key, and what lies before
    // it is the prefix.
    if (n == 0) break;
    while (k > 0 && isSeparator(key[k - 1])) --k;
    if (k == 0 || lower(key[k - 1]) != lower(name[n - 1])) return false;
    --k;
    --n;
  }
  if (!entry.wholeWord || k == 0 || isSeparator(key[k - 1])) return true;
  // A capital after a lower-case letter or digit also starts a word: "hsmPin" stops at k = 3 with
  // "P" after "m" and matches, while "spin" stops at k = 1 on a small "p" and does not. key[k] is
  // in range because at least one character matched.
  return isUpper(key[k]) && isLowerOrDigit(key[k - 1]);
}

constexpr std::size_t kNameCount = sizeof kSecretNames / sizeof *kSecretNames;
static_assert(kNameCount <= 16, "the look-up below holds 16 names per letter");

// For each lower-case letter, the names (bit k: kSecretNames[k]) that end
// in it.
struct LastLetters {
  std::uint16_t entries[256] = {};
  constexpr LastLetters() {
    for (std::size_t k = 0; k < kNameCount; ++k) {
      std::string_view name = kSecretNames[k].name;
      std::size_t n = name.size();
      while (n > 0 && isSeparator(name[n - 1])) --n;
      // Names sharing a last letter share an entry: "token", "pin" and "client-credentials.json"
      // set bits 7, 11 and 12 for "n".
      entries[static_cast<unsigned char>(lower(name[n - 1]))] |=
          static_cast<std::uint16_t>(1u << k);
    }
  }
};
constexpr LastLetters kByLastLetter;

}  // namespace

const char* SecretKindName(SecretKind kind) {
  switch (kind) {
    case SecretKind::BearerToken: return "bearer-token";
    case SecretKind::JWT: return "jwt";
    case SecretKind::ServiceAccountToken: return "service-account-token";
    case SecretKind::PrivateKey: return "private-key";
    case SecretKind::CloudCredentials: return "cloud-credentials";
    case SecretKind::Password: return "password";
    case SecretKind::Passphrase: return "passphrase";
    case SecretKind::Token: return "token";
    case SecretKind::Secret: return "secret";
    case SecretKind::APIKey: return "api-key";
    case SecretKind::PairingCode: return "pairing-code";
    case SecretKind::RecoveryCode: return "recovery-code";
    case SecretKind::PIN: return "pin";
  }
  // Reached only by a value outside the enumerators.
  return "secret";
}

const SecretName* SecretNamesBegin() { return kSecretNames; }
const SecretName* SecretNamesEnd() {
  return kSecretNames + sizeof kSecretNames / sizeof *kSecretNames;
}

bool MayEndSecretName(char c) {
  // A separator is passed over by the comparison, so anything may precede.
  return isSeparator(c) || kByLastLetter.entries[static_cast<unsigned char>(lower(c))] != 0;
}

std::optional<SecretKind> SecretKeyKind(std::string_view key) {
  std::size_t last = key.size();
  while (last > 0 && isSeparator(key[last - 1])) --last;
  if (last == 0) return std::nullopt;
  // Most keys end in a letter no secret's name ends in: one look-up, and
  // only the few names that could match are compared.
  std::uint16_t candidates =
      kByLastLetter.entries[static_cast<unsigned char>(lower(key[last - 1]))];
  // Shifting brings bit k to the bottom at step k, so rows are tried in table order. "access_key"
  // ends in "y", which leaves rows 3 to 6; rows 3 and 4 fail and row 5, "accessKey", gives APIKey.
  for (std::size_t k = 0; candidates != 0; ++k, candidates >>= 1) {
    if ((candidates & 1) != 0 && endsWithName(key, kSecretNames[k])) return kSecretNames[k].kind;
  }
  return std::nullopt;
}

}  // namespace brev
