#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers that know nothing of the product.
namespace brev {

std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// Strips ASCII white space from both ends.
std::string TrimSpace(std::string_view s);
// Strips spaces, tabs and line ends from both ends, without a copy (for
// texts that are secrets).
std::string_view TrimBlanks(std::string_view s);
// Strips any of `chars` from both ends.
std::string Trim(std::string_view s, std::string_view chars);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char separator);
// The words of `s`, separated by runs of white space.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
// Joins path elements and cleans the result lexically ("/a//b/../c" → "/a/c").
std::string PathJoin(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view path);

// The number of single-character insertions, deletions and substitutions
// that turn `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b);
// The candidate a mistyped `word` most likely meant: one that `word` starts
// and covers two thirds of, else the nearest by edit distance when at most
// max(2, a fifth of the word's length) edits away; the first such in list
// order wins a tie. "" when none is close.
std::string NearestWord(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace brev

namespace brev {

// The text in double quotes with backslash escapes for quotes, backslashes
// and control characters (as "%q" renders it).
std::string Quote(std::string_view s);

}  // namespace brev
