/*
 * Checks that CheckJsonDepth accepts text nested up to a limit and refuses deeper text, counting
 * arrays and objects alike and skipping brackets inside strings.
 */
#include "common/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace brev {
namespace {

TEST(CheckJsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"flat", R"({"a":[1,2,{"b":null}]})", true},
      {"exactly at the limit", std::string(4, '[') + std::string(4, ']'), true},
      {"one beyond", std::string(5, '[') + std::string(5, ']'), false},
      {"objects count as arrays do", R"({"a":{"b":{"c":{"d":{}}}}})", false},
      {"brackets inside a string", R"(["[[[[[[{{{{{"])", true},
      {"an escaped quote does not end the string", R"(["\"[[[[[[["])", true},
      {"an escaped backslash does", R"(["\\",[[[[[]]]]]])", false},
      {"depth falls again after closing", "[[[[]]]][[[[]]]]", true},
      {"unbalanced closers never go below zero", "]]]]][[[[]]]]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the limit 4, the escaped backslash case fails because its string ends at the second
    // quote: the outer bracket makes 1 and the four after the comma reach 5.
    auto checked = CheckJsonDepth(c.text, 4);
    EXPECT_EQ(static_cast<bool>(checked), c.within);
    if (!checked) EXPECT_EQ(checked.error().message(), "JSON nested deeper than 4 levels");
  }
}

}  // namespace
}  // namespace brev
