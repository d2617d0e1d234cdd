/*
 * Reads the operator's yes/no answers and secrets, and builds the default ConfigUtilsService. An
 * answer goes through ScanWord and then IsYes, while the password prompts reach the terminal
 * through the service's ReadPassword, so a replaced service also changes what they read. The
 * prompts repeat until an entry is accepted, and a failed read ends them with its error.
 */
#include "term/config_utils.h"

#include <iostream>

#include "common/secure_memory.h"
#include "host/host_info.h"
#include "term/default_config_utils.h"
#include "term/password_input.h"
#include "term/terminal_output.h"

namespace brev {
namespace {

// The line feed is left out because ScanWord must tell the end of a line from a blank.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Simple case folding of the letters that can spell "y" or "yes": ASCII,
// and U+017F LATIN SMALL LETTER LONG S, which folds to "s".
std::string foldYesLetters(std::string_view word) {
  std::string folded;
  for (size_t i = 0; i < word.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    // U+017F is the two bytes C5 BF in UTF-8. The bounds check keeps a lone C5 at the end as it
    // is.
    if (c == 0xC5 && i + 1 < word.size() && static_cast<unsigned char>(word[i + 1]) == 0xBF) {
      folded += 's';
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      folded += static_cast<char>(c - 'A' + 'a');
    } else {
      folded += static_cast<char>(c);
    }
  }
  return folded;
}

}  // namespace

Result<std::string> ScanWord(std::istream& in) {
  int c = in.get();
  while (c != EOF && isBlank(c)) c = in.get();
  if (c == EOF) return Fail(in.bad() ? "read error" : "EOF");
  if (c == '\n') return Fail("unexpected newline");

  std::string word;
  // A word cut short by the end of input still counts: "yes please\n" and a final "yes" both give
  // "yes".
  while (c != EOF && c != '\n' && !isBlank(c)) {
    word += static_cast<char>(c);
    c = in.get();
  }
  // One answer per line: what follows the word on its line is dropped.
  while (c != EOF && c != '\n') c = in.get();
  return word;
}

bool IsYes(std::string_view word) {
  std::string folded = foldYesLetters(word);
  return folded == "y" || folded == "yes";
}

Result<bool> ConfigUtils::GetResponse() {
  // The fallback is stored, so later calls go on reading standard input.
  if (!Input) Input = &std::cin;
  std::string word = BREV_TRY(ScanWord(*Input));
  return IsYes(word);
}

Result<std::string> ConfigUtils::ReadPassword(int fd) { return ReadLineWithoutEcho(fd); }

Result<std::string> ConfigUtils::SetupSystemEnvironment(const std::string& distribution) {
  // The match is exact and case-sensitive; an unlisted name gives "" rather than an error.
  if (distribution == "rhel" || distribution == "ol" || distribution == "ubuntu") {
    return std::string("/etc/halvexbrev");
  }
  // The "~" is returned literally, not expanded here.
  if (distribution == "darwin") return std::string("~/halvexbrev");
  return std::string();
}

Result<OsInformation> ConfigUtils::GetOsInformation() {
  if (!GetOsInfo) return Fail("failed to get linux os distribution: no source of host facts");
  return GetOsInfo();
}

std::unique_ptr<ConfigUtilsService> DefaultService<ConfigUtilsService>::Make() {
  auto utils = std::make_unique<ConfigUtils>();
  utils->GetOsInfo = GetOsInfo;
  utils->GetMemory = GetSystemMemory;
  utils->GetCPU = GetSystemCPU;
  utils->GetDiskspace = GetFreeSystemDiskspace;
  return utils;
}

Result<bool> GetResponse() { return Services::Get<ConfigUtilsService>().GetResponse(); }

Result<std::string> PromptPassword(const std::string& prompt) {
  for (;;) {
    TerminalWrite(prompt);
    std::string secret = BREV_TRY(Services::Get<ConfigUtilsService>().ReadPassword(0));
    // Only an empty entry asks again. A read error has already left the loop, so closed input
    // cannot prompt forever.
    if (!secret.empty()) return secret;
  }
}

namespace {

class TerminalSecretPrompter : public SecretPrompter {
 public:
  Result<SecureBytes> PromptPassword(const std::string& prompt) override {
    // Qualified, because the plain name would find this member function itself.
    std::string typed = BREV_TRY(brev::PromptPassword(prompt));
    SecureBytes secret(typed);
    SecureZero(typed);
    return secret;
  }
};

}  // namespace

std::unique_ptr<SecretPrompter> DefaultService<SecretPrompter>::Make() {
  return std::make_unique<TerminalSecretPrompter>();
}

Result<std::string> PromptPasswordWithConfirm(const std::string& prompt,
                                              const std::string& confirmPrompt) {
  for (;;) {
    std::string first = BREV_TRY(PromptPassword(prompt));
    // With echo off the operator's Enter does not show, so the line is ended here.
    TerminalWrite("\n");
    auto second = PromptPassword(confirmPrompt);
    if (!second) {
      SecureZero(first);
      return Fail(second.error());
    }
    TerminalWrite("\n");
    // The result is kept so that the second entry can be wiped whether or not the two match.
    bool match = first == *second;
    SecureZero(*second);
    if (match) return first;
    SecureZero(first);
    TerminalWrite("Passwords do not match. Please try again.\n");
  }
}

}  // namespace brev
