/*
 * Strict UTF-8 decoding, one character at a time. DecodeUtf8 needs `at` inside the text and
 * returns the bytes used, or 0 with `rune` unchanged for a malformed sequence; IsValidUtf8
 * advances by these lengths until the end or the first 0.
 */
#include "common/utf8.h"

namespace brev {

std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& rune) {
  auto c = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (c < 0x80) {
    rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    length = 2, value = c & 0x1F, minimum = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, value = c & 0x0F, minimum = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, value = c & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates are refused as
  // well.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  rune = value;
  return length;
}

bool IsValidUtf8(std::string_view text) {
  char32_t rune = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = DecodeUtf8(text, at, rune);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace brev
