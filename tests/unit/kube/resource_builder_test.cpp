/*
 * Checks how ResourceBuilder turns a JSON object into a REST path and namespace with the help of
 * the server's discovery lists, and how it then creates the object. Most tests register canned
 * answers on a fake transport, call Resolve, and pass its result to Create or compare the error
 * text. The last test sends a hundred objects to the simulator and counts the requests. Discovery
 * results are cached for the whole process, so the tests reset that cache to stay independent of
 * each other and of their order.
 */
#include "kube/resource_builder.h"

#include <gtest/gtest.h>

#include "kube_fakes.h"
#include "kube_sim.h"

namespace brev {
namespace {

using namespace brev::kube_testing;

// Builds a discovery answer from tuples of resource name, kind and whether the resource is
// namespaced. Resolve needs the first for the path, the second for the match and the third for the
// scope.
Json discovery(std::vector<std::tuple<std::string, std::string, bool>> resources) {
  Json list{{"kind", "APIResourceList"}, {"resources", Json::array()}};
  for (auto& [name, kind, namespaced] : resources) {
    list["resources"].push_back(Json{{"name", name}, {"kind", kind}, {"namespaced", namespaced}});
  }
  return list;
}

Json object(const std::string& apiVersion, const std::string& kind, const std::string& name,
            const std::string& ns = "") {
  Json o{{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", {{"name", name}}}};
  // With an empty ns the field is left out altogether, which lets a case test what Resolve does
  // when an object names no namespace.
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

class ResourceBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache outlives any one builder, so an entry from an earlier test could otherwise hide
    // the answers registered below.
    ResourceBuilder::ResetDiscoveryCache();
    transport = std::make_shared<FakeTransport>();
    RestConfig config;
    config.server = "https://fake:6443";
    client = std::make_shared<ApiClient>(config, transport);
    transport->Answer("GET", "/api/v1", 200,
                      discovery({{"namespaces", "Namespace", false},
                                 {"configmaps", "ConfigMap", true},
                                 {"pods/log", "Pod", true}}));
    transport->Answer("GET", "/apis/rbac.authorization.k8s.io/v1", 200,
                      discovery({{"clusterroles", "ClusterRole", false}}));
  }
  void TearDown() override { ResourceBuilder::ResetDiscoveryCache(); }
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<ApiClient> client;
};

TEST_F(ResourceBuilderTest, MapsKindsAndScopes) {
  // The cases differ in where the namespace comes from. A ConfigMap without one goes to "default",
  // while cluster-scoped kinds end with an empty one, even where the object carries a namespace,
  // as the ClusterRole with "ignored" does.
  struct Case {
    Json object;
    std::string path;
    std::string nameSpace;
  } cases[] = {
      {object("v1", "ConfigMap", "a", "tarnwick"), "/api/v1/namespaces/tarnwick/configmaps",
       "tarnwick"},
      {object("v1", "ConfigMap", "b"), "/api/v1/namespaces/default/configmaps", "default"},
      {object("v1", "Namespace", "tarnwick"), "/api/v1/namespaces", ""},
      {object("rbac.authorization.k8s.io/v1", "ClusterRole", "r", "ignored"),
       "/apis/rbac.authorization.k8s.io/v1/clusterroles", ""},
      // The server picks the name from the prefix.
      {Json{{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"generateName", "crypto-secret-"}, {"namespace", "tarnwick"}}}},
       "/api/v1/namespaces/tarnwick/configmaps", "tarnwick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object.dump());
    ResourceBuilder builder(client);
    auto info = builder.Resolve(c.object);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->nameSpace, c.nameSpace);
    // Registered under the path the case expects and after Resolve, because the answer echoes the
    // resolved object.
    transport->Answer("POST", c.path, 201, info->object);
    auto created = builder.Create(*info);
    ASSERT_TRUE(created) << created.error().message();
    auto sent = Json::parse(transport->Requests().back().body);
    // Looks at the body that was sent, not just at the resolved info: the default namespace must
    // have been written into the object and the ignored one taken out. A missing field reads as ""
    // here.
    EXPECT_EQ(sent["metadata"].value("namespace", ""), c.nameSpace);
  }
  // Discovery is shared by every builder of the process.
  EXPECT_EQ(transport->Count("GET", "/api/v1"), 1);
  // Four of the five cases use v1 and one uses the rbac group, each with a new builder, yet each
  // list is fetched once.
  EXPECT_EQ(transport->Count("GET", "/apis/rbac.authorization.k8s.io/v1"), 1);
}

TEST_F(ResourceBuilderTest, UnservedKindsAndBadObjectsAreErrors) {
  // The first case asks for a kind that the v1 list lacks, the second for a group version with no
  // registered answer, and both must give the same form of message. The other two fail on the
  // object's own fields.
  struct Case {
    Json object;
    std::string message;
  } cases[] = {
      {object("v1", "Widget", "w"), "no matches for kind \"Widget\" in version \"v1\""},
      {object("example.com/v1", "Gadget", "g"),
       "no matches for kind \"Gadget\" in version \"example.com/v1\""},
      {Json{{"kind", "ConfigMap"}, {"metadata", {{"name", "x"}}}},
       "object has no apiVersion or kind"},
      {object("v1", "ConfigMap", ""), "a ConfigMap object has no metadata.name"},
  };
  ResourceBuilder builder(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object.dump());
    auto info = builder.Resolve(c.object);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), c.message);
  }
}

// A discovery answer or an object with a field of the wrong type is an
// error that names the field, never an exception out of the JSON reader,
// and never a kind silently taken as unserved or cluster-scoped.
TEST_F(ResourceBuilderTest, WrongTypedFieldsAreNamed) {
  Json resource{{"name", "widgets"}, {"kind", "Widget"}, {"namespaced", true}};
  // Copies the valid resource and replaces one field, so a case has a single fault in its
  // discovery answer. Calling it with "kind" and "Widget" changes nothing, which gives the cases
  // about a bad object a good answer, so their error has to come from the object.
  auto with = [&](const char* field, Json value) {
    Json r = resource;
    r[field] = std::move(value);
    return Json{{"kind", "APIResourceList"}, {"resources", {r}}};
  };
  const std::string at = "the answer to GET /apis/example.com/v1: ";
  struct Case {
    const char* name;
    Json discovery;
    Json object;
    std::string message;
  } cases[] = {
      {"name", with("name", 5), object("example.com/v1", "Widget", "w", "ns"),
       at + "resources[0]: name is a number, not a text"},
      {"kind", with("kind", Json::array({"Widget"})), object("example.com/v1", "Widget", "w", "ns"),
       at + "resources[0]: kind is a list, not a text"},
      {"namespaced", with("namespaced", "true"), object("example.com/v1", "Widget", "w", "ns"),
       at + "resources[0]: namespaced is a text, not a boolean"},
      {"resources", Json{{"resources", "widgets"}}, object("example.com/v1", "Widget", "w", "ns"),
       at + "resources is a text, not a list"},
      {"no resources", Json::object(), object("example.com/v1", "Widget", "w", "ns"),
       at + "the answer has no \"resources\""},
      {"element", Json{{"resources", {7}}}, object("example.com/v1", "Widget", "w", "ns"),
       at + "resources[0] is a number, not an object"},
      {"object apiVersion", with("kind", "Widget"),
       Json{{"apiVersion", 1}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}}},
       "the object: apiVersion is a number, not a text"},
      {"object metadata", with("kind", "Widget"),
       Json{{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", 5}},
       "the object: metadata is a number, not an object"},
      {"object namespace", with("kind", "Widget"),
       Json{{"apiVersion", "example.com/v1"},
            {"kind", "Widget"},
            {"metadata", {{"name", "w"}, {"namespace", false}}}},
       "the object: metadata.namespace is a boolean, not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case serves a different answer under the same path, so nothing may remain from the case
    // before.
    ResourceBuilder::ResetDiscoveryCache();
    transport->Replace("GET", "/apis/example.com/v1", 200, c.discovery);
    ResourceBuilder builder(client);
    auto info = builder.Resolve(c.object);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), c.message);
  }
}

TEST_F(ResourceBuilderTest, CreateOfAnExistingObjectFails) {
  ResourceBuilder builder(client);
  auto info = builder.Resolve(object("v1", "ConfigMap", "c", "ns"));
  ASSERT_TRUE(info);
  // The server's message must come through unchanged, and its reason must stay available to Is, so
  // that callers need not compare texts.
  transport->Answer("POST", "/api/v1/namespaces/ns/configmaps", 409,
                    Status(409, "AlreadyExists", "configmaps \"c\" already exists"));
  auto created = builder.Create(*info);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "configmaps \"c\" already exists");
  EXPECT_TRUE(created.error().Is("AlreadyExists"));
}

TEST(ResourceBuilderSimTest, HundredMixedObjectsCostOneCreateEachAndDiscoveryOnce) {
  if (!KubeSim::Available()) GTEST_SKIP() << "sim/kube-sim is not in this tree";
  KubeSim sim;
  ASSERT_TRUE(sim.Start());
  auto control = sim.Control();
  ASSERT_TRUE(control);
  // Forces discovery to run again within the counted requests; a filled cache would hide the GETs
  // that this test counts.
  ResourceBuilder::ResetDiscoveryCache();
  ASSERT_TRUE(control->Delete("/_sim/requests"));

  std::vector<Json> objects;
  // The namespace comes first because the objects are created in list order and three of the kinds
  // below live in it.
  objects.push_back(object("v1", "Namespace", "bulk"));
  // The list already holds one object, so i runs from 0 to 98 and adds 99. Remainders 0 to 3 come
  // up 20 times each and remainder 4 comes up 19 times (4, 9, ... 94), which gives the counts
  // checked at the end.
  for (int i = 0; objects.size() < 100; ++i) {
    std::string n = std::to_string(i);
    switch (i % 5) {
      case 0: objects.push_back(object("v1", "ConfigMap", "cm-" + n, "bulk")); break;
      case 1: objects.push_back(object("v1", "Secret", "secret-" + n, "bulk")); break;
      case 2: objects.push_back(object("v1", "ServiceAccount", "sa-" + n, "bulk")); break;
      case 3: {
        Json role = object("rbac.authorization.k8s.io/v1", "ClusterRole", "role-" + n);
        role["rules"] = Json::array();
        objects.push_back(role);
        break;
      }
      default: {
        Json sc = object("storage.k8s.io/v1", "StorageClass", "sc-" + n);
        sc["provisioner"] = "kubernetes.io/no-provisioner";
        objects.push_back(sc);
      }
    }
  }
  for (const auto& o : objects) {
    ResourceBuilder builder(control);  // a fresh builder per object, as bootstrap does
    auto info = builder.Resolve(o);
    ASSERT_TRUE(info) << info.error().message();
    auto created = builder.Create(*info);
    ASSERT_TRUE(created) << created.error().message();
  }

  auto log = control->Get("/_sim/requests");
  ASSERT_TRUE(log);
  Json counts = (*log)["counts"];
  int posts = 0;
  for (const auto& [key, n] : counts.items()) {
    // rfind with position 0 matches at the start of the key only, so it works as a prefix test.
    if (key.rfind("POST ", 0) == 0) posts += n.get<int>();
    if (key.rfind("GET ", 0) == 0) {
      EXPECT_EQ(n.get<int>(), 1) << key;  // each discovery document once
    }
  }
  // 1 namespace + 4 kinds of 20 + 19 storage classes = 100, so no create was repeated or left out.
  EXPECT_EQ(posts, 100);
  // A path missing from the counts reads as 0 and fails the comparison instead of throwing.
  EXPECT_EQ(counts.value("POST /api/v1/namespaces/bulk/configmaps", 0), 20);
  EXPECT_EQ(counts.value("POST /apis/storage.k8s.io/v1/storageclasses", 0), 19);
  // Keeps the simulator's discovery lists from reaching later tests in this process.
  ResourceBuilder::ResetDiscoveryCache();
}

}  // namespace
}  // namespace brev
