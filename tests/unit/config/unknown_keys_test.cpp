/*
 * Checks how misspelled or unknown configuration keys are reported. A store reads YAML, lists the
 * file keys it does not recognise together with the nearest known key, and must still decode the
 * recognised ones as before. One test uses its own ConfigStore, another goes through the shared
 * Store() and so resets it around its work. The matching helpers NearestWord and EditDistance are
 * then tried directly on small inputs.
 */
#include <gtest/gtest.h>

#include "common/strings.h"
#include "config/config_store.h"
#include "test_support.h"

namespace brev {
namespace {

TEST(UnknownConfigKeys, EachTypoIsNamedWithTheNearestKeyAndValuesStayAsBefore) {
  testing::TempDir dir;
  dir.Write("config.yaml",
            "setting:\n"
            "  timeoutsecond: 60\n"
            "  timeout: 45\n"
            "  kubeconfig: /from/file\n"
            "kuberntes:\n"
            "  version: v1.29.0+k3s1\n"
            "brev:\n"
            "  pairingCode: ABC-123\n"
            "  zzzzzzzz: hidden-value\n"
            "BREVINODE_CLUSTER_CIDR: 10.50.0.0/16\n");
  ConfigStore store;
  ASSERT_TRUE(store.ReadInConfig(dir.str()));
  struct Want {
    std::string key;
    std::string nearest;
  };
  // Rows stand in the order the store must report them, sorted by full key and not by position in
  // the file, because the loop below compares by index. BREVINODE_CLUSTER_CIDR has no row: that
  // spelling must count as known.
  const Want want[] = {
      {"brev.zzzzzzzz", ""},
      {"kuberntes.version", "kubernetes.version"},
      {"setting.timeout", "setting.timeoutseconds"},
      {"setting.timeoutsecond", "setting.timeoutseconds"},
  };
  auto unknown = store.UnknownFileKeys();
  // Stops the test on a different count, since the loop would otherwise index past the end of
  // want.
  ASSERT_EQ(unknown.size(), std::size(want));
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(unknown[i].key, want[i].key);
    EXPECT_EQ(unknown[i].nearest, want[i].nearest);
  }
  // Reporting changes nothing: the known keys decode, the typos are ignored
  // exactly as before.
  Configuration config;
  // 300 differs from the 60 and 45 in the file, so a misspelled key that leaked into this field
  // would show.
  config.Setting.TimeoutSeconds = 300;
  ASSERT_TRUE(store.Unmarshal(config));
  EXPECT_EQ(config.Setting.TimeoutSeconds, 300);
  EXPECT_EQ(config.Setting.KubeConfig, "/from/file");
  EXPECT_EQ(config.Brev.PairingCode, "ABC-123");
  EXPECT_EQ(config.Kubernetes.Version, "");
}

TEST(UnknownConfigKeys, WarningsNameKeysButNeverValues) {
  Store().Reset();
  ASSERT_TRUE(Store().ReadConfigText("setting:\n  timeoutsecond: s3cr3t-looking-value\n"));
  auto warnings = UnknownConfigKeyWarnings();
  // The reset comes before the assertions because a failing ASSERT returns at once and would leave
  // this text in the shared store.
  Store().Reset();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "unknown key \"setting.timeoutsecond\" in config.yaml is ignored; did you mean "
            "setting.timeoutseconds?");
}

TEST(NearestWord, SuggestsOnlyWhatATypoCouldHaveMeant) {
  const std::vector<std::string> keys = {"setting.silent", "setting.timeoutseconds",
                                         "kubernetes.version", "brev.dek"};
  struct Case {
    const char* word;
    const char* want;
  };
  const Case cases[] = {
      {"setting.silnet", "setting.silent"},          // swapped letters
      {"kubernetes.versoin", "kubernetes.version"},  // swapped letters
      {"setting.timeoutseconds2", "setting.timeoutseconds"},
      {"brev.dk", "brev.dek"},  // short key, one edit
      {"setting.time", ""},     // too short a prefix
      {"log.level", ""},        // nothing alike
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(NearestWord(c.word, keys), c.want);
  }
  // Three edits: k becomes s, e becomes i, and a g is appended.
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(EditDistance("", "abc"), 3u);
}

}  // namespace
}  // namespace brev
