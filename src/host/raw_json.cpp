/*
 * Returns the value of one top-level member of a JSON object as the exact text it has in the
 * document. The document is first parsed in full to prove it valid, and Scanner then steps over
 * the same text by index. Scanner leans on that proof: it does not check for malformed input
 * itself.
 */
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "host/file_operation.h"

namespace brev {
namespace {

// Walks a document that is already known to be valid JSON.
struct Scanner {
  const std::string& text;
  size_t i = 0;

  void skipSpace() {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
      ++i;
  }
  void skipString() {
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // Steps over the escaped character, so that the quote in \" does not end the string.
      if (text[i] == '\\') ++i;
    }
    ++i;
  }
  void skipValue() {
    if (text[i] == '"') return skipString();
    if (text[i] == '{' || text[i] == '[') {
      int depth = 0;
      do {
        char c = text[i];
        // Strings are passed over whole, because a brace inside one must not change the depth.
        if (c == '"') {
          skipString();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
      } while (depth > 0 && i < text.size());
      return;
    }
    while (i < text.size() &&
           std::string_view(",}] \t\n\r").find(text[i]) == std::string_view::npos)
      ++i;
  }
};

}  // namespace

Result<std::string> RawJsonMember(const std::string& document, const std::string& key) {
  try {
    auto parsed = nlohmann::json::parse(document);
    if (!parsed.is_object() && !parsed.is_null()) {
      return Fail("failed to decode registration response: not a JSON object");
    }
  } catch (const nlohmann::json::parse_error& e) {
    return Failf("failed to decode registration response: {}", e.what());
  }
  Scanner s{document};
  s.skipSpace();
  if (document[s.i] != '{') return std::string();  // null

  std::string found;
  std::string wanted = ToLower(key);
  ++s.i;
  for (;;) {
    s.skipSpace();
    if (document[s.i] == '}') break;
    size_t keyStart = s.i;
    s.skipString();
    std::string name =
        nlohmann::json::parse(document.substr(keyStart, s.i - keyStart)).get<std::string>();
    s.skipSpace();
    ++s.i;  // ':'
    s.skipSpace();
    size_t valueStart = s.i;
    s.skipValue();
    // Case is ignored, and a later match replaces an earlier one. Without a match the result stays
    // empty.
    if (ToLower(name) == wanted) found = document.substr(valueStart, s.i - valueStart);
    s.skipSpace();
    if (document[s.i] == ',') ++s.i;
  }
  return found;
}

}  // namespace brev
