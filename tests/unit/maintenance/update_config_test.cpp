/*
 * Exercises UpdateBrevinodeConfig, which applies an API URL, a gRPC port and a trust store flag to
 * the cluster's config maps, rewrites the cluster role and may then offer a restart. The order of
 * its steps shows in the results: the URL is written before the port is checked, the cluster role
 * comes after both, and the prompt appears only when a setting was given. The last tests cover the
 * helpers below it, WebsocketURLFor, SetDottedKey and EmitSortedYaml, which derive the socket
 * address and edit and print the YAML document.
 */
#include "maintenance/update_config.h"

#include <gtest/gtest.h>

#include "maintenance/maintenance_fakes.h"
#include "maintenance/sorted_yaml.h"

namespace brev {
namespace {

using testing::maint::MaintenanceWorld;
using testing::maint::NamespaceList;

// Unsorted keys, a comment, a flow list and a quoted 'true' are all here on purpose: each of them
// looks different after a rewrite, while the values must stay the same.
const char* kApplicationYaml =
    "# services\n"
    "grpc:\n"
    "  cloud:\n"
    "    websocketURL: wss://old.example/system/socket2\n"
    "    serverPort: 443\n"
    "    enabled: 'true'\n"
    "  alpha: [1, 2]\n"
    "zeta: z\n";

Json knativeRole() {
  // An update may touch the first rule alone. The others come close to it, so a loose match on the
  // group or on the start of the resource name shows up as changed verbs.
  return Json::parse(R"({
    "metadata": {"name": "tarnwick"},
    "rules": [
      {"apiGroups": ["serving.knative.dev"], "resources": ["services"], "verbs": ["get", "list"]},
      {"apiGroups": ["serving.knative.dev"], "resources": ["services/status"], "verbs": ["get"]},
      {"apiGroups": ["*"], "resources": ["services"], "verbs": ["get"]},
      {"apiGroups": [""], "resources": ["configmaps"], "verbs": ["get"]}
    ]})");
}

// Gives each test a cluster on which a valid request succeeds: both config maps, the cluster role
// and an Active namespace. Tests then replace or remove the part they are about.
class UpdateConfigTest : public ::testing::Test {
 protected:
  UpdateConfigTest() {
    world.cluster->AddConfigMap("tarnwick", "tarnwick", {{"application.yaml", kApplicationYaml}});
    world.cluster->AddConfigMap("tarnwick", "trusted-ca-certificates-state", {{"enabled", "true"}});
    world.cluster->clusterRoles["tarnwick"] = knativeRole();
    world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
  }
  YAML::Node application() {
    return YAML::Load(world.cluster->configMaps["tarnwick/tarnwick"]["data"]["application.yaml"]
                          .get<std::string>());
  }

  MaintenanceWorld world;
  // Has to stay below `world`: members are initialised in order of declaration, and
  // SettingsTarget() needs the settings that the world's constructor prepares.
  proxy::ApplianceTarget target = proxy::SettingsTarget();
};

TEST_F(UpdateConfigTest, NoFlagsRewritesOnlyTheClusterRoleAndAsksNothing) {
  ASSERT_TRUE(UpdateBrevinodeConfig(target, {}));

  EXPECT_EQ(world.cluster->Count("UpdateConfigMap tarnwick/tarnwick"), 0);
  EXPECT_EQ(world.cluster->Count("UpdateConfigMap tarnwick/trusted-ca-certificates-state"), 0);
  const Json& rules = world.cluster->clusterRoles["tarnwick"]["rules"];
  // The verbs are replaced, not merged: the earlier "get" and "list" are gone.
  EXPECT_EQ(rules[0]["verbs"], Json::array({"create", "patch"}));
  // Only the exact group and resource count; sub-resources and wildcards do not.
  EXPECT_EQ(rules[1]["verbs"], Json::array({"get"}));
  EXPECT_EQ(rules[2]["verbs"], Json::array({"get"}));
  EXPECT_EQ(rules[3]["verbs"], Json::array({"get"}));
  // No config map was written, so there is no restart to ask about.
  EXPECT_EQ(world.prompts->asked, 0);
  EXPECT_TRUE(world.log->Has(LogLevel::Info, "Successfully updated Brevinode configuration"));
}

TEST_F(UpdateConfigTest, ApiURLAndPortRewriteTheDocumentSortedWithFourSpaces) {
  // Declines the restart, which is why the warning with the manual command is expected below and
  // no restart is counted.
  world.prompts->answers = {false};
  ASSERT_TRUE(UpdateBrevinodeConfig(target, {"https://api.example/api", "9443", std::nullopt}));

  // The configuration record keeps the URL as it was given, not the socket address derived from
  // it.
  EXPECT_EQ(Config().Brev.CloudAPIBaseURL, "https://api.example/api");
  std::string text =
      world.cluster->configMaps["tarnwick/tarnwick"]["data"]["application.yaml"].get<std::string>();
  EXPECT_EQ(text,
            "grpc:\n"
            "    alpha:\n"
            "        -   1\n"
            "        -   2\n"
            "    cloud:\n"
            "        enabled: \"true\"\n"
            "        serverPort: 9443\n"
            "        websocketURL: wss://api.example/api/system/socket2\n"
            "zeta: z\n");
  // URL and port are two changes but lead to a single question.
  EXPECT_EQ(world.prompts->asked, 1);
  EXPECT_TRUE(world.log->Has(LogLevel::Warning,
                             "Please run 'brevctl restart' for configuration to take an effect"));
  EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), 0);
}

TEST_F(UpdateConfigTest, BadInputFailsWithTheDesignedMessage) {
  struct Case {
    const char* name;
    UpdateConfigRequest request;
    const char* message;
    // True where the URL was already stored when the port was refused; that write is not rolled
    // back.
    bool urlWritten;
  };
  // 8443 is a number but not one of the two accepted ports, hence its own message. "443x" must not
  // pass as 443 just because it starts with digits.
  const Case cases[] = {
      {"port 8443 after a URL",
       {"https://new.example", "8443", std::nullopt},
       "invalid gRPC port number specified, valid values are 443 and 9443 only",
       true},
      {"port not a number", {"", "abc", std::nullopt}, "invalid gRPC port specified", false},
      {"port with trailing text", {"", "443x", std::nullopt}, "invalid gRPC port specified", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A world per row lets the call counts start at zero. It has neither a namespace list nor the
    // trust store map, because each row has to fail before they are needed.
    MaintenanceWorld fresh;
    fresh.cluster->AddConfigMap("tarnwick", "tarnwick", {{"application.yaml", kApplicationYaml}});
    fresh.cluster->clusterRoles["tarnwick"] = knativeRole();
    auto result = UpdateBrevinodeConfig(target, c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(fresh.cluster->Count("UpdateConfigMap tarnwick/tarnwick"), c.urlWritten ? 1 : 0);
    EXPECT_EQ(fresh.cluster->Count("UpdateClusterRole tarnwick"), 0);
    EXPECT_EQ(fresh.prompts->asked, 0);
  }
}

TEST_F(UpdateConfigTest, MissingKeyIsAnErrorNotAnAddition) {
  // Replaces the fixture's document with one that has grpc.cloud but no serverPort, so the lookup
  // gets as far as the last key before it fails.
  world.cluster->AddConfigMap("tarnwick", "tarnwick",
                              {{"application.yaml", "grpc:\n  cloud:\n    websocketURL: x\n"}});
  auto result = UpdateBrevinodeConfig(target, {"", "443", std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to find 'serverPort' in config");
  EXPECT_EQ(world.cluster->Count("UpdateConfigMap tarnwick/tarnwick"), 0);
}

TEST_F(UpdateConfigTest, ConfigMapWithoutDataIsAnEmptyDocument) {
  // Null data is read as a document without keys, so the user sees the ordinary missing-key error.
  world.cluster->AddConfigMap("tarnwick", "tarnwick", nullptr);
  auto result = UpdateBrevinodeConfig(target, {"https://a.example", "", std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to find 'websocketURL' in config");
}

TEST_F(UpdateConfigTest, ClusterFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::string failing;
    UpdateConfigRequest request;
    std::string message;
  };
  // The first two rows fail the same call; the request decides which config map is read first and
  // therefore named. Errors of the cluster role come through without a prefix.
  const Case cases[] = {
      {"config map read",
       "GetConfigMap",
       {"", "443", std::nullopt},
       "failed to get ConfigMap: boom"},
      {"trust store read",
       "GetConfigMap",
       {"", "", false},
       "failed to get trusted-ca-certificates-state ConfigMap: boom"},
      {"cluster role read", "GetClusterRole", {}, "boom"},
      {"cluster role update", "UpdateClusterRole", {}, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning drops the failure of the row before, so one world can serve all rows. No answer is
    // queued, as each row fails before the prompt.
    world.cluster->failures = {{c.failing, Error("boom")}};
    auto result = UpdateBrevinodeConfig(target, c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
  // With the injected failures gone, the error has to come from the role's absence: it is
  // reported, and no role is created in its place.
  world.cluster->failures.clear();
  world.cluster->clusterRoles.clear();
  auto missing = UpdateBrevinodeConfig(target, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "clusterroles.rbac.authorization.k8s.io \"tarnwick\" not found");
}

TEST_F(UpdateConfigTest, TrustStoreGivenAsFalseIsWrittenAndOffersRestart) {
  // Null data here, so the write also has to create the object that holds "enabled".
  world.cluster->AddConfigMap("tarnwick", "trusted-ca-certificates-state", nullptr);
  world.prompts->answers = {true};
  // An optional that holds false is a given flag and gets written; std::nullopt in the same place
  // leaves the trust store alone.
  ASSERT_TRUE(UpdateBrevinodeConfig(target, {"", "", false}));

  EXPECT_EQ(world.cluster->configMaps["tarnwick/trusted-ca-certificates-state"]["data"]["enabled"],
            "false");
  EXPECT_EQ(world.prompts->asked, 1);
  EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), 1);
  EXPECT_TRUE(world.log->Has(LogLevel::Info, "Successfully restarted Brevinode Services"));
}

TEST_F(UpdateConfigTest, RestartNeedsTheActiveApplianceNamespace) {
  struct Case {
    const char* phase;
    Result<bool> answer;
    std::string error;  // empty: success
    int restarts;
  };
  // Here the user has agreed to a restart, so a missing or terminating namespace is an error,
  // whereas RestartBrevinode treats the same state as success. The last row makes the prompt
  // itself fail, which must not be taken for a yes.
  const Case cases[] = {
      {"Active", true, "", 1},
      {"Terminating", true, "Failed to find Brevinode Service to restart", 0},
      {"", true, "Failed to find Brevinode Service to restart", 0},
      {"Active", tl::unexpected<Error>(Error("EOF")), "failed to get response, error: EOF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // The rows share the fixture's world, so earlier calls are dropped to keep the restart count
    // per row.
    world.cluster->ClearCalls();
    world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList(c.phase));
    world.prompts->answers = {c.answer};
    // The document already says 443, yet the prompt still follows: giving the flag is what counts,
    // not whether the value differs.
    auto result = UpdateBrevinodeConfig(target, {"", "443", std::nullopt});
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(world.cluster->Count("RestartAllBrevinodeDeployments"), c.restarts);
  }
  world.cluster->failures = {{"RestartAllBrevinodeDeployments", Error("patch refused")}};
  world.transport->ReplaceRaw("GET", "/api/v1/namespaces", 200, NamespaceList("Active"));
  world.prompts->answers = {true};
  auto failed = UpdateBrevinodeConfig(target, {"", "443", std::nullopt});
  ASSERT_FALSE(failed);
  // The cluster's own reason, "patch refused", is not part of this message.
  EXPECT_EQ(failed.error().message(), "failed to restart Brevinode Services");
}

TEST(WebsocketURLFor, ReplacesEverySchemeAndJoinsTheSocketPath) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The replacement is not limited to the start of the URL: in the last row the "https" inside the
  // path turns into "wss" too. The path is then cleaned, so "/a//b/../c" becomes "/a/c" and the
  // inner "//" shrinks to "/". Port and query are kept, with the socket path placed before the
  // query.
  const Case cases[] = {
      {"https://api.example/api", "wss://api.example/api/system/socket2"},
      {"https://api.example", "wss://api.example/system/socket2"},
      {"https://api.example/", "wss://api.example/system/socket2"},
      {"https://api.example:8443/a//b/../c?x=1", "wss://api.example:8443/a/c/system/socket2?x=1"},
      {"https://api.example/https://x", "wss://api.example/wss:/x/system/socket2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = WebsocketURLFor(c.in);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, c.out);
  }
}

TEST(SortedYaml, SetDottedKeyChangesOnlyExistingKeys) {
  YAML::Node doc = YAML::Load("one:\n  port: 1\nlist: [x]\n");
  EXPECT_TRUE(SetDottedKey(doc, "one.port", YAML::Node(2)));
  EXPECT_FALSE(SetDottedKey(doc, "one.missing", YAML::Node(3)));
  // A sequence has no named keys, so the walk has to stop at "list" instead of turning it into a
  // map.
  EXPECT_FALSE(SetDottedKey(doc, "list.port", YAML::Node(3)));
  EXPECT_FALSE(SetDottedKey(doc, "x.y.z", YAML::Node(3)));
  // The exact text also shows that the refused keys left nothing behind: neither "missing" nor "x"
  // appears.
  EXPECT_EQ(EmitSortedYaml(doc), "list:\n    -   x\none:\n    port: 2\n");
}

TEST(SortedYaml, KeepsTextTextAndMultiLineReadable) {
  YAML::Node doc = YAML::Load(
      "b: \"443\"\n"
      "a: \"null\"\n"
      "c: plain text\n"
      "d: |\n  line one\n  line two\n"
      "e: 'it''s'\n");
  std::string text = EmitSortedYaml(doc);
  YAML::Node back = YAML::Load(text);
  // yaml-cpp tags a quoted scalar "!" and a plain one "?", so this shows that the quotes survived.
  // Without them, "null" would read back as a null and "443" as a number.
  EXPECT_EQ(back["a"].Tag(), "!");
  EXPECT_EQ(back["b"].Tag(), "!");
  EXPECT_EQ(back["b"].as<std::string>(), "443");
  // The final line break belongs to the value of a literal block and must survive as well.
  EXPECT_EQ(back["d"].as<std::string>(), "line one\nline two\n");
  EXPECT_EQ(back["e"].as<std::string>(), "it's");
  EXPECT_LT(text.find("a:"), text.find("b:"));
}

TEST(SortedYaml, RewritingChangesNoValueOrKeyType) {
  struct Case {
    const char* source;  // one "key: value" line
    const char* key;     // the key's text
    const char* tag;     // the value's tag after the rewrite
    const char* text;    // the value's text after the rewrite
  };
  // Most of the quoted values look like another type: a number, a boolean, a date, a null. Losing
  // the quotes would change what a reader makes of them. Explicit tags have to be kept too, and
  // plain values must not gain quotes.
  const Case cases[] = {
      {"port: \"443\"", "port", "!", "443"},
      {"flag: 'true'", "flag", "!", "true"},
      {"answer: \"yes\"", "answer", "!", "yes"},
      {"day: \"2024-01-02\"", "day", "!", "2024-01-02"},
      {"stamp: '2024-01-02T10:00:00Z'", "stamp", "!", "2024-01-02T10:00:00Z"},
      {"sexagesimal: \"1:20\"", "sexagesimal", "!", "1:20"},
      {"octal: '0o17'", "octal", "!", "0o17"},
      {"nothing: \"null\"", "nothing", "!", "null"},
      {"tagged: !!str 123", "tagged", "tag:yaml.org,2002:str", "123"},
      {"secret: !vault abc", "secret", "!vault", "abc"},
      {"plain: 443", "plain", "?", "443"},
      {"\"443\": quoted key", "443", "?", "quoted key"},
      {"'true': quoted key", "true", "?", "quoted key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    YAML::Node doc = YAML::Load(std::string(c.source) + "\nother: 1\n");
    // The edit goes to a different key, so the entry under test is one that the rewrite should
    // leave alone.
    ASSERT_TRUE(SetDottedKey(doc, "other", YAML::Node(2)));
    YAML::Node back = YAML::Load(EmitSortedYaml(doc));
    bool found = false;
    // Walks the entries instead of looking the key up, because the key node's own tag has to be
    // checked as well.
    for (const auto& entry : back) {
      if (entry.first.Scalar() != c.key) continue;
      found = true;
      // A key quoted in the source is quoted again.
      EXPECT_EQ(entry.first.Tag(), YAML::Load(c.source).begin()->first.Tag());
      EXPECT_EQ(entry.second.Tag(), c.tag);
      EXPECT_EQ(entry.second.Scalar(), c.text);
    }
    // Without this, a key lost in the rewrite would skip every check in the loop and the row would
    // pass.
    EXPECT_TRUE(found) << EmitSortedYaml(doc);
  }
}

}  // namespace
}  // namespace brev
