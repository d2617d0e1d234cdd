/*
 * Text helpers that share no state and work on their arguments alone. TrimBlanks returns a view
 * into its input, which must outlive the result; the other functions that return text make new
 * strings. Path joining rests on CleanPath, which splits, filters and rejoins the components
 * without asking the file system, and NearestWord falls back on EditDistance when no candidate is
 * a close completion.
 */
#include "common/strings.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace brev {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Trim(std::string_view s, std::string_view chars) {
  auto begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return "";
  auto end = s.find_last_not_of(chars);
  return std::string(s.substr(begin, end - begin + 1));
}

std::string TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr cuts the count to what is there, so a text shorter than the prefix simply compares
  // unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // After trailing white space both indexes stand at the end, and no empty word may be added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(separator, start);
    // Without a further separator pos is npos, and the huge count takes the whole rest. Empty
    // parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
    parts.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> kept;
  for (const std::string& part : Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels a real component before it. With none left it is dropped at the root and kept
      // in a relative path: "/../a" becomes "/a", "a/../../b" becomes "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back("..");
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + Join(kept, "/");
  return out.empty() ? "." : out;
}

std::string PathJoin(std::string_view a, std::string_view b) {
  // An empty first element is left out, since the "/" put between the two would make a relative
  // path absolute.
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace brev

namespace brev {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Bytes from 0x80 up are copied as they are, so UTF-8 text stays whole; the byte 0x1b
        // becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the classic table at a time: memory linear in |b|.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the new row has already overwritten. From
    // "ab" to "b" the row goes 0 1, then 1 1, then 2 1: distance 1.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string NearestWord(std::string_view word, const std::vector<std::string>& candidates) {
  // A word cut short ("setting.timeout") is far from the whole by edits.
  for (const std::string& candidate : candidates) {
    // Two thirds in whole numbers: the 15 characters of "setting.timeout" can stand for a
    // candidate of up to 22 (45 >= 44), not of 23 (45 < 46).
    if (!word.empty() && HasPrefix(candidate, word) && 3 * word.size() >= 2 * candidate.size()) {
      return candidate;
    }
  }
  const std::size_t limit = std::max<std::size_t>(2, word.size() / 5);
  const std::string* best = nullptr;
  // Starting one above the limit lets the strict comparison below both enforce the limit and keep
  // the earlier candidate on a tie. Words of up to 14 bytes allow 2 edits, 15 allow 3.
  std::size_t bestDistance = limit + 1;
  for (const std::string& candidate : candidates) {
    std::size_t distance = EditDistance(word, candidate);
    if (distance < bestDistance) {
      best = &candidate;
      bestDistance = distance;
    }
  }
  return best != nullptr ? *best : "";
}

}  // namespace brev
