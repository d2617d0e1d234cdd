#pragma once

#include <cstddef>
#include <string_view>

// UTF-8 as the tool checks and shows text: only the shortest form of each
// code point, no surrogates, nothing past U+10FFFF.
namespace brev {

// Decodes the sequence at text[at]: returns its length (1 to 4) and sets
// `rune`, or returns 0 when it is invalid, overlong, a surrogate or cut
// short by the end of `text`.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& rune);

// Whether the whole of `text` is UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace brev
