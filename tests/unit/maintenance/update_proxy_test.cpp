/*
 * Drives the two maintenance commands that change stored configuration: UpdateProxyConfig, which
 * patches proxy values into cluster config maps, and UpdateSecurity, which rewrites a registries
 * file and then calls a restart callback. MaintenanceWorld supplies the fake cluster, transport,
 * prompts and log that these functions reach without receiving them as arguments, so a world is
 * built before either is called. Inputs go in through the process-wide Config(); results are read
 * back from the fakes or from the file. NormaliseRegistryAddress is tested by itself and then
 * through UpdateSecurity, where a refused address must stop the run before the file is touched.
 */
#include "maintenance/update_proxy.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "config/config_service.h"
#include "maintenance/maintenance_fakes.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::maint::MaintenanceWorld;
using testing::maint::NamespaceList;

// Seeds two namespaces with a config map of the same name, so a test can tell an update of both
// from an update of the first one found.
class UpdateProxyTest : public ::testing::Test {
 protected:
  UpdateProxyTest() {
    // The extra key "other" is no proxy setting; it shows whether the update merges into the data
    // or replaces it.
    world.cluster->AddConfigMap("tarnwick", "brev-proxy-config",
                                {{"http_proxy", "http://old:3128"}, {"other", "kept"}});
    // This map starts with null data, so the update has to cope with a map that holds no keys yet.
    world.cluster->AddConfigMap("plugins", "brev-proxy-config", nullptr);
    // A map under a different name, which the proxy update must leave alone.
    world.cluster->AddConfigMap("tarnwick", "tarnwick", {{"application.yaml", ""}});
    world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
    Config().Brev.ProxyValues = {{"http_proxy", ""},
                                 {"https_proxy", "http://proxy:3128"},
                                 {"no_proxy", "10.42.0.0/16,10.43.0.0/16,.cluster.local"}};
  }
  // Declared before target, so the fakes exist when SettingsTarget() runs and are destroyed after
  // target.
  MaintenanceWorld world;
  proxy::ApplianceTarget target = proxy::SettingsTarget();
};

TEST_F(UpdateProxyTest, CopiesTheHostValuesIntoEveryProxyConfigMap) {
  // The restart question is answered with no, so the update is still written but the user gets a
  // warning to restart by hand.
  world.prompts->answers = {false};
  ASSERT_TRUE(UpdateProxyConfig(target));
  for (const char* key : {"tarnwick/brev-proxy-config", "plugins/brev-proxy-config"}) {
    SCOPED_TRACE(key);
    const Json& data = world.cluster->configMaps[key]["data"];
    EXPECT_EQ(data["http_proxy"], "");
    EXPECT_EQ(data["https_proxy"], "http://proxy:3128");
    EXPECT_EQ(data["no_proxy"], "10.42.0.0/16,10.43.0.0/16,.cluster.local");
  }
  EXPECT_EQ(world.cluster->configMaps["tarnwick/brev-proxy-config"]["data"]["other"], "kept");
  EXPECT_EQ(world.cluster->Count("UpdateConfigMap tarnwick/tarnwick"), 0);
  EXPECT_TRUE(world.log->Has(LogLevel::Info, "Successfully updated Brevinode proxy configuration"));
  EXPECT_TRUE(world.log->Has(
      LogLevel::Warning, "Please run 'brevctl restart' for proxy configuration to take an effect"));
  EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), 0);
}

TEST_F(UpdateProxyTest, RestartOnlyWhenTheApplianceIsActive) {
  struct Case {
    const char* phase;
    int restarts;
    const char* message;
  };
  const Case cases[] = {
      {"Active", 1, "Successfully restarted Brevinode Services"},
      {"Terminating", 0, "No Brevinode Services was found to restart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // Drops the calls recorded by the previous case; otherwise the Terminating case, which expects
    // 0 restarts, would still count the 1 from the Active case.
    world.cluster->ClearCalls();
    world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList(c.phase));
    // Both cases answer yes, which leaves the namespace phase as the one thing that decides about
    // the restart.
    world.prompts->answers = {true};
    ASSERT_TRUE(UpdateProxyConfig(target));
    EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), c.restarts);
    EXPECT_TRUE(world.log->Has(LogLevel::Info, c.message));
  }
}

TEST_F(UpdateProxyTest, FailuresBeforeAnyQuestion) {
  struct Case {
    const char* name;
    // Name of the fake cluster call that returns "boom"; empty means no call is made to fail.
    std::string failing;
    bool noConfigMaps;
    std::string message;
  };
  // A listing error is replaced by a general message, while an update error reaches the caller
  // unchanged as "boom".
  const Case cases[] = {
      {"listing fails", "GetAllBrevinodeProxyConfigMap", false,
       "failed to obtain proxy configuration from Brevinode"},
      {"none found", "", true, "unable to find existing proxy configuration in Brevinode"},
      {"update fails", "UpdateConfigMap", false, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes over from the fixture's world, whose two proxy maps would otherwise be found in the
    // "none found" case.
    MaintenanceWorld fresh;
    if (!c.noConfigMaps) fresh.cluster->AddConfigMap("tarnwick", "brev-proxy-config", nullptr);
    if (!c.failing.empty()) fresh.cluster->failures = {{c.failing, Error("boom")}};
    auto result = UpdateProxyConfig(target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(fresh.prompts->asked, 0);
    if (c.failing == "GetAllBrevinodeProxyConfigMap") {
      // The cause is kept for whoever reads the log.
      EXPECT_TRUE(fresh.log->Has(LogLevel::Debug, "failed to list the proxy config maps: boom"));
    }
  }
}

TEST(UpdateSecurity, WritesTheRegistriesFileOwnerOnlyThenRestartsK3s) {
  MaintenanceWorld world;
  TempDir dir;
  // The old content is long, so if the new text is shorter and the file were not truncated,
  // leftover '#' characters would break the equality check below.
  std::string target = dir.Write("registries.yaml", std::string(4000, '#'));
  // Starts as readable by others, so finding 0600 afterwards proves the mode was changed on an
  // existing file.
  chmod(target.c_str(), 0644);
  Config().Brev.HalvexRegistryURL = "registry.halvex.example";
  // With both addresses set, the private one is rendered.
  Config().Brev.PrivateRegistryURL = "mirror.corp.example:5000";
  int restarts = 0;
  ASSERT_TRUE(UpdateSecurity(target, [&]() -> Result<void> {
    ++restarts;
    return {};
  }));
  std::string written = ReadFile(target);
  EXPECT_EQ(written, RenderRegistriesTemplate("mirror.corp.example:5000"));
  EXPECT_NE(written.find("endpoint:\n      - \"https://mirror.corp.example:5000\""),
            std::string::npos);
  EXPECT_EQ(written.find("{{"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(world.log->Has(LogLevel::Info, "Security update completed successfully"));
}

TEST(UpdateSecurity, UnwritablePathStopsBeforeTheRestart) {
  MaintenanceWorld world;
  TempDir dir;
  Config().Brev.HalvexRegistryURL = "registry.halvex.example";
  int restarts = 0;
  auto restart = [&]() -> Result<void> {
    ++restarts;
    return {};
  };
  // The folder "no" does not exist, so the write fails and the restart callback must not run.
  auto result = UpdateSecurity((dir.path() / "no" / "registries.yaml").string(), restart);
  ASSERT_FALSE(result);
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(world.log->Has(LogLevel::Error, "Failed to write file: " + result.error().message()));

  std::string target = dir.Write("registries.yaml", "mirrors: {}\n");
  Config().Log.Path = "/var/log/brevinode/security.log";
  // Here the write succeeds and the restart fails, so the error has to name the log and the saved
  // copy from which the old file can be restored.
  auto failedRestart =
      UpdateSecurity(target, []() -> Result<void> { return Fail("error restarting"); });
  ASSERT_FALSE(failedRestart);
  EXPECT_EQ(failedRestart.error().message(),
            "error restarting Brevinode cluster with the new " + target +
                ", see /var/log/brevinode/security.log for details; the previous registries file "
                "is kept as " +
                target + ".previous");
  EXPECT_FALSE(world.log->Has(LogLevel::Info, "Security update completed successfully"));
}

TEST(UpdateSecurity, KeepsThePreviousFileBesideTheNewOne) {
  MaintenanceWorld world;
  TempDir dir;
  std::string target = dir.Write("registries.yaml", "mirrors: {} # hand-made\n");
  Config().Brev.HalvexRegistryURL = "registry.halvex.example";
  ASSERT_TRUE(UpdateSecurity(target, []() -> Result<void> { return {}; }));
  EXPECT_EQ(ReadFile(target + ".previous"), "mirrors: {} # hand-made\n");
  // This test sets just the Halvex address, and that is the one rendered when no private registry
  // is given.
  EXPECT_EQ(ReadFile(target), RenderRegistriesTemplate("registry.halvex.example"));
}

TEST(UpdateSecurity, RegistryAddressesAreNormalisedOrRefused) {
  struct Case {
    std::string given;
    std::string normalised;  // empty: refused
    std::string why;
  };
  // In the third row the outer spaces, the scheme and both trailing slashes go, while the inner
  // path stays. The address is written inside a quoted YAML string, so a quote or line break in it
  // could end that string and add keys.
  const Case cases[] = {
      {"mirror.corp.example:5000", "mirror.corp.example:5000", ""},
      {"https://mirror.corp.example:5000/", "mirror.corp.example:5000", ""},
      {"  https://mirror.corp.example/v2/halvex//  ", "mirror.corp.example/v2/halvex", ""},
      {"[fd00::1]:5000", "[fd00::1]:5000", ""},
      {"10.0.0.7", "10.0.0.7", ""},
      {"http://mirror.corp.example", "", "k3s reaches registries over https only"},
      {"\"mirror.corp.example\"", "", "the host name holds characters a host name cannot"},
      {"mirror.example\"\n  \"*\":\n    endpoint: [\"https://evil.example", "",
       "the host name holds characters a host name cannot"},
      {"mirror.example/a b", "", "the path holds characters other than letters, digits and ._~/-"},
      {"mirror.example:99999", "", "the port is not a number from 1 to 65535"},
      {"mirror.example:", "", "the port is empty"},
      {"https://", "", "it names no host"},
      {"", "", "it names no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto result = NormaliseRegistryAddress(c.given);
    if (c.normalised.empty()) {
      // The dereference is evaluated only when the assertion fails, which is when a value is
      // present.
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error().message(),
                "invalid registry address " + Quote(c.given) + ": " + c.why +
                    "; give host[:port][/path], for example mirror.example.com:5000");
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.normalised);
    }
  }

  // A refused address writes nothing and restarts nothing.
  MaintenanceWorld world;
  TempDir dir;
  std::string target = dir.Write("registries.yaml", "old");
  Config().Brev.PrivateRegistryURL = "mirror.example\"";
  int restarts = 0;
  ASSERT_FALSE(UpdateSecurity(target, [&]() -> Result<void> {
    ++restarts;
    return {};
  }));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(restarts, 0);
  // No saved copy exists either, so the address is checked before the old file is backed up.
  EXPECT_FALSE(std::filesystem::exists(target + ".previous"));
}

}  // namespace
}  // namespace brev
