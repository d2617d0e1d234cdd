#include "maintenance/export_keys.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <vector>

#include "common/strings.h"
#include "common/utf8.h"
#include "config/configuration.h"
#include "keys/key_set.h"
#include "log/logger.h"
#include "maintenance/replace_file.h"
#include "term/config_utils.h"

namespace brev {
namespace {

constexpr size_t kMinPassphrase = 14;
constexpr size_t kMaxPassphrase = 64;

// {"passphrase": "..."} as JSON, escaped by hand so that no copy of the
// passphrase is left in a JSON library's buffers.
std::string requestBody(std::string_view passphrase) {
  std::string body;
  body.reserve(passphrase.size() * 6 + 20);
  body += "{\"passphrase\":\"";
  for (char ch : passphrase) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      body += '\\';
      body += ch;
    } else if (c < 0x20) {
      body += fmt::format("\\u{:04x}", c);
    } else {
      body += ch;
    }
  }
  body += "\"}";
  return body;
}

}  // namespace

Result<proxy::ApplianceTarget> ExportTarget(const Command& cmd) {
  bool development = BREV_TRY(cmd.FlagValue("dev")) == "true";
  if (!development) return proxy::ApplianceTarget{Config().Setting.KubeConfig, "", false};
  return proxy::ApplianceTarget{BREV_TRY(cmd.FlagValue("brev-kubeconfig")),
                                BREV_TRY(cmd.FlagValue("namespace")), true};
}

Result<void> validatePassphraseRequirement(std::string_view passphrase) {
  // Only the length is checked on the trimmed text; the passphrase itself
  // is used as entered.
  std::string_view text = TrimBlanks(passphrase);
  if (text.size() < kMinPassphrase || text.size() > kMaxPassphrase) {
    return Failf("passphrase length should be between {}-{} characters", kMinPassphrase,
                 kMaxPassphrase);
  }
  if (!IsValidUtf8(passphrase)) {
    return Fail(
        "the passphrase is not valid UTF-8 text; type it at the prompt or set the terminal to "
        "UTF-8");
  }
  return {};
}

Result<SecureBytes> enterPassphrase() {
  std::string typed = BREV_TRY(PromptPasswordWithConfirm("Enter DEK passphrase(14-64 characters): ",
                                                         "Re-enter DEK passphrase: "));
  SecureBytes passphrase(typed);
  SecureZero(typed);
  BREV_CHECK(validatePassphraseRequirement(passphrase.view()));
  std::cout << "\n";
  return passphrase;
}

Result<void> CheckDekSetFile(std::string_view pem) {
  if (auto laidOut = CheckDekSetLayout(pem); !laidOut) {
    return Failf(
        "the crypto service's answer is not an exported Data Encryption Key set ({}); nothing was "
        "written",
        laidOut.error().message());
  }
  return {};
}

Result<void> CheckExportTarget(const std::string& file) {
  if (file.empty()) {
    return Fail("--file is empty; name the file to write the exported keys to");
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(SystemError("stat", file, errno));
    std::filesystem::path parent = std::filesystem::path(file).parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec)) {
      return Failf("cannot write the exported keys to {}: directory {} does not exist", file,
                   parent.string());
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(file, ec);
    return Failf(
        "{} is a symbolic link (to {}); name the file itself, the keys are never written through "
        "a link",
        file, ec ? "an unreadable target" : target.string());
  }
  if (!S_ISREG(st.st_mode)) {
    return Failf("{} is not a regular file; name a new file or an earlier export for the keys",
                 file);
  }
  return {};
}

Result<void> Export(proxy::ProxyRequest& request, const SecureBytes& passphrase,
                    const std::string& file) {
  BREV_CHECK(CheckExportTarget(file));
  BREV_CHECK(validatePassphraseRequirement(passphrase.view()));
  request.Suffix("/v1/encryptionkeys").Body(requestBody(passphrase.view()));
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
  BREV_CHECK(CheckDekSetFile(answer->body));
  // A set that does not open with this passphrase would be useless at
  // recovery time, when the old appliance may be gone: refuse it now, while
  // the earlier export is still in place.
  auto opened = OpenDekSet(answer->body, passphrase);
  if (!opened) {
    return FailWrap(
        "the exported key set does not open with the given passphrase, nothing was written: {}",
        opened.error());
  }
  // A new file renamed over the old one: writing into the old file in place
  // would leave the tail of a longer earlier export (and its key material)
  // behind the new one. The target is checked again right before, in case
  // it changed while the service answered.
  BREV_CHECK(CheckExportTarget(file));
  return ReplaceFile(file, answer->body, 0600);
}

}  // namespace brev
