/*
 * Turns a log entry into one line of text, either for the terminal and system log or for the log
 * file. The terminal line is a level word and the escaped message padded to a fixed width, while
 * the file line is a row of key=value pairs quoted where needed. Both walk the message one decoded
 * UTF-8 character at a time and share the same test for printable characters and the same escape
 * writer, so a hidden character looks alike in either output.
 */
#include "log/log_format.h"

#include <ctime>

#include <fmt/format.h>

#include "common/utf8.h"
#include "log/no_colour.h"

namespace brev {
namespace {

constexpr std::size_t kMessageWidth = 44;

int levelColour(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return 36;
    case LogLevel::Warning: return 33;
    case LogLevel::Error:
    case LogLevel::Fatal:
    case LogLevel::Panic: return 31;
    case LogLevel::Debug:
    case LogLevel::Trace: return 37;
  }
  return 37;
}

// Operators read padded columns in characters, not bytes, so UTF-8
// continuation bytes do not count.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx. For C3 A9 (one accented letter) the masked values
    // are C0 and 80, so the count is 1.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Characters that would be invisible or reorder the text in a log viewer
// are escaped; everything else outside ASCII is written as is.
bool isPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x202F || r == 0x205F || r == 0x3000 ||
      r == 0xFEFF || r == 0x061C || r == 0x06DD || r == 0x070F) {
    return false;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators, embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, for example 0x1FFFE and 0x1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xF0000) return false;            // supplementary private use
  return true;
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

std::string localTimestamp(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::string FormatTerminalLine(const LogEntry& entry) {
  std::string_view message = entry.Message;
  // A line feed left here would push the padding onto a line of its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  std::string word(LevelName(entry.Level));
  // Plain arithmetic is enough because LevelName returns only the letters a to z.
  for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
  // No level word is shorter than four letters, so this only cuts ("WARNING" to "WARN") and never
  // pads with null characters.
  word.resize(4);

  std::string line =
      ColourOff() ? word + " " : fmt::format("\x1b[{}m{}\x1b[0m ", levelColour(entry.Level), word);
  std::string shown = EscapeTerminalText(message);
  line += shown;
  // Measured on the escaped message alone, so colour sequences do not count but added escape
  // characters do. Ten characters get 34 spaces; 44 or more get none and are not cut.
  std::size_t width = characterCount(shown);
  if (width < kMessageWidth) line.append(kMessageWidth - width, ' ');
  line += " \n";
  return line;
}

std::string FormatFileLine(const LogEntry& entry) {
  // The stamp contains a space and colons, so it always comes out quoted.
  std::string line = "time=" + QuoteLogValue(localTimestamp(entry.Time));
  line += " level=";
  line += QuoteLogValue(LevelName(entry.Level));
  if (!entry.Message.empty()) {
    line += " msg=";
    line += QuoteLogValue(entry.Message);
  }
  line += '\n';
  return line;
}

std::string QuoteLogValue(std::string_view value) {
  bool bare = true;
  for (unsigned char c : value) bare = bare && isBareChar(c);
  // An empty value never enters the loop and is returned empty, without quotes.
  if (bare) return std::string(value);

  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    char32_t rune = 0;
    std::size_t length = DecodeUtf8(value, i, rune);
    // Zero length marks bytes that do not decode. Escaping one byte and stepping past it keeps the
    // loop moving and lets decoding resume at the next byte.
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrintableRune(rune)) {
      out.append(value.substr(i, length));
    } else {
      appendEscaped(out, rune);
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string EscapeTerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    std::size_t length = DecodeUtf8(text, i, rune);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    // Backslashes and quotes count as printable and stay as they are, unlike in QuoteLogValue,
    // since nothing encloses the text here.
    if (rune == '\n' || rune == '\t' || isPrintableRune(rune)) {
      out.append(text.substr(i, length));
    } else {
      appendEscaped(out, rune);
    }
    i += length;
  }
  return out;
}

}  // namespace brev
