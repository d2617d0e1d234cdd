#include "maintenance/export_keys.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "common/secure_memory.h"
#include "log/logger.h"
#include "maintenance/replace_file.h"
#include "term/config_utils.h"

namespace brev {
namespace {

constexpr size_t kMinPassphrase = 14;
constexpr size_t kMaxPassphrase = 64;

}  // namespace

Result<void> validatePassphraseRequirement(const std::string& passphrase) {
  // Only the length is checked on the trimmed text; the passphrase itself
  // is used as entered.
  // (A view, so that no copy of the secret is left behind.)
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::string_view text = passphrase;
  size_t first = text.find_first_not_of(kSpace);
  size_t length = first == std::string_view::npos ? 0 : text.find_last_not_of(kSpace) - first + 1;
  if (length < kMinPassphrase || length > kMaxPassphrase) {
    return Failf("passphrase length should be between {}-{} characters", kMinPassphrase,
                 kMaxPassphrase);
  }
  return {};
}

Result<std::string> enterPassphrase() {
  std::string passphrase = BREV_TRY(PromptPasswordWithConfirm(
      "Enter DEK passphrase(14-64 characters): ", "Re-enter DEK passphrase: "));
  if (auto valid = validatePassphraseRequirement(passphrase); !valid) {
    SecureZero(passphrase);
    return Fail(valid.error());
  }
  std::cout << "\n";
  return passphrase;
}

Result<void> Export(proxy::ProxyRequest& request, const std::string& passphrase,
                    const std::string& file) {
  std::string body = nlohmann::json{{"passphrase", passphrase}}.dump();
  request.Suffix("/v1/encryptionkeys").Body(body);
  SecureZero(body);
  auto answer = request.Do();
  // Drop the request's copy of the passphrase now, not when the command ends.
  request.Body("");
  long status = answer ? answer->status : 0;
  if (status != 200) {
    CurrentLogger().Debugf(
        "failed to export DEK - response status code: {}, response error message: {}", status,
        answer ? answer->body : answer.error().message());
    return Fail("failed to export DEK");
  }
  // A new file renamed over the old one: writing into the old file in place
  // would leave the tail of a longer earlier export (and its key material)
  // behind the new one.
  return ReplaceFile(file, answer->body, 0600);
}

}  // namespace brev
