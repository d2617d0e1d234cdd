/*
 * Runs ConfigureImageVerification against a fresh fake cluster for each table row and checks the
 * result, the logged text and the recorded cluster calls. Without an argument the command reads
 * DETECTION_MODE and only reports it. With one it writes the opposite value, since verification on
 * means detection off, and then restarts the controller. The failure table stops the command at
 * one point per row and checks both the message and how far it got.
 */
#include "maintenance/image_verify.h"

#include <gtest/gtest.h>

#include "maintenance/maintenance_fakes.h"

namespace brev {
namespace {

using testing::maint::MaintenanceWorld;

TEST(ImageVerify, WithoutArgumentReportsTheModeAndChangesNothing) {
  struct Case {
    Json data;
    const char* message;
  };
  // The comparison is case-sensitive: "TRUE" is reported as enforcing, and so is a config map
  // whose data is null.
  const Case cases[] = {
      {{{"DETECTION_MODE", "true"}}, "Image verification is currently disabled (detection mode)"},
      {{{"DETECTION_MODE", "false"}}, "Image verification is currently enabled (enforcing)"},
      {{{"DETECTION_MODE", "TRUE"}}, "Image verification is currently enabled (enforcing)"},
      {nullptr, "Image verification is currently enabled (enforcing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    MaintenanceWorld world;
    world.cluster->AddConfigMap("connaisseur", "connaisseur-env", c.data);
    ASSERT_TRUE(ConfigureImageVerification({}));
    EXPECT_TRUE(world.log->Has(LogLevel::Info, c.message));
    EXPECT_EQ(world.cluster->Count("UpdateConfigMap connaisseur/connaisseur-env"), 0);
    EXPECT_EQ(world.cluster->Count("RestartDeployment connaisseur/connaisseur"), 0);
  }
}

TEST(ImageVerify, ArgumentSetsDetectionModeAndRestartsTheController) {
  struct Case {
    std::vector<std::string> args;
    Json before;
    const char* detectionMode;
  };
  // Argument and stored value are opposites, so "true" expects DETECTION_MODE "false". The second
  // row checks that an unrelated key survives the write. The third checks that further arguments
  // are ignored and that null data still takes the key.
  const Case cases[] = {
      {{"true"}, {{"DETECTION_MODE", "true"}}, "false"},
      {{"false"}, {{"DETECTION_MODE", "false"}, {"OTHER", "kept"}}, "true"},
      {{"false", "ignored"}, nullptr, "true"},
      // Already in that mode: still written and restarted.
      {{"true"}, {{"DETECTION_MODE", "false"}}, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.before.dump());
    MaintenanceWorld world;
    world.cluster->AddConfigMap("connaisseur", "connaisseur-env", c.before);
    ASSERT_TRUE(ConfigureImageVerification(c.args));
    const Json& data = world.cluster->configMaps["connaisseur/connaisseur-env"]["data"];
    EXPECT_EQ(data["DETECTION_MODE"], c.detectionMode);
    if (c.before.is_object() && c.before.contains("OTHER")) {
      EXPECT_EQ(data["OTHER"], "kept");
    }
    // The whole call list is compared, so an extra call or another order fails as well. The read
    // supplies the keys to keep, and the restart has to follow the write for the controller to
    // start with the new value.
    EXPECT_EQ(world.cluster->Calls(),
              (std::vector<std::string>{"GetConfigMap connaisseur/connaisseur-env",
                                        "UpdateConfigMap connaisseur/connaisseur-env",
                                        "RestartDeployment connaisseur/connaisseur"}));
    EXPECT_TRUE(
        world.log->Has(LogLevel::Info, "Image verification configuration applied successfully."));
  }
}

TEST(ImageVerify, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string failing;
    std::string message;
    // Counts attempts, not successes: the row whose UpdateConfigMap fails still expects 1.
    int updates;
  };
  const Case cases[] = {
      {"yes",
       {"yes"},
       "",
       "invalid argument \"yes\": use 'true' to enable or 'false' to disable",
       0},
      {"upper case",
       {"TRUE"},
       "",
       "invalid argument \"TRUE\": use 'true' to enable or 'false' to disable",
       0},
      {"quoted",
       {"a\"b"},
       "",
       "invalid argument \"a\\\"b\": use 'true' to enable or 'false' to disable",
       0},
      {"read", {"true"}, "GetConfigMap", "failed to get connaisseur-env ConfigMap: boom", 0},
      {"update",
       {"true"},
       "UpdateConfigMap",
       "failed to update connaisseur-env ConfigMap: boom",
       1},
      {"restart",
       {"true"},
       "RestartDeployment",
       "failed to restart connaisseur deployment: boom",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceWorld world;
    world.cluster->AddConfigMap("connaisseur", "connaisseur-env", {{"DETECTION_MODE", "true"}});
    // Rows without a failing call must be refused for their argument alone.
    if (!c.failing.empty()) world.cluster->failures = {{c.failing, Error("boom")}};
    auto result = ConfigureImageVerification(c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(world.cluster->Count("UpdateConfigMap connaisseur/connaisseur-env"), c.updates);
  }
}

TEST(ImageVerify, MissingControllerConfigKeepsTheServerText) {
  MaintenanceWorld world;
  auto result = ConfigureImageVerification({"true"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to get connaisseur-env ConfigMap: configmaps \"connaisseur-env\" not found");
  // The added prefix must not cut off the original error: callers can still ask for "NotFound"
  // through the wrapper.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_TRUE(result.error().Is("NotFound"));
}

}  // namespace
}  // namespace brev
