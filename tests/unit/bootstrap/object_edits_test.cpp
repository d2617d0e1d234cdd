/*
 * Tests the edits made to bootstrap objects, which travel as the text of one JSON array: an edit
 * takes the whole array and returns a new text or an error. Targets are found by kind and name,
 * and new objects are inserted before the last element. Several edits also read Config(), so their
 * tests use fixtures derived from ConfigTest and set the values before the call. The HSM edit
 * reads a configuration file as well, which a fake file service supplies. Most results are parsed
 * again and compared as JSON; exact text is compared where an edit must leave its input alone.
 */
#include "bootstrap/object_edits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "bootstrap/bootstrap_objects.h"
#include "bootstrap/bootstrap_test_support.h"
#include "config/appliance_names.h"
#include "fakes/fake_file_operation.h"
#include "fakes/recording_logger.h"
#include "test_support.h"

namespace brev {
namespace {

using testing::ConfigTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Json;
using testing::Names;
using testing::Parse;

const char* kNamespace =
    R"({"kind":"Namespace","metadata":{"name":"tn","labels":{"app":"tarnwick"}}})";
// Matches no target of the edits tested here. At the end of an array it shows that new objects go
// in front of it, and alone it shows what an edit does when its target is absent.
const char* kLast = R"({"kind":"Service","metadata":{"name":"last"}})";

// Joins the pieces verbatim, so they may be bare numbers or objects with wrong types. A size above
// 1 means something already follows the bracket, which puts a comma before each later piece: two
// pieces a and b give [a,b], and an empty list gives [].
std::string Array(std::initializer_list<std::string> objects) {
  std::string out = "[";
  for (const std::string& o : objects) out += (out.size() > 1 ? "," : "") + o;
  return out + "]";
}

// Goes through addUseBundleMode, which needs no existing target, so the errors come from decoding
// and checking the array. The index in a message counts from 0, and the name is added when it can
// be read: the second object of the third row is reported as 1 ("b"), while a name that is a list
// leaves the index alone.
TEST(BootstrapObjects, MalformedObjectsEndTheEditNamingTheObject) {
  struct Case {
    const char* objects;
    const char* message;
  } cases[] = {
      {"[1,", "failed to decode bootstrap objects: parse error"},
      {R"({"kind":"List"})", "failed to decode bootstrap objects: not a JSON array"},
      {R"([{"kind":"ConfigMap","metadata":{"name":"a"}},{"kind":7,"metadata":{"name":"b"}}])",
       R"(bootstrap object 1 ("b") is malformed: "kind" is not a string)"},
      {R"([{"metadata":{"name":"c"}}])", R"(bootstrap object 0 ("c") is malformed: "kind")"},
      {R"([{"kind":"ConfigMap","metadata":"x"}])",
       R"(bootstrap object 0 is malformed: "metadata" is not a mapping)"},
      {R"([{"kind":"ConfigMap","metadata":{"name":["x"]}}])",
       R"(bootstrap object 0 is malformed: "metadata"."name" is not a string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objects);
    auto edited = addUseBundleMode(c.objects, "tn");
    ASSERT_FALSE(edited);
    // A substring is enough because some rows give just the start of the message, such as the one
    // for a missing kind.
    EXPECT_THAT(edited.error().message(), HasSubstr(c.message));
  }
}

TEST(BootstrapObjects, NewObjectsGoBeforeTheLastAndOtherElementsPassThrough) {
  // Numbers and texts among the objects are skipped at creation, not here.
  auto edited = addUseBundleMode(Array({kNamespace, "42", R"("text")", kLast}), "tn");
  ASSERT_TRUE(edited) << edited.error().message();
  Json list = Parse(*edited);
  EXPECT_THAT(Names(list), ElementsAre("Namespace/tn", "42", "\"text\"",
                                       "ConfigMap/use-bundle-mode", "Service/last"));
  // Four elements went in, so the new ConfigMap takes index 3 and pushes the Service to index 4.
  EXPECT_EQ(list[3], Parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"use-bundle-mode","namespace":"tn"},"data":{"useBundleMode":"true"}})"));

  // An empty array has no last element to insert before, so the new object becomes its sole
  // element.
  auto intoEmpty = addUseBundleMode("[]", "tn");
  ASSERT_TRUE(intoEmpty);
  EXPECT_THAT(Names(Parse(*intoEmpty)), ElementsAre("ConfigMap/use-bundle-mode"));
}

// The namespace plays no part in the match, and an object without metadata is simply not a target
// rather than an error.
TEST(BootstrapObjects, TargetsMatchKindWithoutCaseAndNameExactly) {
  Json configMap = Parse(R"({"kind":"CONFIGMAP","metadata":{"name":"x","namespace":"any"}})");
  EXPECT_TRUE(isTargetConfigMap(configMap, "x"));
  EXPECT_FALSE(isTargetConfigMap(configMap, "X"));
  EXPECT_FALSE(isTargetDeployment(configMap, "x"));
  EXPECT_TRUE(isTargetDeployment(Parse(R"({"kind":"deployment","metadata":{"name":"x"}})"), "x"));
  EXPECT_FALSE(isTargetConfigMap(Parse(R"({"kind":"ConfigMap"})"), "x"));
}

// Two maps share the name in different namespaces and both must change, unlike the websocket and
// image edits, which stop at the first match. The third map has the name as a mere prefix and gets
// the modification date instead of certificates.
TEST(TrustedCA, EveryMatchingConfigMapIsEdited) {
  testing::ScopedRecordingLogger logger;
  std::string objects = Array({
      R"({"kind":"ConfigMap","metadata":{"name":"trusted-ca-certificates","namespace":"a"},"data":{"ca-bundle.crt":"old","keep":"1"}})",
      R"({"kind":"ConfigMap","metadata":{"name":"trusted-ca-certificates","namespace":"b"},"data":{}})",
      R"({"kind":"ConfigMap","metadata":{"name":"trusted-ca-certificates-state"},"data":{}})",
      kLast,
  });
  auto edited = updateConfigMapTrustedCACertificates(objects, {"PEM1\n", "PEM2"}, "2026-12-15");
  ASSERT_TRUE(edited) << edited.error().message();
  Json list = Parse(*edited);
  // Certificates are joined with a newline whatever they end in. "PEM1\n" and "PEM2" therefore get
  // a blank line between them, which comes from the first one's own line end plus the separator.
  // The unrelated key stays.
  EXPECT_EQ(list[0]["data"], Parse(R"({"ca-bundle.crt":"PEM1\n\nPEM2","keep":"1"})"));
  EXPECT_EQ(list[1]["data"], Parse(R"({"ca-bundle.crt":"PEM1\n\nPEM2"})"));
  EXPECT_EQ(list[2]["data"], Parse(R"({"lastModificationDate":"2026-12-15"})"));
  EXPECT_TRUE(logger->Has(
      LogLevel::Info, "updated configMap 'trusted-ca-certificates' with trusted CA certificates"));
  EXPECT_TRUE(logger->Has(LogLevel::Info,
                          "updated configMap 'trusted-ca-certificates-state' with trusted CA "
                          "certificates last modification date"));

  // Finding neither map is a success that changes nothing, even with no certificates and an empty
  // date.
  auto none = updateConfigMapTrustedCACertificates(Array({kLast}), {}, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(Parse(*none), Parse(Array({kLast})));
}

// An empty data mapping is filled in, as the test above shows, but a missing one or one of another
// type is an error and is not created. Each message names the map at fault.
TEST(TrustedCA, ConfigMapWithoutDataMappingFails) {
  struct Case {
    const char* object;
    const char* message;
  } cases[] = {
      {R"({"kind":"ConfigMap","metadata":{"name":"trusted-ca-certificates"}})",
       "failed to get trusted-ca-certificates config data"},
      {R"({"kind":"ConfigMap","metadata":{"name":"trusted-ca-certificates-state"},"data":"x"})",
       "failed to get trusted-ca-certificates-state config data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    auto edited = updateConfigMapTrustedCACertificates(Array({c.object}), {"PEM"}, "t");
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), c.message);
  }
}

// https becomes wss while http stays as it is. Host, port and path are kept, and repeated or
// trailing slashes collapse before the socket path is added: /edge//v1/ becomes
// /edge/v1/system/socket2.
TEST(AppYaml, WebsocketAddressFollowsTheApiAddress) {
  struct Case {
    const char* api;
    const char* expected;
  } cases[] = {
      {"https://api.eu.halvex.example", "wss://api.eu.halvex.example/system/socket2"},
      {"https://api.eu.halvex.example/", "wss://api.eu.halvex.example/system/socket2"},
      {"https://api.example:8443/edge//v1/", "wss://api.example:8443/edge/v1/system/socket2"},
      {"http://plain.example", "http://plain.example/system/socket2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    auto text = updateAppYaml("grpc:\n  cloud:\n    websocketURL: old\n", c.api);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(YAML::Load(*text)["grpc"]["cloud"]["websocketURL"].as<std::string>(), c.expected);
  }
}

// Loading and emitting YAML again would lose the comments and the quoting style. When the address
// is already right, the edit must hand back its input text instead of a fresh rendering.
TEST(AppYaml, RightAddressLeavesTheTextByteForByte) {
  testing::ScopedRecordingLogger logger;
  const std::string text =
      "# appliance settings\ngrpc:\n  cloud:   # the cloud\n    websocketURL: "
      "wss://api.example/system/socket2\n    port: '443'\n";
  auto same = updateAppYaml(text, "https://api.example");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, text);
  EXPECT_TRUE(logger->Has(LogLevel::Debug,
                          "skipping Websocket URL update - current: "
                          "wss://api.example/system/socket2, expected: "
                          "wss://api.example/system/socket2"));
}

// Here the address differs, so the document is rendered anew and its layout may change. Values and
// their types may not, since a port quoted as "8080" would otherwise turn into a number for its
// reader.
TEST(AppYaml, RewriteKeepsEveryOtherValueAndItsType) {
  const std::string text =
      "server:\n  port: \"8080\"\n  debug: false\n  name: 'yes'\ngrpc:\n  cloud:\n"
      "    websocketURL: wss://old/system/socket2\n    banner: |\n      line one\n      line two\n"
      "  hosts: [a, b]\n";
  auto rewritten = updateAppYaml(text, "https://new.example");
  ASSERT_TRUE(rewritten) << rewritten.error().message();
  YAML::Node doc = YAML::Load(*rewritten);
  EXPECT_EQ(doc["grpc"]["cloud"]["websocketURL"].as<std::string>(),
            "wss://new.example/system/socket2");
  // Quoted texts that look like numbers or booleans must stay texts.
  EXPECT_EQ(doc["server"]["port"].Tag(), "!");
  EXPECT_EQ(doc["server"]["name"].Tag(), "!");
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so this checks that false was not put
  // in quotes and still reads as a boolean.
  EXPECT_EQ(doc["server"]["debug"].Tag(), "?");
  // The line end after the last line belongs to the block's value and must survive too.
  EXPECT_EQ(doc["grpc"]["cloud"]["banner"].as<std::string>(), "line one\nline two\n");
  EXPECT_EQ(doc["grpc"]["hosts"][1].as<std::string>(), "b");
}

// A missing key, a list in place of a mapping and an empty document all give the same message,
// because the edit replaces an existing address and never adds one. Text that is not YAML brings
// the parser's own error instead.
TEST(AppYaml, Failures) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"grpc:\n  cloud:\n    other: x\n", "failed to find old API URL in config"},
      {"grpc: [1, 2]\n", "failed to find old API URL in config"},
      {"", "failed to find old API URL in config"},
      {"grpc: {cloud: [\n", "yaml-cpp: error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = updateAppYaml(c.text, "https://api.example");
    ASSERT_FALSE(text);
    EXPECT_THAT(text.error().message(), HasSubstr(c.message));
  }
}

class WebsocketEdit : public ConfigTest {};

// The API address comes from Config() here, not from an argument as in updateAppYaml.
TEST_F(WebsocketEdit, EditsTheFirstTarnwickConfigMapOnly) {
  Config().Brev.CloudAPIBaseURL = "https://api.example";
  // A JSON string literal with its quotes. The raw string keeps each \n as two characters, and
  // decoding the JSON turns them into the line breaks of the YAML text.
  std::string appYaml = R"("grpc:\n  cloud:\n    websocketURL: wss://old\n")";
  std::string objects = Array({
      R"({"kind":"ConfigMap","metadata":{"name":"tarnwick"},"data":{"application.yaml":)" +
          appYaml + "}}",
      R"({"kind":"ConfigMap","metadata":{"name":"tarnwick"},"data":{"application.yaml":)" +
          appYaml + "}}",
  });
  auto edited = updateConfigMapWebsocketURL(objects);
  ASSERT_TRUE(edited) << edited.error().message();
  Json list = Parse(*edited);
  EXPECT_THAT(list[0]["data"]["application.yaml"].get<std::string>(),
              HasSubstr("wss://api.example/system/socket2"));
  // The second map is identical to the first, so it would have changed too had the edit gone on
  // after its first match.
  EXPECT_EQ(list[1], Parse(objects)[1]);

  auto absent = updateConfigMapWebsocketURL(Array({kLast}));
  ASSERT_TRUE(absent);
  // Without a target the text comes back exactly as given, not decoded and encoded again.
  EXPECT_EQ(*absent, Array({kLast}));

  // Once the map is found, its application.yaml must be a string. Data that is no mapping, a
  // missing key and a number all end in the same error, whereas a missing map is no error.
  for (const char* data : {R"("x")", R"({"other":"x"})", R"({"application.yaml":1})"}) {
    SCOPED_TRACE(data);
    auto broken = updateConfigMapWebsocketURL(
        Array({std::string(R"({"kind":"ConfigMap","metadata":{"name":"tarnwick"},"data":)") + data +
               "}"}));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "failed to find config");
  }
}

class ConfigMapEdits : public ConfigTest {};

TEST_F(ConfigMapEdits, ProxyValuesExtendTheConfiguredMapOnEveryCall) {
  // No proxy values are configured yet, so no ConfigMap is added.
  auto unchanged = addConfigMapForHTTPProxyVariablesIfPresent(Array({kLast}), "tn");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, Array({kLast}));

  Config().Kubernetes.ClusterCIDR = "10.42.0.0/16";
  Config().Kubernetes.ServiceCIDR = "10.43.0.0/16";
  Config().Brev.ProxyValues = {{"HTTPS_PROXY", "http://proxy:3128"}, {"no_proxy", "localhost"}};
  // The addresses inside the cluster that must bypass the proxy: the cluster range, the service
  // range and the cluster's DNS suffix, in this order.
  const std::string suffix = "10.42.0.0/16,10.43.0.0/16,.cluster.local";

  auto first = addConfigMapForHTTPProxyVariablesIfPresent(Array({kNamespace, kLast}), "tn");
  ASSERT_TRUE(first) << first.error().message();
  // Works on the first call's output, so both maps end up in one array, the later one after the
  // earlier.
  auto second = addConfigMapForHTTPProxyVariablesIfPresent(*first, "plugins");
  ASSERT_TRUE(second) << second.error().message();
  Json list = Parse(*second);
  EXPECT_THAT(Names(list), ElementsAre("Namespace/tn", "ConfigMap/brev-proxy-config",
                                       "ConfigMap/brev-proxy-config", "Service/last"));
  EXPECT_EQ(list[1]["metadata"]["namespace"], "tn");
  EXPECT_EQ(list[1]["data"], Parse(R"({"HTTPS_PROXY":"http://proxy:3128","no_proxy":"localhost,)" +
                                   suffix + R"("})"));
  EXPECT_EQ(list[2]["metadata"]["namespace"], "plugins");
  // The edit writes the extended no_proxy back to Config(). The second call starts from that value
  // and appends the suffix again, so the result depends on how many calls came before.
  EXPECT_EQ(list[2]["data"]["no_proxy"], "localhost," + suffix + "," + suffix);
  EXPECT_EQ(Config().Brev.ProxyValues["no_proxy"], "localhost," + suffix + "," + suffix);

  Config().Brev.ProxyValues = {{"http_proxy", "http://p"}};
  auto fresh = addConfigMapForHTTPProxyVariablesIfPresent(Array({kLast}), "tn");
  ASSERT_TRUE(fresh);
  // With no configured no_proxy the value is the suffix alone, without a leading comma.
  EXPECT_EQ(Parse(*fresh)[0]["data"]["no_proxy"], suffix);
}

// The configured text is stored unchanged as one string under registries.yaml, and the \n in the
// expected JSON stands for its real line breaks.
TEST_F(ConfigMapEdits, RegistryConfigMapHoldsTheRenderedFile) {
  Config().Setting.HalvexRegistryData = "mirrors:\n  docker.io: {}\n";
  auto edited = addConfigMapForHalvexRegistry(Array({kNamespace, kLast}), "tn");
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(Parse(*edited)[1], Parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"halvex-registries-config","namespace":"tn"},
      "data":{"registries.yaml":"mirrors:\n  docker.io: {}\n"}})"));
}

// Splices spec in as raw JSON, so a test can pass a value of the wrong type. The kind is a
// parameter so that its letter case can vary.
std::string Deployment(const std::string& kind, const std::string& spec) {
  return R"({"kind":")" + kind + R"(","metadata":{"name":"tarnwick"},"spec":)" + spec + "}";
}

// The first Deployment spells its kind in lower case and must still be the one that is edited. The
// second has the same spec and must stay as it was.
TEST(ImageEdit, SetsTheFirstContainerOfTheFirstTarnwickDeployment) {
  std::string spec =
      R"({"replicas":1,"template":{"spec":{"containers":[{"name":"app","image":"old","ports":[{"containerPort":80}]},{"name":"side","image":"side"}]}}})";
  std::string objects = Array({Deployment("deployment", spec), Deployment("Deployment", spec)});
  auto edited = updateTarnwickDeploymentImage(objects, "registry.local/tarnwick:2.0");
  ASSERT_TRUE(edited) << edited.error().message();
  Json list = Parse(*edited);
  Json containers = list[0]["spec"]["template"]["spec"]["containers"];
  // The image is replaced in place and the ports stay. With the pull policy Never, Kubernetes uses
  // an image already present on the node and does not contact a registry.
  EXPECT_EQ(containers[0], Parse(R"({"name":"app","image":"registry.local/tarnwick:2.0",
      "ports":[{"containerPort":80}],"imagePullPolicy":"Never"})"));
  EXPECT_EQ(containers[1], Parse(R"({"name":"side","image":"side"})"));
  EXPECT_EQ(list[1], Parse(objects)[1]);

  auto absent = updateTarnwickDeploymentImage(Array({kLast}), "x");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, Array({kLast}));
}

// The edit walks down from spec through template and its inner spec to containers, and reports the
// first step it cannot take. A value of the wrong type counts as missing: a template that is a
// list gives the same kind of message as no template, and an empty containers list fails like a
// mapping.
TEST(ImageEdit, MissingPartsFailWithTheirMessage) {
  struct Case {
    const char* spec;
    const char* message;
  } cases[] = {
      {R"("x")", "failed to update tarnwick deployment - no spec found"},
      {R"({"template":[]})", "failed to update tarnwick deployment - no template found"},
      {R"({"template":{}})", "failed to update tarnwick deployment - no template spec found"},
      {R"({"template":{"spec":{"containers":[]}}})",
       "failed to update tarnwick deployment - no containers found"},
      {R"({"template":{"spec":{"containers":{}}}})",
       "failed to update tarnwick deployment - no containers found"},
      {R"({"template":{"spec":{"containers":["app"]}}})",
       "failed to update tarnwick deployment - first container is not a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto edited = updateTarnwickDeploymentImage(Array({Deployment("Deployment", c.spec)}), "img");
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), c.message);
  }
}

// Replaces the file service with a fake, so the HSM configuration file comes from memory and no
// test depends on the host's files.
class HsmObjects : public ConfigTest {
 protected:
  HsmObjects() : files_(std::make_unique<testing::FakeFileOperation>()) {}
  // Registers the file and points Config() at it in one step, so that path and content agree.
  // Calling it again adds another file and switches to it; the content is the same for any path.
  void ConfigFile(const std::string& path) {
    files_->files[path] = "[slots]\n";
    Config().HSM.ConfigFile = path;
    Config().HSM.ClientPath = "/opt/hsm";
    Config().HSM.LibPath = "/opt/hsm/lib/libhsm.so";
  }
  ScopedService<FileOperation, testing::FakeFileOperation> files_;
};

// Carries fields the HSM edit has no interest in, such as runtimeClassName, resizePolicy and
// status, to show that they survive. The first container already has env and volumeMounts lists
// and the second has neither, which covers both extending a list and creating one.
const char* kTarnwickDeployment = R"({"apiVersion":"apps/v1","kind":"Deployment",
  "metadata":{"name":"tarnwick","namespace":"tn"},
  "spec":{"selector":{"matchLabels":{"app":"tarnwick"}},"template":{"spec":{
    "runtimeClassName":"kata","containers":[
      {"name":"app","env":[{"name":"A","value":"1"}],"volumeMounts":[{"name":"data","mountPath":"/data"}]},
      {"name":"side","resizePolicy":[{"resourceName":"cpu","restartPolicy":"NotRequired"}]}],
    "volumes":[{"name":"data","emptyDir":{}}]}}},
  "status":{"observedGeneration":3}})";

TEST_F(HsmObjects, AddsStorageAndMountsKeepingTheDeploymentsOtherFields) {
  const std::string configFile = "/etc/softhsm/softhsm2.conf";
  const std::string dirPart = "/etc/softhsm";
  ConfigFile(configFile);
  auto edited = addHSMObjects(Array({kNamespace, kTarnwickDeployment, kLast}), "tn");
  ASSERT_TRUE(edited) << edited.error().message();
  Json list = Parse(*edited);
  // The Deployment is changed where it stands, and the five new objects go in before the last
  // element in this order.
  EXPECT_THAT(Names(list),
              ElementsAre("Namespace/tn", "Deployment/tarnwick", "ConfigMap/hsm-client-files",
                          "ConfigMap/hsm-client-config", "StorageClass/local-storage",
                          "PersistentVolume/pv-hsm-client", "PersistentVolumeClaim/pvc-hsm-client",
                          "Service/last"));
  EXPECT_EQ(list[2]["data"], Parse(R"({"clientPath":"/opt/hsm","configFilePath":")" + configFile +
                                   R"(","libPath":"/opt/hsm/lib/libhsm.so"})"));
  // The key is the bare file name, which the subPath of the mount below has to match.
  EXPECT_EQ(list[3]["data"], Parse(R"({"softhsm2.conf":"[slots]\n"})"));
  // Kubernetes requires node affinity on a local volume, because its path exists on one particular
  // node.
  EXPECT_EQ(list[5]["spec"],
            Parse(R"({"capacity":{"storage":"150Mi"},"accessModes":["ReadWriteOnce"],
      "persistentVolumeReclaimPolicy":"Delete","storageClassName":"local-storage","volumeMode":"Filesystem",
      "local":{"path":"/opt/hsm"},"nodeAffinity":{"required":{"nodeSelectorTerms":[{"matchExpressions":[
      {"key":"kubernetes.io/hostname","operator":"In","values":["tarnwick-node"]}]}]}}})"));
  // Class, access mode and size agree with the volume above, which the claim needs in order to
  // bind to it.
  EXPECT_EQ(list[6]["spec"], Parse(R"({"accessModes":["ReadWriteOnce"],
      "resources":{"requests":{"storage":"150Mi"}},"storageClassName":"local-storage"})"));
  EXPECT_EQ(list[6]["metadata"]["namespace"], "tn");

  // Everything the edit does not touch is still there.
  Json want = Parse(kTarnwickDeployment);
  // The expected Deployment is the original with the additions applied by hand, so comparing it
  // whole also catches a field that was dropped or altered.
  Json& pod = want["spec"]["template"]["spec"];
  // The subPath mounts a single file at the configuration path. Mounting the volume without it
  // would put a directory there.
  Json mounts = Parse(R"([{"name":"hsm-client-volume","mountPath":"/opt/hsm"},
      {"name":"hsm-config-volume","readOnly":true,"mountPath":")" +
                      configFile + R"(","subPath":"softhsm2.conf"}])");
  Json env = Parse(R"([{"name":"SOFTHSM2_CONF","value":")" + configFile + R"("},
      {"name":"ChrystokiConfigurationPath","value":")" +
                   dirPart + R"("},
      {"name":"ChrystokiConfigurationFile","value":"softhsm2.conf"}])");
  // Both containers get the mounts and variables, after their own entries. Where a container lacks
  // the list, the first push_back creates it.
  for (Json& container : pod["containers"]) {
    for (const Json& m : mounts) container["volumeMounts"].push_back(m);
    for (const Json& e : env) container["env"].push_back(e);
  }
  pod["volumes"].push_back(Parse(
      R"({"name":"hsm-client-volume","persistentVolumeClaim":{"claimName":"pvc-hsm-client"}})"));
  pod["volumes"].push_back(
      Parse(R"({"name":"hsm-config-volume","configMap":{"name":"hsm-client-config"}})"));
  EXPECT_EQ(list[1], want);
}

// The file /etc/Chrystoki.conf needs no variables. Another location is passed on split at its last
// slash, so /etc/hsm/Chrystoki.conf gives /etc/hsm and Chrystoki.conf. The softhsm2.conf file gets
// its full path in SOFTHSM2_CONF as well.
TEST_F(HsmObjects, EnvironmentDependsOnTheConfigFilePath) {
  struct Case {
    const char* path;
    std::vector<std::string> env;
  } cases[] = {
      {"/etc/Chrystoki.conf", {}},
      {"/etc/hsm/Chrystoki.conf",
       {"ChrystokiConfigurationPath=/etc/hsm", "ChrystokiConfigurationFile=Chrystoki.conf"}},
      {"/etc/softhsm2.conf",
       {"SOFTHSM2_CONF=/etc/softhsm2.conf", "ChrystokiConfigurationPath=/etc",
        "ChrystokiConfigurationFile=softhsm2.conf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ConfigFile(c.path);
    auto edited = addHSMObjects(Array({kTarnwickDeployment, kLast}), "tn");
    ASSERT_TRUE(edited) << edited.error().message();
    // The second container has no variables of its own, so whatever is found there was added by
    // the edit.
    Json side = Parse(*edited)[0]["spec"]["template"]["spec"]["containers"][1];
    std::vector<std::string> env;
    // The default covers the first row, where no variable is added and the env key may be absent.
    for (const Json& e : side.value("env", Json::array())) {
      env.push_back(e["name"].get<std::string>() + "=" + e["value"].get<std::string>());
    }
    EXPECT_EQ(env, c.env);
  }
}

// The first row shows that this edit compares the kind with its letter case: "deployment" is not
// found here, although isTargetDeployment accepts it. The other rows have a matching Deployment
// whose inner parts are missing or of the wrong type.
TEST_F(HsmObjects, Failures) {
  // The file must be readable, so that the errors below come from the Deployment and not from
  // reading the configuration.
  ConfigFile("/etc/softhsm2.conf");
  struct Case {
    std::string objects;
    const char* message;
  } cases[] = {
      {Array({R"({"kind":"deployment","metadata":{"name":"tarnwick"}})", kLast}),
       R"(failed to create volume mounts deployment "tarnwick" not found)"},
      {Array({R"({"kind":"Deployment","metadata":{"name":"tarnwick"},"spec":{}})", kLast}),
       "failed to create volume mounts deployment has no pod template"},
      {Array({Deployment("Deployment",
                         R"({"template":{"spec":{"containers":[{"volumeMounts":{}}]}}})")}),
       R"(failed to create volume mounts "volumeMounts" is not a list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objects);
    auto edited = addHSMObjects(c.objects, "tn");
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), c.message);
  }
  // This path was never registered with the fake, so the read fails, and its message is passed on
  // without a prefix.
  Config().HSM.ConfigFile = "/etc/missing.conf";
  auto unreadable = addHSMObjects(Array({kTarnwickDeployment}), "tn");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "open /etc/missing.conf: no such file or directory");
}

// Kubernetes expects the values under data in base64, so 4711 appears as NDcxMQ==. The generator
// returns an array with one object, not a bare object.
TEST(HsmSecret, CarriesTheValuesInBase64WithTheMakersLabels) {
  auto secret = GenerateHsmConfigSecretObject("part-1", "4711", SecureBytes("1234"));
  ASSERT_TRUE(secret) << secret.error().message();
  Json list = Parse(std::string(secret->view()));
  ASSERT_EQ(list.size(), 1u);
  // Taken from the constant, so the expected label keys follow it if it changes.
  std::string prefix(appliance::kLabelPrefix);
  EXPECT_EQ(list[0], Parse(R"({"apiVersion":"v1","kind":"Secret",
      "metadata":{"name":"hsm-config","namespace":"tarnwick","labels":{")" +
                           prefix + R"(/owner":"tarnwick",")" + prefix +
                           R"(/secret-id":"hsm-config"}},"type":"Opaque",
      "data":{"partitionLabel":"cGFydC0x","partitionSerialNumber":"NDcxMQ==","pin":"MTIzNA=="}})"));

  auto inserted = addHsmConfigSecretToBootstrapObjects(Array({kNamespace, kLast}), "part-1", "4711",
                                                       SecureBytes("1234"));
  ASSERT_TRUE(inserted) << inserted.error().message();
  Json objects = Parse(*inserted);
  EXPECT_THAT(Names(objects), ElementsAre("Namespace/tn", "Secret/hsm-config", "Service/last"));
  // Both functions must build the same Secret. Its namespace stays tarnwick even though the
  // surrounding objects belong to tn.
  EXPECT_EQ(objects[1], list[0]);
}

}  // namespace
}  // namespace brev
