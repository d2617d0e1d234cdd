/*
 * Checks the text helpers for paths, quoting and trimming against tables of inputs and exact
 * results. The path functions work on the text alone, so no file has to exist and no link is
 * resolved. PathJoin cleans what it joins, so its results follow the same rules as CleanPath,
 * except for empty input.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace brev {
namespace {

TEST(CleanPath, ResolvesDotsAndSeparatorsLexically) {
  struct Case {
    std::string path;
    std::string clean;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"./", "."},
      {"a/..", "."},
      {"a/b/../c", "a/c"},
      {"/a//b/./c/", "/a/b/c"},
      {"abc/./../def", "def"},
      // Nothing is above the root; a relative path keeps its leading "..".
      {"/..", "/"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"..//a/../b", "../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.clean);
  }
}

TEST(PathJoin, JoinsWithOneSeparatorAndCleans) {
  // Two empty parts give an empty path, although CleanPath turns empty text into a dot. A dot does
  // appear when the parts cancel out, as with "a" and "..".
  struct Case {
    std::string a, b;
    std::string joined;
  } cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b/", "b"},
      {"a", "b", "a/b"},
      {"/etc/", "rancher//k3s", "/etc/rancher/k3s"},
      // A rooted second element is appended, not taken as a new root.
      {"/data", "/brevinode", "/data/brevinode"},
      // The result is lexical only: ".." may leave the first element.
      {"/opt/brev", "../y", "/opt/y"},
      {"/", "..", "/"},
      {"a", "..", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(PathJoin(c.a, c.b), c.joined);
  }
}

TEST(Quote, EscapesQuotesBackslashesAndControlBytes) {
  // The NUL case passes its length, 6, because a plain literal would end at the NUL after one
  // character.
  struct Case {
    std::string name;
    std::string text;
    std::string quoted;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "/var/log/brev", R"("/var/log/brev")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"NUL, escape and DEL", std::string("x\0y\x1bz\x7f", 6), R"("x\x00y\x1bz\x7f")"},
      {"UTF-8 kept", "Zürich", "\"Zürich\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.text), c.quoted);
  }
}

TEST(TrimBlanks, StripsOnlySpacesTabsAndLineEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b \r\n", "a b"},
      {"\va\f", "\va\f"},  // other control characters are text
  };
  for (const Case& c : cases) {
    // PrintToString writes tabs, line ends and control characters as escapes, so the trace shows
    // which input failed.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(TrimBlanks(c.in), c.want);
  }
}

}  // namespace
}  // namespace brev
