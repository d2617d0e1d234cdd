/*
 * Runs InitConfig for named commands and checks the global record it fills, the error it returns
 * or the text it prints. The fixture binds flags on the process-wide Store(), places files in a
 * temporary directory and lets run() make that the working directory for one call; the results are
 * then read from Config(). Bindings stay in the store from one run to the next within a test,
 * which several tests use to add a flag and load again. Tests that need a clean start between
 * cases reset the store themselves, and have to do so before binding flags.
 */
#include <gtest/gtest.h>

#include "config/config_service.h"
#include "config/config_store.h"
#include "config/configuration.h"
#include "fakes/fake_config_utils.h"
#include "fakes/scoped_config.h"
#include "term/config_utils.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::FakeConfigUtils;
using testing::ScopedConfig;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Runs InitConfig in a fresh working directory with a fresh store, the
// given flags bound as if given on the command line.
class InitConfigTest : public ::testing::Test {
 protected:
  // The store is shared by the whole process, so it is reset both before and after a test to keep
  // bindings from leaking into others. The preset password answers any prompt, so a command that
  // needs a secret succeeds unless a test replaces it.
  void SetUp() override {
    Store().Reset();
    utils->password = std::string("typed-secret");
  }
  void TearDown() override { Store().Reset(); }
  // Binds a flag as given, which makes its value beat the environment and the file.
  void flag(const std::string& key, const std::string& value) {
    Store().BindFlag(key, {[] { return true; }, [value] { return value; }});
  }
  // Binds a flag that exists but was not given. Its value is only a fallback, though it still
  // replaces the built-in default of the same setting.
  void flagDefault(const std::string& key, const std::string& value) {
    Store().BindFlag(key, {[] { return false; }, [value] { return value; }});
  }
  // The working directory changes only for the duration of this call. The config file is looked up
  // there, and the default log and support bundle paths are derived from it.
  Result<void> run(const std::string& command) {
    ScopedCwd cwd(dir.path());
    return DefaultConfigService().InitConfig(command);
  }

  ScopedConfig config;
  TempDir dir;
  ScopedService<ConfigUtilsService, FakeConfigUtils> utils{std::make_unique<FakeConfigUtils>()};
  // Cleared so that ranges set on the machine running the tests cannot change the expected
  // results.
  ScopedEnv cluster{"BREVINODE_CLUSTER_CIDR", std::nullopt};
  ScopedEnv service{"BREVINODE_SERVICE_CIDR", std::nullopt};
};

TEST_F(InitConfigTest, RestartWithoutFlagsGetsTheBuiltInDefaults) {
  ASSERT_TRUE(run("restart"));
  const Configuration& c = Config();
  EXPECT_EQ(c.Setting.KubeConfig, "/etc/rancher/k3s/k3s.yaml");
  EXPECT_EQ(c.Setting.TimeoutSeconds, 300);
  EXPECT_EQ(c.InstallInfo.Version, 2);
  // The log file is named after the command and placed under logs in the working directory.
  EXPECT_EQ(c.Log.Name, "restart.log");
  EXPECT_EQ(c.Log.Path, dir.str() + "/logs/restart.log");
  EXPECT_EQ(c.Setting.SupportBundleDirectory, dir.str());
  EXPECT_EQ(c.Setting.BaseDirectory, "/etc/halvexbrev");
  EXPECT_EQ(c.Kubernetes.Version, "");  // no distribution flag bound
  EXPECT_EQ(c.Kubernetes.ClusterCIDR, "10.42.0.0/16");
  EXPECT_EQ(c.Brev.CloudAPIBaseURL, BREVCTL_CLOUD_API_US);
  EXPECT_EQ(c.OsInfo.Distribution, "ubuntu");
  EXPECT_EQ(c.Setting.Image, std::string(BREVCTL_REGISTRY_HOST) +
                                 "/public/halvex-brevinode/brev-diagnostic-tools:latest");
  EXPECT_TRUE(c.Setting.HalvexRegistry);
  EXPECT_NE(c.Setting.HalvexRegistryData.find(BREVCTL_REGISTRY_HOST), std::string::npos);
}

TEST_F(InitConfigTest, InstallFlagDefaultsApplyAndPairingCodeIsRequired) {
  // These fallbacks displace the built-in values seen for restart: an empty path instead of
  // k3s.yaml, 180 instead of 300 and version 1 instead of 2.
  flagDefault("setting.kubeconfig", "");
  flagDefault("setting.timeoutseconds", "180");
  flagDefault("installinfo.version", "1");
  flagDefault("kubernetes.distribution", "k3s");
  auto refused = run("install");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "please input pairing code");

  // The only change between the two runs, so the refusal came from the missing code alone. The
  // fallbacks bound above are still in the store.
  flag("brev.pairingcode", "0b7e39a2-5dc4-4e8f-9a61-3c2d84f7e905");
  ASSERT_TRUE(run("install"));
  EXPECT_EQ(Config().Setting.KubeConfig, "");
  EXPECT_EQ(Config().Setting.TimeoutSeconds, 180);
  EXPECT_EQ(Config().InstallInfo.Version, 1);
  EXPECT_EQ(Config().Kubernetes.Version, "v1.30.5+k3s1");
  EXPECT_EQ(Config().Setting.CommandAction, "installation");
}

TEST_F(InitConfigTest, InstallDirectoryIsSuffixedOnlyForTheListedCommands) {
  struct Case {
    const char* command;
    const char* given;
    const char* wantDir;
  };
  // For preflight and k3s the surrounding quotes and all trailing slashes go before /brevinode is
  // added: "/data///" in double quotes becomes /data/brevinode, and "/" becomes /brevinode rather
  // than //brevinode. For security the text stays exactly as given, quotes included.
  const Case cases[] = {
      {"preflight", "'/data/'", "/data/brevinode"}, {"k3s", "'/data/'", "/data/brevinode"},
      {"k3s", "\"/data///\"", "/data/brevinode"},   {"k3s", "/", "/brevinode"},
      {"security", "'/data/'", "'/data/'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.given);
    // Drops the directory bound by the previous row before the next one is bound.
    Store().Reset();
    flag("installinfo.installdir", c.given);
    ASSERT_TRUE(run(c.command));
    EXPECT_EQ(Config().InstallInfo.InstallDir, c.wantDir);
    if (std::string(c.command) != "security") {
      EXPECT_EQ(Config().InstallInfo.LogDir, std::string(c.wantDir) + "/logs");
    }
  }
}

TEST_F(InitConfigTest, FlagBeatsEnvironmentBeatsFile) {
  dir.Write("config.yaml", "brev:\n  devstack: from-file\n  privateRegistryURL: file.example\n");
  ScopedEnv env("BREV.DEVSTACK", "from-env");
  ASSERT_TRUE(run("preflight"));
  EXPECT_EQ(Config().Brev.Devstack, "from-env");
  EXPECT_EQ(Config().Brev.HalvexRegistryURL, "file.example");  // the template was rendered
  // Bound after the first run: loading again on the same store must pick it up and prefer it to
  // the variable, which is still set.
  flag("brev.devstack", "from-flag");
  ASSERT_TRUE(run("preflight"));
  EXPECT_EQ(Config().Brev.Devstack, "from-flag");
}

TEST_F(InitConfigTest, BundleModeDropsEveryRegistrySetting) {
  // The file exists and is readable, so the empty settings below come from bundle mode and not
  // from a failed read.
  std::string file = dir.Write("registries.yaml", "mirrors: {}\n");
  flag("brev.usebundle", "true");
  flag("setting.halvexregistryfile", file);
  ASSERT_TRUE(run("install-like"));
  EXPECT_FALSE(Config().Setting.HalvexRegistry);
  EXPECT_EQ(Config().Setting.HalvexRegistryData, "");
  EXPECT_EQ(Config().Setting.HalvexRegistryFile, "");
}

TEST_F(InitConfigTest, RegionAndApiUrlChooseTheCloudAddress) {
  flag("brev.region", "eu");
  ASSERT_TRUE(run("preflight"));
  EXPECT_EQ(Config().Brev.CloudAPIBaseURL, BREVCTL_CLOUD_API_EU);
  // The region flag is still eu here, so this shows that an explicit address beats the one chosen
  // by region.
  flag("brev.cloudapibaseurl", "https://api.example");
  ASSERT_TRUE(run("preflight"));
  EXPECT_EQ(Config().Brev.CloudAPIBaseURL, "https://api.example");
}

TEST_F(InitConfigTest, FailuresStopLoading) {
  {
    // Each block removes its cause of failure before the next: the variable is restored at the end
    // of the scope, the file is deleted and the store is reset. Otherwise a later check could pass
    // because of an earlier fault.
    ScopedEnv bad("BREVINODE_SERVICE_CIDR", "10.43.0.0");
    auto failed = run("restart");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "error parsing network range for BREVINODE_SERVICE_CIDR, error: invalid CIDR "
              "address: 10.43.0.0");
  }
  {
    dir.Write("config.yaml", "setting:\n  timeoutseconds: soon\n");
    EXPECT_FALSE(run("restart"));
    std::filesystem::remove(dir.path() / "config.yaml");
  }
  {
    flag("setting.halvexregistryfile", (dir.path() / "missing.yaml").string());
    EXPECT_FALSE(run("restart"));
    Store().Reset();
  }
  // With no bad input left, the failing distribution lookup is the only thing that can stop this
  // run.
  utils->os = Fail("failed to get linux os distribution");
  auto failed = run("restart");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to get linux os distribution");
}

// The decoding and file refusals themselves are the configuration store's
// (its tables hold every case); here one of them shows what loading adds:
// it stops and prints the decoding failure.
TEST_F(InitConfigTest, HostileInputsStopLoadingWithAClearMessage) {
  struct Case {
    const char* name;
    std::string file;  // config.yaml
    mode_t mode;
    std::string registriesFile;  // flag value, relative to the working directory
    std::string error;
    std::string printed;  // on standard output
  };
  const Case cases[] = {
      {"absurd time-out", "setting:\n  timeoutseconds: 10000000000\n", 0644, "",
       "'Setting.TimeoutSeconds' must be between 0 and 604800 seconds, got 10000000000",
       "failed to decode into config, error: 'Setting.TimeoutSeconds' must be between 0 and "
       "604800 seconds, got 10000000000\n"},
      {"registries file that is a directory", "", 0644, "registries",
       "read {dir}/registries: Is a "
       "directory",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the test and not for each row, so the flag and the file of the previous
    // row are cleared here.
    Store().Reset();
    std::filesystem::remove(dir.path() / "config.yaml");
    if (!c.file.empty()) {
      dir.Write("config.yaml", c.file);
      std::filesystem::permissions(dir.path() / "config.yaml",
                                   static_cast<std::filesystem::perms>(c.mode));
    }
    if (!c.registriesFile.empty()) {
      // Creates a directory at the place where the flag promises a file, so that reading it fails.
      std::filesystem::create_directories(dir.path() / c.registriesFile);
      flag("setting.halvexregistryfile", (dir.path() / c.registriesFile).string());
    }
    // The temporary directory's path is known only at run time, so the table writes {dir} in its
    // place.
    auto replaceDir = [&](std::string text) {
      for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
        text.replace(at, 5, dir.str());
      return text;
    };
    ::testing::internal::CaptureStdout();
    auto failed = run("restart");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), replaceDir(c.error));
    EXPECT_EQ(printed, c.printed);
  }
}

TEST_F(InitConfigTest, MissingSecretsAreAskedForOnlyWhereNeeded) {
  // The pairing code lets install proceed, while the DEK file calls for a passphrase and the
  // partition label for a PIN. That makes exactly two prompts.
  flag("brev.pairingcode", "code");
  flag("brev.dek", "/some/dek");
  flag("hsm.partitionlabel", "part1");
  // Taken before the run, so the difference counts only what loading leaves allocated.
  const std::size_t guarded = LiveGuardedAllocations();
  ASSERT_TRUE(run("install"));
  EXPECT_EQ(Config().HSM.Pin, "typed-secret");
  EXPECT_EQ(Config().Brev.Passphrase, "typed-secret");
  EXPECT_EQ(utils->passwordReads, 2);
  // The code and the two answers, each in its field; what the prompts
  // handed over has been released (and so zeroed).
  EXPECT_EQ(LiveGuardedAllocations(), guarded + 3);
  // The same flags are bound, but restart does not ask, so the count of prompts stays at two.
  ASSERT_TRUE(run("restart"));
  EXPECT_EQ(utils->passwordReads, 2);
}

// With standard input at its end, the prompt's own "EOF" would be all the
// operator sees: say what is missing and how to give it.
TEST_F(InitConfigTest, PassphraseThatCannotBeAskedForIsNamed) {
  flag("brev.pairingcode", "code");
  flag("brev.dek", "/some/dek");
  // No partition label is bound in this test, so the passphrase is the only secret asked for. The
  // prompt's own error ends up in brackets at the end of the message.
  utils->password = Fail("EOF");
  auto failed = run("install");
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      "a passphrase is needed to decrypt the DEK file /some/dek: give it with --passphrase or "
      "type it when asked (EOF)");
}

}  // namespace
}  // namespace brev
