#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace brev {
namespace {

TEST(Utf8, DecodesOnlyTheShortestFormOfACodePoint) {
  struct Case {
    std::string text;
    std::size_t length;  // 0: not UTF-8
    char32_t rune;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xc3\xa9", 2, U'\u00e9'},
      {"\xe2\x82\xac", 3, U'\u20ac'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001f600'},
      {"\xf4\x8f\xbf\xbf", 4, U'\U0010ffff'},
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xe0\x80\xaf", 0, 0},      // overlong "/" in three bytes
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xc3\x28", 0, 0},          // no continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    char32_t rune = 0;
    EXPECT_EQ(DecodeUtf8(c.text, 0, rune), c.length);
    if (c.length != 0) EXPECT_EQ(rune, c.rune);
    EXPECT_EQ(IsValidUtf8(c.text), c.length != 0);
    EXPECT_EQ(IsValidUtf8("ok " + c.text + " ok"), c.length != 0);
  }
}

}  // namespace
}  // namespace brev
