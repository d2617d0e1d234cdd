/*
 * Holds main's argument pointers in file-wide state and later overwrites secrets in the strings
 * they point to, so the vector must stay alive and be remembered first.
 */
#include "common/process_arguments.h"

#include <cstring>

namespace brev {
namespace {

int savedCount = 0;
char** savedArguments = nullptr;

}  // namespace

void RememberProcessArguments(int argc, char** argv) {
  savedCount = argc;
  savedArguments = argv;
}

void ScrubProcessArgument(std::string_view secret) {
  if (secret.empty() || savedArguments == nullptr) return;
  for (int i = 1; i < savedCount; ++i) {
    char* argument = savedArguments[i];
    if (argument == nullptr) continue;
    std::string_view text(argument);
    size_t at = std::string_view::npos;
    if (text == secret) {
      // A secret at the end counts only right behind "=": for "abc", "--p=abc" matches at 4 and
      // "xabc" does not match.
      at = 0;
    } else if (text.size() > secret.size() && text.substr(text.size() - secret.size()) == secret &&
               text[text.size() - secret.size() - 1] == '=') {
      at = text.size() - secret.size();
    }
    // Same length, so the rest of the vector stays where the kernel reads it.
    if (at != std::string_view::npos) std::memset(argument + at, 'x', secret.size());
  }
}

}  // namespace brev
