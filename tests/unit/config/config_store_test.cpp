#include "config/config_store.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

ConfigStore::Flag flag(bool changed, std::string value) {
  return {[changed] { return changed; }, [value] { return value; }};
}

TEST(ConfigStoreTest, PrecedenceFlagOverEnvironmentOverFileOverDefaults) {
  TempDir dir;
  dir.Write("config.yaml", "setting:\n  kubeconfig: /from/file\nbrev:\n  devstack: file-stack\n");
  struct Case {
    const char* name;
    bool flagGiven;
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"flag given wins over everything", true, "/from/env", "/from/flag"},
      {"environment wins over file", false, "/from/env", "/from/env"},
      {"file wins over flag default", false, std::nullopt, "/from/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SETTING.KUBECONFIG", c.env);
    ConfigStore store;
    store.AutomaticEnv();
    store.BindFlag("setting.kubeconfig", flag(c.flagGiven, c.flagGiven ? "/from/flag" : ""));
    ASSERT_TRUE(store.ReadInConfig(dir.str()));
    Configuration config;
    ASSERT_TRUE(store.Unmarshal(config));
    EXPECT_EQ(config.Setting.KubeConfig, c.want);
  }
}

TEST(ConfigStoreTest, StoreDefaultBeatsFlagDefaultAndUnknownKeysKeepRecordValues) {
  ConfigStore store;
  store.BindFlag("setting.supportbundledirectory", flag(false, "/flag/default"));
  store.SetDefault("setting.supportBundleDirectory", "/store/default");
  Configuration config;
  config.Setting.TimeoutSeconds = 300;
  ASSERT_TRUE(store.Unmarshal(config));
  EXPECT_EQ(config.Setting.SupportBundleDirectory, "/store/default");
  EXPECT_EQ(config.Setting.TimeoutSeconds, 300);
}

TEST(ConfigStoreTest, EnvironmentOnlyFeedsKeysTheStoreKnows) {
  ScopedEnv env("SETTING.TIMEOUTSECONDS", "42");
  ConfigStore store;
  store.AutomaticEnv();
  Configuration config;
  config.Setting.TimeoutSeconds = 300;
  ASSERT_TRUE(store.Unmarshal(config));
  EXPECT_EQ(config.Setting.TimeoutSeconds, 300);
  // A plain lookup still consults the environment.
  EXPECT_EQ(store.GetString("setting.timeoutseconds"), "42");
}

TEST(ConfigStoreTest, DecodesByFieldNameNotYamlTag) {
  TempDir dir;
  struct Case {
    const char* file;
    int64_t want;
  };
  const Case cases[] = {
      {"setting:\n  timeout: 60\n", 300},
      {"setting:\n  timeoutseconds: 60\n", 60},
      {"Setting:\n  TimeoutSeconds: \"61\"\n", 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dir.Write("config.yaml", c.file);
    ConfigStore store;
    ASSERT_TRUE(store.ReadInConfig(dir.str()));
    Configuration config;
    config.Setting.TimeoutSeconds = 300;
    ASSERT_TRUE(store.Unmarshal(config));
    EXPECT_EQ(config.Setting.TimeoutSeconds, c.want);
  }
}

TEST(ConfigStoreTest, WrongTypeIsADecodeErrorNamingTheField) {
  TempDir dir;
  dir.Write("config.yaml", "setting:\n  timeoutseconds: soon\n");
  ConfigStore store;
  ASSERT_TRUE(store.ReadInConfig(dir.str()));
  Configuration config;
  auto decoded = store.Unmarshal(config);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().message().find("Setting.TimeoutSeconds"), std::string::npos);
}

TEST(ConfigStoreTest, FindsConfigWithAnyKnownExtensionOrNone) {
  for (const char* name : {"config.yml", "config.json", "config"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    dir.Write(name, "{\"brev\": {\"devstack\": \"dev7\"}}");
    ConfigStore store;
    ASSERT_TRUE(store.ReadInConfig(dir.str()));
    EXPECT_EQ(store.GetString("brev.devstack"), "dev7");
  }
}

TEST(ConfigStoreTest, InvalidYamlIsReportedAndMissingFileIsNot) {
  TempDir dir;
  ConfigStore store;
  EXPECT_TRUE(store.ReadInConfig(dir.str()));
  dir.Write("config.yaml", "setting: [unclosed\n");
  EXPECT_FALSE(store.ReadInConfig(dir.str()));
}

TEST(ConfigStoreTest, ProxyValuesDecodeFromAMapping) {
  TempDir dir;
  dir.Write("config.yaml", "brev:\n  proxyValues:\n    http_proxy: http://proxy:3128\n");
  ConfigStore store;
  ASSERT_TRUE(store.ReadInConfig(dir.str()));
  Configuration config;
  ASSERT_TRUE(store.Unmarshal(config));
  EXPECT_EQ(config.Brev.ProxyValues.at("http_proxy"), "http://proxy:3128");
}

}  // namespace
}  // namespace brev
