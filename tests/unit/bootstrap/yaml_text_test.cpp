/*
 * Renders yaml-cpp nodes with EmitYamlText and loads the result again to check that nothing
 * changed on the way. One test feeds in difficult texts, the other compares a whole document with
 * its exact rendering.
 */
#include "bootstrap/yaml_text.h"

#include <gtest/gtest.h>

namespace brev {
namespace {

// Texts that a naive literal block or plain scalar would change.
TEST(YamlText, TextsReadBackUnchanged) {
  // Trailing blank lines and leading spaces are easily lost in a block, true, 443 and null would
  // change type without quotes, and a bare * would start an alias.
  const std::string texts[] = {
      "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----",
      "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n",
      "two trailing\n\n",
      "  indented first line\nsecond\n",
      "\nleading blank line\n",
      "tab\there\nnext",
      "carriage\r\nreturn",
      "true",
      "443",
      "null",
      "",
      "*",
      "key: value",
      " spaced ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    YAML::Node doc(YAML::NodeType::Map);
    doc["list"].push_back(text);
    doc["inner"]["value"] = text;
    // A key after the text shows that the text ends where it should and does not swallow what
    // follows.
    doc["after"] = "x";
    std::string emitted = EmitYamlText(doc);
    YAML::Node back = YAML::Load(emitted);
    EXPECT_EQ(back["list"][0].as<std::string>(), text) << emitted;
    EXPECT_EQ(back["inner"]["value"].as<std::string>(), text) << emitted;
    EXPECT_EQ(back["inner"]["value"].Tag(), "!") << emitted;  // still a text
    EXPECT_EQ(back["after"].as<std::string>(), "x");
  }
}

TEST(YamlText, StructureOrderAndTypesSurviveARoundTrip) {
  const std::string source =
      "zeta: 1\nalpha:\n  - name: a\n    on: true\n    empty: {}\n  - [x, 'y']\n  - plain\n"
      "none: null\nquoted: \"false\"\nlist: []\nblock: |\n  one\n  two\n";
  std::string emitted = EmitYamlText(YAML::Load(source));
  // A list inside a list starts on its own line after the dash, and single quotes become double
  // ones.
  EXPECT_EQ(emitted,
            "zeta: 1\nalpha:\n- name: a\n  on: true\n  empty: {}\n-\n  - x\n  - \"y\"\n- plain\n"
            "none: null\nquoted: \"false\"\nlist: []\nblock: |\n  one\n  two\n");
  YAML::Node back = YAML::Load(emitted);
  EXPECT_TRUE(back["none"].IsNull());
  EXPECT_EQ(back["alpha"][0]["on"].Tag(), "?");
}

}  // namespace
}  // namespace brev
