/*
 * Checks how the admission settings are edited into a JSON list of bootstrap objects, where the
 * validator configuration is YAML text held inside a config map. Most list-level tests build the
 * same fixture, run one edit, then parse the JSON and the inner YAML again and compare short text
 * summaries of validators and rules. Expectations address objects by position, so the order of the
 * fixture's list matters. The later tests call the YAML text edits directly, without the
 * surrounding objects.
 */
#include "bootstrap/admission_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "bootstrap/bootstrap_test_support.h"
#include "bootstrap/object_edits.h"

namespace brev {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Json;
using testing::Names;
using testing::Parse;

// Two validators have the type cosign, but only the one with the brevinode name is meant to be
// edited: "other" and its trustRoot=x must come through each mode untouched, which would fail if
// validators were picked by type. The second rule has no "with" mapping, so edits have to create
// one there. The leading YAML comment is lost if the text is parsed and emitted again, which the
// byte-for-byte test relies on.
const std::string kConfig = R"(# managed by the cloud
validators:
- name: allow
  type: static
  approve: true
- name: brevinode-cosign-verificator
  type: cosign
  trustRoots:
  - name: default
    key: placeholder
- name: brevinode-notation-verificator
  type: notaryv2
  trustRoots:
  - name: default
    cert: placeholder
- name: other
  type: cosign
policy:
- pattern: "*:*"
  validator: brevinode-cosign-verificator
  with:
    trustRoot: default
    mode: mutate
- pattern: "ghcr.io/*"
  validator: brevinode-notation-verificator
- pattern: "docker.io/*"
  validator: other
  with:
    trustRoot: x
- pattern: "k8s/*"
  validator: allow
)";

// Positions are part of the contract: Decode reads the validator configuration at index 1, the
// tests read DETECTION_MODE at index 2, and the Service stands last so that anything appended
// after it shows. Passing another config puts broken YAML inside otherwise valid objects.
std::string Objects(const std::string& config = kConfig) {
  Json list = Json::array();
  list.push_back(Parse(R"({"kind":"Namespace","metadata":{"name":"connaisseur"}})"));
  list.push_back({{"apiVersion", "v1"},
                  {"kind", "ConfigMap"},
                  {"metadata", {{"name", "connaisseur-app-config"}, {"namespace", "connaisseur"}}},
                  {"data", {{"config.yaml", config}}}});
  list.push_back(Parse(
      R"({"kind":"ConfigMap","metadata":{"name":"connaisseur-env"},"data":{"DETECTION_MODE":"false"}})"));
  list.push_back(Parse(R"({"kind":"Service","metadata":{"name":"last"}})"));
  return list.dump();
}

// The raw text is kept beside the parsed node because parsing loses the layout, such as whether a
// key was written as a literal block.
struct Outcome {
  Json list;
  YAML::Node config;
  std::string configText;
};

Outcome Decode(const std::string& objects) {
  Outcome out{Parse(objects), {}, {}};
  out.configText = out.list[1]["data"]["config.yaml"].get<std::string>();
  out.config = YAML::Load(out.configText);
  return out;
}

std::vector<std::string> ValidatorNames(const YAML::Node& config) {
  std::vector<std::string> names;
  for (const auto& v : config["validators"]) names.push_back(v["name"].as<std::string>());
  return names;
}

// "validator" of each rule, with its "with" mapping flattened.
std::vector<std::string> Rules(const YAML::Node& config) {
  // Gives one string per rule, in document order. A rule with trustRoot default and mode mutate
  // becomes "NAME trustRoot=default mode=mutate"; a rule without "with" is the validator name
  // alone.
  std::vector<std::string> rules;
  for (const auto& rule : config["policy"]) {
    // A rule may be a plain scalar, which has no validator to look up; its own text stands for it.
    if (!rule.IsMap()) {
      rules.push_back(rule.as<std::string>());
      continue;
    }
    std::string text = rule["validator"].as<std::string>();
    if (rule["with"]) {
      for (const auto& w : rule["with"]) {
        // yaml-cpp gives quoted scalars the tag "!", so "(text)" marks a value that was written in
        // quotes. This matters for trustRoot "*": unquoted, a leading asterisk starts a YAML alias
        // and would not read back as a string.
        text += " " + w.first.as<std::string>() + "=" + w.second.as<std::string>() +
                (w.second.Tag() == "!" ? "(text)" : "");
      }
    }
    rules.push_back(text);
  }
  return rules;
}

// In this raw string each \n is a backslash followed by the letter n, not a line break. kKeyText
// is the same key with real line breaks, the form expected in the edited configuration.
const char* kKeyWithPairs =
    R"(-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYI\n-----END PUBLIC KEY-----\n)";
const char* kKeyText =
    "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYI\n-----END PUBLIC KEY-----\n";

// Both lists are filled although the mode is KEY: the mode decides where the rules point, not
// which trust roots are written. Two keys give the names "default" and "default-2", and the
// placeholders are gone.
TEST(AdmissionPolicy, KeyModeWritesBothTrustRootListsAndPointsRulesAtCosign) {
  auto edited = addAdmissionKeysAndCertsToBootstrapObjects(
      Objects(), {{"CHAIN-1", {"id"}}}, {kKeyWithPairs, "KEY-2"}, "KEY", "2026-12-15T08:00:00Z");
  ASSERT_TRUE(edited) << edited.error().message();
  Outcome out = Decode(*edited);
  const YAML::Node cosign = out.config["validators"][1];
  ASSERT_EQ(cosign["trustRoots"].size(), 2u);
  EXPECT_EQ(cosign["trustRoots"][0]["name"].as<std::string>(), "default");
  EXPECT_EQ(cosign["trustRoots"][0]["key"].as<std::string>(), kKeyText);
  EXPECT_EQ(cosign["trustRoots"][1]["name"].as<std::string>(), "default-2");
  EXPECT_EQ(cosign["trustRoots"][1]["key"].as<std::string>(), "KEY-2");
  EXPECT_EQ(cosign["type"].as<std::string>(), "cosign");
  const YAML::Node notation = out.config["validators"][2]["trustRoots"];
  ASSERT_EQ(notation.size(), 1u);
  EXPECT_EQ(notation[0]["cert"].as<std::string>(), "CHAIN-1");
  // The key is written as a literal block, not as an escaped string.
  EXPECT_THAT(out.configText, HasSubstr("key: |\n      -----BEGIN PUBLIC KEY-----\n"));

  // The first rule keeps its mode=mutate and gains the log setting at the end. The second moves
  // from the notation validator to the cosign one and gets a new "with" mapping. The last two name
  // other validators and stay as they were.
  EXPECT_THAT(Rules(out.config),
              ElementsAre("brevinode-cosign-verificator trustRoot=default mode=mutate "
                          "verifyInTransparencyLog=false",
                          "brevinode-cosign-verificator trustRoot=default "
                          "verifyInTransparencyLog=false",
                          "other trustRoot=x", "allow"));
  EXPECT_EQ(out.list[2]["data"]["DETECTION_MODE"], "false");
  // The whole object is compared here, name and namespace included; the table test below looks
  // only at its two data values.
  EXPECT_EQ(out.list.back(), Parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"tarnwick-runtime-config","namespace":"tarnwick"},
      "data":{"mode":"KEY","admissionPolicyUpdatedAt":"2026-12-15T08:00:00Z"}})"));
}

// A brevinode validator stays only when its own kind of trust root is given and the mode does not
// rule it out. Take the unknown mode AUDIT with one key and no chains: the cosign validator stays,
// so rule 1 is unchanged; the notation validator goes, so rule 2 would point at nothing and
// becomes "allow". With OFF both go, even though a key and a chain are given, and both rules lose
// their "with" mapping.
TEST(AdmissionPolicy, ModesDecideValidatorsRulesAndDetectionMode) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<CertChainEntry> chains;
    std::vector<std::string> keys;
    std::string timestamp;
    std::vector<std::string> validators;
    std::vector<std::string> rules;
    const char* detection;
    const char* runtimeMode;  // null: no runtime config map
  } cases[] = {
      {"CERT with chains only",
       "CERT",
       {{"CHAIN", {}}},
       {},
       "t1",
       {"allow", "brevinode-notation-verificator", "other"},
       {"brevinode-notation-verificator trustRoot=*(text) mode=mutate",
        "brevinode-notation-verificator trustRoot=*(text)", "other trustRoot=x", "allow"},
       "false",
       "CERT"},
      {"OFF",
       "OFF",
       {{"CHAIN", {}}},
       {"KEY"},
       "t2",
       {"allow", "other"},
       {"allow", "allow", "other trustRoot=x", "allow"},
       "true",
       "OFF"},
      {"KEY without keys",
       "KEY",
       {{"CHAIN", {}}},
       {},
       "t3",
       {"allow", "other"},
       {"allow", "allow", "other trustRoot=x", "allow"},
       "true",
       "KEY"},
      {"CERT without chains",
       "CERT",
       {},
       {"KEY"},
       "",
       {"allow", "other"},
       {"allow", "allow", "other trustRoot=x", "allow"},
       "true",
       "CERT"},
      {"empty mode, nothing given",
       "",
       {},
       {},
       "",
       {"allow", "other"},
       {"allow", "allow", "other trustRoot=x", "allow"},
       "false",
       nullptr},
      {"unknown mode keeps rules on validators that remain",
       "AUDIT",
       {},
       {"KEY"},
       "t4",
       {"allow", "brevinode-cosign-verificator", "other"},
       {"brevinode-cosign-verificator trustRoot=default mode=mutate", "allow", "other trustRoot=x",
        "allow"},
       "false",
       "AUDIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = addAdmissionKeysAndCertsToBootstrapObjects(Objects(), c.chains, c.keys, c.mode,
                                                             c.timestamp);
    ASSERT_TRUE(edited) << edited.error().message();
    Outcome out = Decode(*edited);
    EXPECT_EQ(ValidatorNames(out.config), c.validators);
    EXPECT_EQ(Rules(out.config), c.rules);
    // The fixture starts at "false", so a "true" here proves a change, while "false" may equally
    // mean the value was left alone.
    EXPECT_EQ(out.list[2]["data"]["DETECTION_MODE"], c.detection);
    if (c.runtimeMode == nullptr) {
      // With mode and timestamp both empty no object is appended, so the fixture's last one is
      // still last.
      EXPECT_THAT(Names(out.list).back(), "Service/last");
    } else {
      EXPECT_EQ(out.list.back()["data"]["mode"], c.runtimeMode);
      EXPECT_EQ(out.list.back()["data"]["admissionPolicyUpdatedAt"], c.timestamp);
    }
  }
}

TEST(AdmissionPolicy, RuntimeConfigMapStaysLastThroughLaterInsertions) {
  // The mode is empty but the timestamp is not, and that is enough for the runtime config map to
  // be added, unlike the table's case where both are empty.
  auto edited = addRuntimeConfigToBootstrapObjects(Objects(), "", "t");
  ASSERT_TRUE(edited);
  auto later = addUseBundleMode(*edited, "tn");
  ASSERT_TRUE(later);
  // The bundle map is added second yet comes before the runtime map: later insertions go in front
  // of it, not at the end of the list.
  EXPECT_THAT(Names(Parse(*later)),
              ElementsAre("Namespace/connaisseur", "ConfigMap/connaisseur-app-config",
                          "ConfigMap/connaisseur-env", "Service/last", "ConfigMap/use-bundle-mode",
                          "ConfigMap/tarnwick-runtime-config"));
}

TEST(AdmissionPolicy, ObjectsWithoutTheConfigMapsPassUnchanged) {
  const std::string objects = R"([{"kind":"Service","metadata":{"name":"last"}}])";
  auto disabled = disableTarnwickAdmission(objects);
  auto injected = injectAdmissionTrustRoots(objects, {}, {"k"});
  auto detection = setConnaisseurDetectionMode(objects, DetectionMode::On);
  // Looping over pointers avoids copying the results; the braced list compiles only while all
  // three calls return the same type.
  for (const auto* result : {&disabled, &injected, &detection}) {
    ASSERT_TRUE(*result) << result->error().message();
    EXPECT_EQ(**result, objects);
  }
}

TEST(AdmissionPolicy, DetectionModeSwitchesBothWays) {
  // Spelling out the first std::pair fixes the element type, so the second can be a bare braced
  // list. The value is compared as the string "true" or "false", not as a JSON boolean.
  for (auto [mode, text] : {std::pair{DetectionMode::On, "true"}, {DetectionMode::Off, "false"}}) {
    auto edited = setConnaisseurDetectionMode(Objects(), mode);
    ASSERT_TRUE(edited);
    EXPECT_EQ(Parse(*edited)[2]["data"]["DETECTION_MODE"], text);
  }
}

// An absent config map is passed over, as the test above shows, but one that is present with
// unusable data must fail. The cases go from the outside in: no data, a config.yaml that is not a
// string, data that is not a mapping, then YAML that does not parse or is not a mapping.
TEST(AdmissionPolicy, MalformedConfigMapsFailNamingThem) {
  struct Case {
    std::string objects;
    const char* message;
  } cases[] = {
      {R"([{"kind":"ConfigMap","metadata":{"name":"connaisseur-app-config"}}])",
       "failed to find connaisseur-app-config data"},
      {R"([{"kind":"ConfigMap","metadata":{"name":"connaisseur-app-config"},"data":{"config.yaml":3}}])",
       "failed to find config.yaml in connaisseur-app-config"},
      {R"([{"kind":"ConfigMap","metadata":{"name":"connaisseur-env"},"data":[]}])",
       "failed to find connaisseur-env data"},
      {Objects("validators: [\n"), "failed to parse connaisseur config: yaml-cpp: error"},
      {Objects("- a list\n"), "failed to parse connaisseur config: the document is not a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objects);
    auto edited = addAdmissionKeysAndCertsToBootstrapObjects(c.objects, {}, {}, "OFF", "");
    ASSERT_FALSE(edited);
    // Only a part is matched, since the parser's own details follow in the YAML syntax case.
    EXPECT_THAT(edited.error().message(), HasSubstr(c.message));
  }
}

TEST(AdmissionConfigText, RepointDanglingPoliciesKeepsUnchangedTextByteForByte) {
  auto same = repointDanglingPolicies(kConfig);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, kConfig);

  // Only the first rule dangles: it names "gone", which is not in the list. The empty name, the
  // mapping used as a name and the plain text rule are not treated as dangling, and the stray 7
  // among the validators must neither break the lookup nor disappear.
  const std::string dangling =
      "validators:\n- name: allow\n- 7\npolicy:\n- validator: gone\n  with: {trustRoot: x}\n"
      "- validator: allow\n- validator: ''\n- validator: {name: x}\n- just text\n";
  auto repointed = repointDanglingPolicies(dangling);
  ASSERT_TRUE(repointed);
  YAML::Node doc = YAML::Load(*repointed);
  EXPECT_EQ(doc["policy"][0]["validator"].as<std::string>(), "allow");
  // The trust root belonged to the validator that is gone, so the mapping is dropped when the rule
  // moves to "allow".
  EXPECT_FALSE(doc["policy"][0]["with"]);
  EXPECT_EQ(doc["policy"][2]["validator"].as<std::string>(), "");
  EXPECT_TRUE(doc["policy"][3]["validator"].IsMap());
  EXPECT_EQ(doc["policy"][4].as<std::string>(), "just text");
  EXPECT_EQ(doc["validators"][1].as<int>(), 7);
}

TEST(AdmissionConfigText, Failures) {
  struct Case {
    const char* name;
    // The edits run while the table is being built, before the loop starts; the loop only inspects
    // their outcomes.
    Result<std::string> result;
    const char* message;
  } cases[] = {
      {"no validators list", updateValidatorTrustRoots("validators: {}\n", "v", {"k"}, "key"),
       "failed to find validators in connaisseur config"},
      {"validator missing",
       updateValidatorTrustRoots("validators:\n- name: w\n", "v", {"k"}, "key"),
       "failed to find v validator in connaisseur config"},
      {"no policy list", setPolicyValidator("policy: x\n", kCosignValidator),
       "failed to find policy in connaisseur config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  // Nothing to remove from: the text passes unchanged.
  auto kept = removeValidator("validators: 3\n# note\n", "v");
  ASSERT_TRUE(kept);
  // The trailing comment would vanish if the text had been parsed and emitted again, so equality
  // shows the input itself came back.
  EXPECT_EQ(*kept, "validators: 3\n# note\n");
}

TEST(AdmissionConfigText, PolicyRulesGetAFreshWithMappingWhenTheirsIsNotOne) {
  auto edited = setPolicyValidator(
      "policy:\n- validator: brevinode-notation-verificator\n  with: text\n- other\n",
      kNotationValidator);
  ASSERT_TRUE(edited);
  YAML::Node doc = YAML::Load(*edited);
  // The scalar "text" cannot hold a trust root, so a new mapping takes its place, with the
  // asterisk quoted. The scalar rule "other" has no validator to set and passes through.
  EXPECT_THAT(Rules(doc), ElementsAre("brevinode-notation-verificator trustRoot=*(text)", "other"));
}

}  // namespace
}  // namespace brev
