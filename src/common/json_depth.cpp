/*
 * Tracks nesting with one counter and an in-string flag, stopping at the first bracket past the
 * limit.
 */
#include "common/json_depth.h"

namespace brev {

Result<void> CheckJsonDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        // With limit 2, [[[ fails at the third bracket, while [][][] never goes past depth 1.
        if (++depth > limit) return Failf("JSON nested deeper than {} levels", limit);
        break;
      case ']':
      case '}':
        // The count is unsigned, so a stray closer at 0 must not wrap it.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return {};
}

}  // namespace brev
