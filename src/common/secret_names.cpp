#include "common/secret_names.h"

namespace brev {
namespace {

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

bool isSeparator(char c) { return c == '_' || c == '-' || c == '.'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
char lower(char c) { return isUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether `key` ends with `name`, both compared without case and
// separators; `wholeWord` also wants a word to start where the match does.
bool endsWithName(std::string_view key, const SecretName& entry) {
  std::string_view name = entry.name;
  std::size_t k = key.size();
  std::size_t n = name.size();
  for (;;) {
    while (n > 0 && isSeparator(name[n - 1])) --n;
    if (n == 0) break;
    while (k > 0 && isSeparator(key[k - 1])) --k;
    if (k == 0 || lower(key[k - 1]) != lower(name[n - 1])) return false;
    --k;
    --n;
  }
  if (!entry.wholeWord || k == 0 || isSeparator(key[k - 1])) return true;
  return isUpper(key[k]) && isLowerOrDigit(key[k - 1]);
}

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
  return "secret";
}

const SecretName* SecretNamesBegin() { return kSecretNames; }
const SecretName* SecretNamesEnd() {
  return kSecretNames + sizeof kSecretNames / sizeof *kSecretNames;
}

std::optional<SecretKind> SecretKeyKind(std::string_view key) {
  for (const SecretName& entry : kSecretNames) {
    if (endsWithName(key, entry)) return entry.kind;
  }
  return std::nullopt;
}

}  // namespace brev
