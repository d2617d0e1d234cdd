#include "k3s/shell_word.h"

namespace brev {

std::string ShellWord(std::string_view value) {
  // White space, quotes, expansions, separators, redirections, grouping,
  // wildcards, comments and history/tilde expansion.
  constexpr std::string_view kSpecial = " \t\n\r\v\f'\"\\$`;&|<>()*?[]{}#~!";
  if (!value.empty() && value.find_first_of(kSpecial) == std::string_view::npos) {
    return std::string(value);
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace brev
