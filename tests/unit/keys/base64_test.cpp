/*
 * Runs small tables of cases through the Base64 code: the first takes each value through three
 * encoders and back through the decoder, the second fixes which texts the decoder accepts.
 */
#include "keys/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace brev {
namespace {

TEST(Base64, EncodingsOfOneValue) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* urlSafe;
  };
  // Lengths 0 to 3 cover each amount of "=" fill. The bytes fb ff bf split into the 6-bit values
  // 62, 63, 62, 63, the two letters in which the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(Base64Standard(c.bytes), c.standard);
    EXPECT_EQ(Base64UrlSafe(c.bytes), c.urlSafe);
    EXPECT_EQ(Base64Secret(c.bytes).view(), c.standard);
    auto decoded = DecodeBase64(c.standard);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes);
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    const char* ignore;
    bool valid;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy\n", "\n", true},
      {"Zm9v\nYmFy\n", nullptr, false},  // line breaks only where allowed
      {"Zg", nullptr, false},            // the "=" fill is required
      {"Zg==x", nullptr, false},         // nothing after the end
      {"-_-_", nullptr, false},          // URL-safe letters are not standard
      {"Zm9v!", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text, c.ignore).has_value(), c.valid);
  }
}

}  // namespace
}  // namespace brev
