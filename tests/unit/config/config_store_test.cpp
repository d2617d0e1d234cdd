/*
 * Feeds a configuration store from its sources (a config file in a temporary directory,
 * environment variables, flag callbacks and store defaults) and checks what comes out. A test
 * attaches the sources to a ConfigStore, then either decodes the merged result into a
 * Configuration with Unmarshal or asks for one key with GetString. Every test makes its own
 * stores, and changes to the environment go through ScopedEnv. The precedence table serves both a
 * plain key and a secret one, and decodeFile bundles the read and decode steps for the later
 * tables, which compare whole error messages.
 */
#include "config/config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace brev {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Flag over environment over file over the flag's default, for any key.
struct PrecedenceCase {
  const char* name;
  bool flagGiven;
  std::optional<std::string> env;
  std::string want;
};
// The rows take away the strongest source one at a time, while the file holds "from file" in each
// of them. In the last two rows the flag is still bound but counts as not given, so its value must
// not hide the weaker sources.
const PrecedenceCase kPrecedence[] = {
    {"flag given wins over everything", true, "from env", "from flag"},
    {"environment wins over file", false, "from env", "from env"},
    {"file wins over flag default", false, std::nullopt, "from file"},
};

// Builds the two callbacks of a bound flag: whether it was given, and its text. Both capture by
// value, so they stay valid after this function's arguments are gone.
ConfigStore::Flag flag(bool changed, std::string value) {
  return {[changed] { return changed; }, [value] { return value; }};
}

TEST(ConfigStoreTest, PrecedenceFlagOverEnvironmentOverFileOverDefaults) {
  TempDir dir;
  dir.Write("config.yaml", "setting:\n  kubeconfig: from file\nbrev:\n  devstack: file-stack\n");
  for (const PrecedenceCase& c : kPrecedence) {
    SCOPED_TRACE(c.name);
    // The variable's name is the key in upper case with its dot kept.
    ScopedEnv env("SETTING.KUBECONFIG", c.env);
    ConfigStore store;
    store.AutomaticEnv();
    // In the rows without the flag its default is an empty text, so a default that wrongly counted
    // as given would show up as "" instead of the wanted value.
    store.BindFlag("setting.kubeconfig", flag(c.flagGiven, c.flagGiven ? "from flag" : ""));
    ASSERT_TRUE(store.ReadInConfig(dir.str()));
    Configuration config;
    ASSERT_TRUE(store.Unmarshal(config));
    EXPECT_EQ(config.Setting.KubeConfig, c.want);
  }
}

// Secrets keep the precedence of every other setting, whichever source
// holds them, but are only ever decoded into their guarded fields: the
// store never hands one out as plain text, and decoding again (a second
// InitConfig) still finds the file's value.
TEST(ConfigStoreTest, SecretsFollowThePrecedenceIntoTheirGuardedFieldsOnly) {
  TempDir dir;
  dir.Write("config.yaml", "brev:\n  passphrase: from file\nhsm:\n  pin: '1234'\n");
  for (const PrecedenceCase& c : kPrecedence) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("BREV.PASSPHRASE", c.env);
    // Declared before the store so that it is destroyed after it: the flag's third callback
    // captures this text by reference and returns its view.
    GuardedText given(c.flagGiven ? "from flag" : "");
    ConfigStore store;
    store.AutomaticEnv();
    // The plain-text callback returns nothing useful on purpose. "from flag" can reach the decoded
    // field only through the third callback, the guarded one.
    store.BindFlag("brev.passphrase", {[&] { return c.flagGiven; }, [] { return std::string(); },
                                       [&given] { return given.view(); }});
    ASSERT_TRUE(store.ReadInConfig(dir.str()));
    // Both keys are in the file that was just read, so nullopt here means the lookup withholds
    // them, not that they are absent.
    EXPECT_EQ(store.GetString("brev.passphrase"), std::nullopt);
    EXPECT_EQ(store.GetString("hsm.pin"), std::nullopt);
    for (int run = 0; run < 2; ++run) {
      // A new record for each pass, so the second one cannot succeed on a value left over from the
      // first.
      Configuration config;
      ASSERT_TRUE(store.Unmarshal(config));
      EXPECT_EQ(config.Brev.Passphrase, c.want);
      EXPECT_EQ(config.HSM.Pin, "1234");
    }
  }

  ConfigStore store;
  // A map where the PIN's text belongs is refused. The message names the field and the kind of
  // value found, not what the map contains.
  ASSERT_TRUE(store.ReadConfigText("hsm:\n  pin: {a: b}\n"));
  Configuration config;
  auto refused = store.Unmarshal(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "'HSM.Pin' expected a text value, got a map");
}

TEST(ConfigStoreTest, StoreDefaultBeatsFlagDefaultAndUnknownKeysKeepRecordValues) {
  ConfigStore store;
  // The flag is bound in lower case and the default is set in mixed case, yet both mean the same
  // key. Since the flag was not given, its own default ranks below the store's and
  // "/store/default" is decoded.
  store.BindFlag("setting.supportbundledirectory", flag(false, "/flag/default"));
  store.SetDefault("setting.supportBundleDirectory", "/store/default");
  Configuration config;
  // No source mentions the time-out, so decoding must leave this value in place. Built-in defaults
  // depend on that: they are put into the record before Unmarshal runs.
  config.Setting.TimeoutSeconds = 300;
  ASSERT_TRUE(store.Unmarshal(config));
  EXPECT_EQ(config.Setting.SupportBundleDirectory, "/store/default");
  EXPECT_EQ(config.Setting.TimeoutSeconds, 300);
}

TEST(ConfigStoreTest, EnvironmentOnlyFeedsKeysTheStoreKnows) {
  // No file, flag or default names this key, so Unmarshal passes over the variable and the record
  // keeps 300.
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
  // "timeout" is not the field's name, so the first row is ignored and the preset 300 stays. The
  // other rows match the name without regard to case, and the last shows that the quoted text "61"
  // is converted to a number.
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
  // The error uses the field's own spelling, not the lower-case key from the file. The rest of the
  // message is left open here.
  EXPECT_NE(decoded.error().message().find("Setting.TimeoutSeconds"), std::string::npos);
}

TEST(ConfigStoreTest, FindsConfigWithAnyKnownExtensionOrNone) {
  for (const char* name : {"config.yml", "config.json", "config"}) {
    SCOPED_TRACE(name);
    // A new directory for each name, otherwise a file from an earlier round could be the one
    // found.
    TempDir dir;
    // The content is JSON under all three names, including .yml and no extension. That works
    // because YAML's flow style accepts this text.
    dir.Write(name, "{\"brev\": {\"devstack\": \"dev7\"}}");
    ConfigStore store;
    ASSERT_TRUE(store.ReadInConfig(dir.str()));
    EXPECT_EQ(store.GetString("brev.devstack"), "dev7");
  }
}

TEST(ConfigStoreTest, InvalidYamlIsReportedAndMissingFileIsNot) {
  TempDir dir;
  ConfigStore store;
  // The directory is still empty at this point: finding no file counts as success. The same store
  // then reads the directory again and fails on the sequence that is never closed.
  EXPECT_TRUE(store.ReadInConfig(dir.str()));
  dir.Write("config.yaml", "setting: [unclosed\n");
  EXPECT_FALSE(store.ReadInConfig(dir.str()));
}

TEST(ConfigStoreTest, ProxyValuesDecodeFromAMapping) {
  TempDir dir;
  // The setting is written in mixed case, and the entry below it becomes a key of the decoded map
  // under the name http_proxy.
  dir.Write("config.yaml", "brev:\n  proxyValues:\n    http_proxy: http://proxy:3128\n");
  ConfigStore store;
  ASSERT_TRUE(store.ReadInConfig(dir.str()));
  Configuration config;
  ASSERT_TRUE(store.Unmarshal(config));
  EXPECT_EQ(config.Brev.ProxyValues.at("http_proxy"), "http://proxy:3128");
}

}  // namespace
}  // namespace brev

namespace brev {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Decodes `file` (config.yaml) over a record holding the built-in defaults.
Result<Configuration> decodeFile(const std::string& file) {
  TempDir dir;
  dir.Write("config.yaml", file);
  ConfigStore store;
  store.AutomaticEnv();
  // A failed read or decode leaves the function here with the store's own message, which the
  // tables below compare word for word.
  BREV_CHECK(store.ReadInConfig(dir.str()));
  Configuration config;
  // Set before decoding, so a setting that the file leaves out or leaves empty keeps these values.
  config.Setting.KubeConfig = "/etc/rancher/k3s/k3s.yaml";
  config.Setting.TimeoutSeconds = 300;
  BREV_CHECK(store.Unmarshal(config));
  return config;
}

TEST(ConfigStoreTest, NumbersThatDoNotFitTheirFieldAreRefusedNamingIt) {
  struct Case {
    std::string file;
    std::string error;  // empty: accepted
    // Compared only in rows that are accepted; the refused rows carry 0 as a filler.
    int64_t timeout;
  };
  // There are two stages of refusal. A number that does not fit the field's type fails while
  // parsing and is quoted as written: 1e22 is beyond a 64-bit integer, whose largest value is
  // about 9.2e18. One that parses is then held against the limits: 10000000000 fits the type but
  // exceeds 604800, which is seven days of 86400 seconds. The upper limit itself is accepted, and
  // 60.0 passes as the whole number 60.
  const Case cases[] = {
      {"setting:\n  timeoutseconds: 9999999999999999999999\n",
       "cannot parse 'Setting.TimeoutSeconds' as int: value out of range: "
       "\"9999999999999999999999\"",
       0},
      {"setting:\n  timeoutseconds: 1e22\n",
       "cannot parse 'Setting.TimeoutSeconds' as int: value out of range: \"1e22\"", 0},
      {"setting:\n  timeoutseconds: nan\n",
       "cannot parse 'Setting.TimeoutSeconds' as int: value out of range: \"nan\"", 0},
      {"setting:\n  timeoutseconds: -5\n",
       "'Setting.TimeoutSeconds' must be between 0 and 604800 seconds, got -5", 0},
      {"setting:\n  timeoutseconds: 10000000000\n",
       "'Setting.TimeoutSeconds' must be between 0 and 604800 seconds, got 10000000000", 0},
      {"setting:\n  networkInstallWaitSeconds: -1\n",
       "'Setting.NetworkInstallWaitSeconds' must be between 0 and 604800 seconds, got -1", 0},
      {"log:\n  count: 1e22\n", "cannot parse 'Log.Count' as int: value out of range: \"1e22\"", 0},
      {"osinfo:\n  version: nan\n",
       "cannot parse 'OsInfo.Version' as float: value out of range: \"nan\"", 0},
      {"setting:\n  timeoutseconds: 604800\n", "", 604800},
      {"setting:\n  timeoutseconds: 60.0\n", "", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto decoded = decodeFile(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->Setting.TimeoutSeconds, c.timeout);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

TEST(ConfigStoreTest, EmptyValuesLeaveTheSettingToTheNextSource) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> env;  // SETTING.KUBECONFIG
    std::string want;
  };
  // A key with no value and an explicit null both mean "not set", and so does an empty environment
  // variable. A quoted empty text is different: it is a real value and replaces the default with
  // "".
  const Case cases[] = {
      {"key without a value keeps the default", "setting:\n  kubeconfig:\n", std::nullopt,
       "/etc/rancher/k3s/k3s.yaml"},
      {"null keeps the default", "setting:\n  kubeconfig: ~\n", std::nullopt,
       "/etc/rancher/k3s/k3s.yaml"},
      {"empty variable leaves the file's value", "setting:\n  kubeconfig: /from/file\n", "",
       "/from/file"},
      {"an explicitly quoted empty text is a value", "setting:\n  kubeconfig: \"\"\n", std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SETTING.KUBECONFIG", c.env);
    auto decoded = decodeFile(c.file);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->Setting.KubeConfig, c.want);
  }

  // The same rule for a single lookup: the empty variable does not hide the store's default.
  ScopedEnv loggerType("LOGGER_TYPE", "");
  ConfigStore store;
  store.AutomaticEnv();
  store.SetDefault("LOGGER_TYPE", "hook");
  EXPECT_EQ(store.GetString("LOGGER_TYPE"), "hook");
}

TEST(ConfigStoreTest, RegionFromFileOrEnvironmentIsCheckedLikeTheFlag) {
  struct Case {
    std::string file;
    std::optional<std::string> env;  // BREV.REGION
    std::string want;                // region, or the error
    bool refused;
  };
  const std::string refusal = R"(invalid region specified, valid values are "us" or "eu" only)";
  // The comparison is exact, so upper case and a trailing blank are both refused. It applies to
  // the value that wins: a bad "Eu" in the environment is refused although the file says us, while
  // the file's bad EU does no harm once the environment supplies us.
  const Case cases[] = {
      {"brev:\n  region: EU\n", std::nullopt, refusal, true},
      {"brev:\n  region: \"eu \"\n", std::nullopt, refusal, true},
      {"brev:\n  region: us\n", "Eu", refusal, true},
      {"brev:\n  region: eu\n", std::nullopt, "eu", false},
      {"brev:\n  region: EU\n", "us", "us", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.env.value_or("<unset>"));
    ScopedEnv env("BREV.REGION", c.env);
    auto decoded = decodeFile(c.file);
    if (c.refused) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.want);
    } else {
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->Brev.Region.String(), c.want);
    }
  }
}

// config.yaml steers where root writes, so one that another user owns or
// may write is refused before anything of it is used. This table owns the
// cases; configuration loading and the binary keep one row each for what
// they add (the printed line, the exit status).
TEST(ConfigStoreTest, FileOthersCouldControlIsRefusedNamingIt) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::optional<std::string> sudoUid;
    std::string error;  // empty: read; else the text after the path
  };
  // Owner and mode are judged separately. In the world-writable row the owner 4242 matches
  // SUDO_UID and would be accepted, but 0646 has the write bit for others (0002) set, so the file
  // is refused. In the last row the mode 0644 is fine, but owner 4243 is neither root nor the sudo
  // user 4242.
  const Case cases[] = {
      {"root's private file", 0, 0644, std::nullopt, ""},
      {"the sudo user's own file", 4242, 0600, "4242", ""},
      {"group-writable", 0, 0664, std::nullopt,
       ": other users can write to it (mode 0664); remove their write access with chmod go-w "},
      {"world-writable", 4242, 0646, "4242",
       ": other users can write to it (mode 0646); remove their write access with chmod go-w "},
      {"root's file anyone may write", 0, 0666, std::nullopt,
       ": other users can write to it (mode 0666); remove their write access with chmod go-w "},
      {"another user's file", 4242, 0644, std::nullopt,
       ": it belongs to user 4242, neither root nor the user running brevctl; remove it or "
       "change its owner"},
      {"a third user's file under sudo", 4243, 0644, "4242",
       ": it belongs to user 4243, neither root nor the user running brevctl; remove it or "
       "change its owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Write("config.yaml", "brev:\n  devstack: planted\n");
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ScopedEnv sudo("SUDO_UID", c.sudoUid);
    ConfigStore store;
    auto read = store.ReadInConfig(dir.str());
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(store.GetString("brev.devstack"), "planted");
    } else {
      ASSERT_FALSE(read);
      std::string want = "refusing to read " + path + c.error;
      // The texts that end in a blank close with a chmod command, which needs the path a second
      // time as its argument.
      if (want.back() == ' ') want += path;
      EXPECT_EQ(read.error().message(), want);
      EXPECT_TRUE(read.error().Is(kUnsafeConfigFile));
      // Nothing from a refused file may reach the store, not even a single key.
      EXPECT_EQ(store.GetString("brev.devstack"), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace brev
