// Registration, recovery and bootstrap application end to end against the
// simulated cloud service and the simulated cluster.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "bootstrap/bootstrap_application.h"
#include "bootstrap/cloud_registration.h"
#include "config/configuration.h"
#include "fakes/cloud_sim.h"
#include "fakes/dek_file_writer.h"
#include "fakes/recording_logger.h"
#include "fakes/scoped_config.h"
#include "kube/kube_client_factory.h"
#include "kube/kube_fakes.h"
#include "kube/kube_sim.h"
#include "kube/resource_builder.h"
#include "test_support.h"

namespace brev {
namespace {

using kube_testing::KubeSim;
using testing::CloudSim;
using testing::ScopedEnv;
using testing::ScopedRecordingLogger;
using testing::TempDir;

// Decodes padded standard base64. The output starts as long as the text, which is always enough
// because decoding shrinks it, and is then cut to the real size: "YWJj" takes 4 bytes and leaves
// 3.
std::string base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    // Malformed text gives the same empty result as empty text, so callers check the size or parse
    // what they get.
    return "";
  }
  out.resize(size);
  return out;
}

// Where the simulated cluster receives the creation of `object`.
std::string collectionOf(const Json& object) {
  // Maps a kind to its API prefix and plural resource name, which cannot be derived from the
  // object alone.
  static const std::map<std::string, std::pair<std::string, std::string>> kinds = {
      {"Namespace", {"/api/v1", "namespaces"}},
      {"ServiceAccount", {"/api/v1", "serviceaccounts"}},
      {"Secret", {"/api/v1", "secrets"}},
      {"ConfigMap", {"/api/v1", "configmaps"}},
      {"Service", {"/api/v1", "services"}},
      {"Deployment", {"/apis/apps/v1", "deployments"}},
      {"ClusterRole", {"/apis/rbac.authorization.k8s.io/v1", "clusterroles"}},
      {"ClusterRoleBinding", {"/apis/rbac.authorization.k8s.io/v1", "clusterrolebindings"}},
      {"MutatingWebhookConfiguration",
       {"/apis/admissionregistration.k8s.io/v1", "mutatingwebhookconfigurations"}},
      {"CustomResourceDefinition", {"/apis/apiextensions.k8s.io/v1", "customresourcedefinitions"}},
  };
  std::string kind = object["kind"];
  // Cluster-wide objects such as a Namespace or ClusterRole carry no namespace; the empty default
  // marks them for the shorter path below.
  std::string ns = object["metadata"].value("namespace", "");
  // A Knative service has the kind "Service" too, so the API version must be looked at before the
  // table, which would send it to the core services.
  if (object["apiVersion"] == "serving.knative.dev/v1") {
    return "/apis/serving.knative.dev/v1/namespaces/" + ns + "/services";
  }
  // A kind that is not in the table throws here, so a new kind in the fixture needs a row above.
  auto [prefix, plural] = kinds.at(kind);
  // A ConfigMap in plugins gives /api/v1/namespaces/plugins/configmaps; a ClusterRole gives
  // /apis/rbac.authorization.k8s.io/v1/clusterroles.
  return ns.empty() ? prefix + "/" + plural : prefix + "/namespaces/" + ns + "/" + plural;
}

// Some tests feed this text straight to the bootstrap, and the registration test also derives the
// expected order of creations from it, so the order of objects in the fixture matters.
std::string fixtureText() {
  return testing::ReadFile(std::filesystem::path(BREVCTL_SOURCE_DIR) / "sim" / "fixtures" /
                           "bootstrap_objects.json");
}

// One simulated cloud serves the whole suite, while each test that needs a cluster starts its own
// with StartCluster. SetUp clears the cloud's faults and request log, so a test may count requests
// from zero, but pairing codes stay known to the cloud and must be new each time. Creations and
// Exists need StartCluster first; kube and control are null until then.
class BootstrapSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!CloudSim::Available() || !KubeSim::Available()) return;
    cloud = new CloudSim();
    // A failed start leaves the pointer null just like a missing simulator. SetUp tells the two
    // apart: missing simulators skip the test, a failed start fails it.
    if (!cloud->Start()) {
      delete cloud;
      cloud = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete cloud;
    cloud = nullptr;
  }

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies need no check of their
    // own for the simulators.
    if (!CloudSim::Available() || !KubeSim::Available()) {
      GTEST_SKIP() << "sim/cloud-sim or sim/kube-sim is not in this tree";
    }
    if (!KubeSim::Unavailable().empty()) GTEST_SKIP() << KubeSim::Unavailable();
    ASSERT_NE(cloud, nullptr) << "cloud-sim did not start";
    Config().Setting.Silent = true;
    // Long enough for a normal run; tests that expect a time-out lower it themselves.
    Config().Setting.TimeoutSeconds = 30;
    Config().Brev.BrevLocation = "Lab 7";
    Config().Brev.CloudAPIBaseURL = cloud->Url();
    // What was discovered on an earlier test's cluster must not answer for the new one. It would
    // also hide discovery requests from the registration test, which counts them.
    ResourceBuilder::ResetDiscoveryCache();
    // The cloud outlives each test, so a leftover fault would hit the next one and leftover
    // requests would break checks such as exactly one request sent.
    ASSERT_TRUE(cloud->Control("DELETE", "/_sim/faults").is_object());
    ASSERT_TRUE(cloud->Control("DELETE", "/_sim/requests").is_object());
  }

  // A fresh simulated cluster for one test.
  void StartCluster() {
    // A second call within one test replaces the cluster of the first, which the table of workload
    // failures relies on for each of its cases.
    kube = std::make_unique<KubeSim>();
    ASSERT_TRUE(kube->Start({"--ready-delay", "0.2"})) << "kube-sim did not start";
    kube->ClearRequests();  // a shared real cluster has seen other tests
    control = kube->Control();
    ASSERT_TRUE(control);
  }

  // A code of the simulated cloud that no other test uses.
  std::string NewCode(const std::string& kind, const std::string& mode) {
    // Static because the cloud remembers codes across the suite. The number makes each one unique:
    // the first call might give code-pairing-KEY-1 and the next code-recovery-OFF-2.
    static int counter = 0;
    std::string code = "code-" + kind + "-" + mode + "-" + std::to_string(++counter);
    Json made =
        cloud->Control("POST", "/_sim/codes", {{"code", code}, {"kind", kind}, {"mode", mode}});
    // Keeps the cloud's description of the latest code only, so a test that compares the id or
    // tenant must read it before asking for another code.
    codeInfo = made;
    return code;
  }

  // "POST <path>" of every creation the cluster received, in order.
  std::vector<std::string> Creations() {
    // Read from the request log, not from the objects that exist, so a creation that was answered
    // with an error is listed as well.
    std::vector<std::string> out;
    Json log = kube->Requests();
    for (const auto& r : log["requests"]) {
      if (r["method"] == "POST") out.push_back(r["path"].get<std::string>());
    }
    return out;
  }

  // A GET that yields no value reads as absent, whatever the cause. Being a GET, it does not show
  // up in Creations.
  bool Exists(const std::string& path) { return control->Get(path).has_value(); }

  void ExpectNoSecretLogged(testing::RecordingLogger& log,
                            const std::vector<std::string>& secrets) {
    // The entries are walked under the logger's own mutex, so a message logged from another thread
    // cannot change the list meanwhile.
    std::lock_guard lock(log.mutex);
    for (const auto& entry : log.entries) {
      for (const auto& secret : secrets) {
        // An empty string is found at position 0 of every message and would fail the check each
        // time.
        if (secret.empty()) continue;
        EXPECT_EQ(entry.message.find(secret), std::string::npos)
            << "a secret in the log: " << entry.message;
      }
    }
  }

  // The cloud environment: trust the simulator's authority only, no proxy.
  ScopedEnv certFile{"SSL_CERT_FILE", cloud ? std::optional(cloud->CaFile()) : std::nullopt};
  // These members are set when the fixture object is built, which is after SetUpTestSuite and
  // before SetUp. The shared cloud is therefore already known here, or null if it is not
  // available.
  ScopedEnv certDir{"SSL_CERT_DIR", std::nullopt};
  ScopedEnv proxies[6] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                          {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};

  static CloudSim* cloud;
  testing::ScopedConfig config;
  std::unique_ptr<KubeSim> kube;
  // The test's own client, used to inspect and steer the cluster beside the run under test. It is
  // declared after kube so that it is destroyed before the cluster it talks to.
  std::shared_ptr<ApiClient> control;
  Json codeInfo;
};

CloudSim* BootstrapSimTest::cloud = nullptr;

TEST_F(BootstrapSimTest, RegistrationCreatesTheApplianceInOrderWithWorkingCredentials) {
  StartCluster();
  ScopedRecordingLogger log;
  // The proxy and registry settings account for the three host config maps expected below: the
  // proxy one in tarnwick and in plugins, the registry one in tarnwick.
  Config().Brev.ProxyValues = {{"http_proxy", "http://proxy.lab:3128"}};
  Config().Kubernetes.ClusterCIDR = "10.42.0.0/16";
  Config().Kubernetes.ServiceCIDR = "10.43.0.0/16";
  Config().Setting.HalvexRegistry = true;
  Config().Setting.HalvexRegistryData = "mirrors: {}\n";
  std::string code = NewCode("pairing", "KEY");

  // The two calls are chained as in a real installation: the first trades the code for a JSON
  // array of objects, the second creates them in the cluster. The count is taken from the same
  // text in between.
  auto objects =
      GetBootstrapObjects(PairingKind::Register, DevelopmentMode::Off, "", cloud->Url(), code);
  ASSERT_TRUE(objects) << objects.error().message();
  auto count = GetBootstrapObjectsCount(*objects);
  ASSERT_TRUE(count);
  auto done = BootstrapBrevinode(kube->Kubeconfig(), *objects, "");
  ASSERT_TRUE(done) << done.error().message();

  // Order: the cloud's objects but the last, the last, the host's config
  // maps, and the runtime config map that registration appended.
  Json fixture = Json::parse(fixtureText());
  std::vector<std::string> expected;
  for (const Json& o : fixture) expected.push_back(collectionOf(o));
  // Yields tarnwick, plugins, tarnwick. The sequence is part of the check, since the whole list is
  // compared element by element.
  for (int i = 0; i < 3; ++i) {
    expected.push_back(i == 1 ? "/api/v1/namespaces/plugins/configmaps"
                              : "/api/v1/namespaces/tarnwick/configmaps");
  }
  expected.push_back("/api/v1/namespaces/tarnwick/configmaps");
  EXPECT_EQ(Creations(), expected);
  // The count covers the objects from the cloud and the appended runtime config map, but not the
  // host's three. With 20 fixture objects it is 21, and 24 creations are expected.
  EXPECT_EQ(*count + 3, expected.size());
  for (const char* path :
       {"/api/v1/namespaces/tarnwick/configmaps/brev-proxy-config",
        "/api/v1/namespaces/plugins/configmaps/brev-proxy-config",
        "/api/v1/namespaces/tarnwick/configmaps/halvex-registries-config",
        "/api/v1/namespaces/tarnwick/configmaps/tarnwick-runtime-config",
        "/apis/serving.knative.dev/v1/namespaces/plugins/services/brev-plugin-echo"}) {
    EXPECT_TRUE(Exists(path)) << path;
  }
  // Discovery of each group version once for the whole run.
  Json requests = kube->Requests();
  // The keys are a method and a path. Those under /api or /apis without a namespace in the path
  // include the discovery requests, and none of them may occur twice.
  for (auto& [key, n] : requests["counts"].items()) {
    if (key.rfind("GET /api", 0) == 0 && key.find("/namespaces") == std::string::npos) {
      EXPECT_LE(n.get<int>(), 1) << key;
    }
  }

  // What was sent: the registration headers and a fresh public key.
  Json sent = cloud->Requests();
  // Fatal because the checks below index the first entry; it also shows that registration takes a
  // single request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"].value("TarnwickVersion", ""), "2");
  EXPECT_EQ(sent[0]["headers"].value("Accept", ""), "application/json");
  EXPECT_FALSE(sent[0]["headers"].contains("Authorization"));
  EXPECT_EQ(sent[0]["body"]["location"], "Lab 7");
  EXPECT_EQ(sent[0]["body"]["encryptionType"], "SOFTWARE");
  // This test configures no key file, so the request must not carry key information.
  EXPECT_FALSE(sent[0]["body"].contains("dekInfo"));
  std::string publicKeyPem = sent[0]["body"]["publicKey"];

  // The credentials in the cluster sign what the sent public key verifies.
  auto secret = control->Get("/api/v1/namespaces/tarnwick/secrets/client-credentials");
  ASSERT_TRUE(secret);
  // There are two layers of base64: the secret's data wraps the credentials file, and the private
  // key inside that file is encoded once more.
  std::string credentialsText = base64Decode((*secret)["data"]["client-credentials.json"]);
  Json credentials = Json::parse(credentialsText);
  std::string tenant = codeInfo["tenantId"];
  EXPECT_EQ(credentials["clientId"], codeInfo["id"]);
  EXPECT_EQ(credentials["tenantId"], tenant);
  EXPECT_EQ(credentials["accessTokenUri"], cloud->Url() + "/v1/oauth2/v2.0/" + tenant + "/token");
  EXPECT_EQ(credentials["publicKey"], publicKeyPem);
  std::string seed = base64Decode(credentials["privateKey"]);
  // The libsodium call below reads exactly 32 bytes from this pointer, so a shorter seed must stop
  // the test here.
  ASSERT_EQ(seed.size(), 32u);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // Rebuilds the key pair from the stored seed and signs with libsodium, while OpenSSL verifies
  // with the PEM key that was sent. Success proves that both halves belong together and that the
  // PEM form can be read by another library.
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  const std::string message = "brevinode token request";
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk);
  // The memory BIO refers to the string's own buffer, which has to stay alive until the key is
  // parsed. The parsed key does not depend on it, so the BIO can go right after.
  BIO* bio = BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing; OpenSSL then accepts only the
  // one-shot verify call used below, not the update and final pair.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(
      EVP_DigestVerify(ctx, signature, sizeof signature,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
      1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  // The admission material and trust store reached the cluster.
  auto trusted = control->Get("/api/v1/namespaces/tarnwick/configmaps/trusted-ca-certificates");
  ASSERT_TRUE(trusted);
  EXPECT_NE((*trusted)["data"]["ca-bundle.crt"].get<std::string>().find("BEGIN CERTIFICATE"),
            std::string::npos);
  auto runtime = control->Get("/api/v1/namespaces/tarnwick/configmaps/tarnwick-runtime-config");
  ASSERT_TRUE(runtime);
  // The mode given when the code was made travels through the cloud's answer into the cluster.
  EXPECT_EQ((*runtime)["data"]["mode"], "KEY");

  EXPECT_TRUE(log->Has(LogLevel::Info, "Brevinode registration successful"));
  EXPECT_TRUE(
      log->Has(LogLevel::Debug, "Brevinode Registration id=" + codeInfo["id"].get<std::string>()));
  // The private key is looked for in its encoded form and inside the encoded file, as these are
  // the forms the program handles. The id is left out, since it is logged on purpose.
  ExpectNoSecretLogged(*log, {code, credentials["privateKey"].get<std::string>(),
                              (*secret)["data"]["client-credentials.json"].get<std::string>()});
}

TEST_F(BootstrapSimTest, RecoveryWithAdmissionOffStartsInDetectionMode) {
  StartCluster();
  ScopedRecordingLogger log;
  // The mode OFF is what the DETECTION_MODE check at the end depends on.
  std::string code = NewCode("recovery", "OFF");
  auto objects =
      GetBootstrapObjects(PairingKind::Recover, DevelopmentMode::Off, "", cloud->Url(), code);
  ASSERT_TRUE(objects) << objects.error().message();
  auto done = BootstrapBrevinode(kube->Kubeconfig(), *objects, "");
  ASSERT_TRUE(done) << done.error().message();

  Json sent = cloud->Requests();
  ASSERT_EQ(sent.size(), 1u);
  // Recovery differs from registration on the wire: it has its own path, sends no TarnwickVersion
  // header and says whether a key is used, which is not the case here.
  EXPECT_EQ(sent[0]["path"], "/v1/edgeinstances/recovery");
  EXPECT_FALSE(sent[0]["headers"].contains("TarnwickVersion"));
  EXPECT_EQ(sent[0]["body"]["recoverWithDek"], false);
  auto env = control->Get("/api/v1/namespaces/connaisseur/configmaps/connaisseur-env");
  ASSERT_TRUE(env);
  // A string and not a boolean, because the values of a config map are strings.
  EXPECT_EQ((*env)["data"]["DETECTION_MODE"], "true");
  EXPECT_TRUE(log->Has(LogLevel::Info, "Brevinode recovery successful"));
  ExpectNoSecretLogged(*log, {code});
}

// Runs the bootstrap in the background and holds the admission controller back, checks that
// nothing past it is created, then releases it and expects the run to finish. A webhook registered
// before its controller answers could block the creation of later objects.
TEST_F(BootstrapSimTest, WebhookIsCreatedOnlyOnceTheAdmissionControllerIsReady) {
  StartCluster();
  ScopedRecordingLogger log;
  TempDir dir;
  Json fixture = Json::parse(fixtureText());
  // A real cluster is steered through an annotation in the pod template, so the fixture must be
  // changed before it is written out. The simulator is told directly further down.
  if (KubeSim::Real()) {
    // The node agent keeps the admission controller's pod from starting.
    for (Json& o : fixture) {
      if (o["kind"] == "Deployment" && o["metadata"]["name"] == "connaisseur") {
        o["spec"]["template"]["metadata"]["annotations"] = {
            {"fakenode.test/unready", "ImagePullBackOff"}};
      }
    }
  }
  // The file wraps the array under the key bootstrapObjects. In development mode the objects come
  // from this file, so the address and the code stay empty and the cloud is not asked.
  std::string inventory = dir.Write("answer.json", "{\"bootstrapObjects\":" + fixture.dump() + "}");
  auto objects = GetBootstrapObjects(PairingKind::Register, DevelopmentMode::On, inventory, "", "");
  ASSERT_TRUE(objects) << objects.error().message();
  // Has to come before the run starts, or the deployment could be ready before it is held back.
  if (!KubeSim::Real()) ASSERT_TRUE(kube->MakeUnready("connaisseur", "connaisseur"));

  // The lambda borrows objects and kube. The future of std::async waits for its task when it is
  // destroyed, so even an early return from the test does not leave the task with dangling
  // references.
  auto running = std::async(std::launch::async,
                            [&] { return BootstrapBrevinode(kube->Kubeconfig(), *objects, ""); });
  const std::string deployments = "/apis/apps/v1/namespaces/connaisseur/deployments";
  const std::string webhooks =
      "/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations";
  // Compares whole collection paths, so a creation in another namespace does not count.
  auto seen = [&](const std::string& path) {
    auto c = Creations();
    return std::find(c.begin(), c.end(), path) != c.end();
  };
  // Gives the run up to 100 times 100 ms, about ten seconds, to reach the admission controller's
  // deployment.
  for (int i = 0; i < 100 && !seen(deployments); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(seen(deployments));
  // Polls of the readiness wait go by; the webhook and what follows wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Checked after the pause, so that a run which does not wait has had time to create the webhook
  // and be caught.
  EXPECT_FALSE(seen(webhooks));
  EXPECT_FALSE(Exists("/apis/apps/v1/namespaces/tarnwick/deployments/tarnwick"));
  EXPECT_TRUE(log->Has(LogLevel::Debug,
                       "Waiting for Connaisseur deployment to be ready before creating image "
                       "verification webhook"));

  // Releases the controller. In a merge patch null removes a member, so the real cluster drops the
  // annotations and with them the simulated pull failure.
  if (KubeSim::Real()) {
    ASSERT_TRUE(control->Patch("/apis/apps/v1/namespaces/connaisseur/deployments/connaisseur",
                               "application/merge-patch+json",
                               R"({"spec":{"template":{"metadata":{"annotations":null}}}})"));
  } else {
    ASSERT_TRUE(control->Delete("/_sim/unready"));
  }
  // Blocks until the run has ended, so the checks below see its final state.
  auto done = running.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(Exists(webhooks + "/connaisseur-webhook"));
  // The inventory's objects went in as they were: no credentials edit.
  auto secret = control->Get("/api/v1/namespaces/tarnwick/secrets/client-credentials");
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["data"]["client-credentials.json"], "");
}

TEST_F(BootstrapSimTest, CreateFailureStopsTheRunAndKeepsWhatWasCreated) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: fault injection";
  StartCluster();
  ScopedRecordingLogger log;
  // The fault has no limit on its number of uses and hits only the creation of deployments in
  // tarnwick; the connaisseur deployment, in another namespace, still succeeds.
  ASSERT_TRUE(
      control->Post("/_sim/faults", {{"method", "POST"},
                                     {"path", "/apis/apps/v1/namespaces/tarnwick/deployments"},
                                     {"status", 500},
                                     {"message", "etcdserver: request timed out"}}));
  auto done = BootstrapBrevinode(kube->Kubeconfig(), fixtureText(), "");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("etcdserver: request timed out"), std::string::npos)
      << done.error().message();
  // Nothing is rolled back: objects created before the failure stay, and the service that would
  // follow the failed deployment is not created.
  EXPECT_TRUE(Exists("/api/v1/namespaces/tarnwick/configmaps/tarnwick"));
  EXPECT_TRUE(Exists("/apis/apps/v1/namespaces/connaisseur/deployments/connaisseur"));
  EXPECT_FALSE(Exists("/api/v1/namespaces/tarnwick/services/tarnwick"));
  auto creations = Creations();
  // The failed attempt is in the request log, so a count of 1 shows that the creation was tried
  // and not repeated.
  EXPECT_EQ(std::count(creations.begin(), creations.end(),
                       "/apis/apps/v1/namespaces/tarnwick/deployments"),
            1);
  EXPECT_TRUE(log->Has(LogLevel::Debug, "tarnwick resource creation failed in namespace tarnwick"));
}

// An installation that resumes runs the bootstrap again over what its
// interrupted attempt created: those objects are answered "already exists"
// and left as they are, the rest is created, and the appliance comes up.
TEST_F(BootstrapSimTest, ASecondRunOverAnInterruptedOneLeavesWhatExistsAndFinishes) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: fault injection";
  StartCluster();
  ScopedRecordingLogger log;
  // Used up after one request, so the first run fails at the appliance's deployment and the second
  // gets past it.
  ASSERT_TRUE(
      control->Post("/_sim/faults", {{"method", "POST"},
                                     {"path", "/apis/apps/v1/namespaces/tarnwick/deployments"},
                                     {"status", 500},
                                     {"times", 1}}));
  ASSERT_FALSE(BootstrapBrevinode(kube->Kubeconfig(), fixtureText(), ""));
  // Taken between the runs, as the state the second run has to leave alone.
  auto before = control->Get("/api/v1/namespaces/tarnwick/configmaps/tarnwick");
  ASSERT_TRUE(before);

  auto done = BootstrapBrevinode(kube->Kubeconfig(), fixtureText(), "");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(Exists("/api/v1/namespaces/tarnwick/services/tarnwick"));
  EXPECT_TRUE(Exists("/apis/apps/v1/namespaces/tarnwick/deployments/tarnwick"));
  auto after = control->Get("/api/v1/namespaces/tarnwick/configmaps/tarnwick");
  ASSERT_TRUE(after);
  // Kubernetes gives an object a new resource version on each write, so equal versions show that
  // it was neither replaced nor patched.
  EXPECT_EQ((*after)["metadata"]["resourceVersion"], (*before)["metadata"]["resourceVersion"])
      << "an object that exists is not touched";
  EXPECT_TRUE(log->Has(LogLevel::Debug,
                       "tarnwick resource already exists in namespace tarnwick; left as it is"));
}

TEST_F(BootstrapSimTest, PodThatNeverBecomesReadyFailsTheInstallationWithItsLog) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: fault injection, pod logs";
  StartCluster();
  ScopedRecordingLogger log;
  // The run is meant to reach this limit, so a short one keeps the test quick.
  Config().Setting.TimeoutSeconds = 2;
  // The appliance's pod reports itself pending however long one waits.
  ASSERT_TRUE(control->Post(
      "/_sim/faults",
      {{"method", "GET"},
       {"path", "/api/v1/namespaces/tarnwick/pods/tarnwick-?\?\?\?\?\?\?\?\?\?-\?\?\?\?\?"},
       {"status", 200},
       {"contentType", "application/json"},
       {"body",
        R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p"},"status":{"phase":"Pending"}})"}}));
  // Only the answer to a GET of a single pod is replaced; the deployment itself is not made
  // unready. The run therefore fails at its pod check, with another message than the deployment
  // waits in the table test below.
  auto done = BootstrapBrevinode(kube->Kubeconfig(), fixtureText(), "");
  ASSERT_FALSE(done);
  // The first line says what failed; the lines after it say why.
  EXPECT_EQ(done.error().message().substr(0, done.error().message().find('\n')),
            "failed to configure Brevinode, deployment pod not ready");
  EXPECT_NE(done.error().message().find("\n  deployment tarnwick/tarnwick: "), std::string::npos)
      << done.error().message();
  // One debug line with this prefix is enough; the flag keeps its value once it is set.
  bool podLogWritten = false;
  for (const auto& line : log->Messages(LogLevel::Debug)) {
    podLogWritten = podLogWritten || line.rfind("deployment pod log: ", 0) == 0;
  }
  EXPECT_TRUE(podLogWritten);
}

// A workload that never becomes ready ends the bootstrap at the configured
// time-out (the waits before the webhook and for the appliance once had no
// deadline) with an error that names it and says why; the log has the
// same lines.
TEST_F(BootstrapSimTest, AWorkloadThatNeverBecomesReadyEndsTheRunAndSaysWhy) {
  if (KubeSim::Real()) GTEST_SKIP() << "simulator only: the reasons the simulator gives";
  // The reason is handed to the simulator and must also come back in the log. The texts in says
  // are parts of the error message, looked for independently of their order.
  struct Case {
    std::string name;
    std::string nameSpace;
    std::string deployment;
    std::string reason;
    std::vector<std::string> says;
  };
  // The connaisseur row has a longer first text because the wait before the webhook adds its own
  // prefix to the time-out. The crash row also expects the restart count and the last log line,
  // which a pod that never started cannot have.
  const Case cases[] = {
      {"the appliance's image cannot be pulled",
       "tarnwick",
       "tarnwick",
       "ImagePullBackOff",
       {"timed out waiting for tarnwick deployment to become ready\n",
        "deployment tarnwick/tarnwick: 0 of 1 replicas ready",
        ": Pending; container tarnwick: ImagePullBackOff", "Warning Failed pod/tarnwick-"}},
      {"the admission controller never becomes ready",
       "connaisseur",
       "connaisseur",
       "ImagePullBackOff",
       {"failed waiting for connaisseur deployment: timed out waiting for connaisseur deployment "
        "to become ready\n",
        "deployment connaisseur/connaisseur: 0 of 1 replicas ready",
        ": Pending; container connaisseur: ImagePullBackOff"}},
      {"the appliance crashes",
       "tarnwick",
       "tarnwick",
       "CrashLoopBackOff",
       {"timed out waiting for tarnwick deployment to become ready\n",
        ": Running; container tarnwick: CrashLoopBackOff, restarts: 1, last log line: tarnwick "
        "exited with an error",
        "Warning BackOff pod/tarnwick-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a cluster of its own, since objects and held-back deployments of the
    // previous case would change the outcome.
    StartCluster();
    ScopedRecordingLogger log;
    Config().Setting.TimeoutSeconds = 4;
    ASSERT_TRUE(kube->MakeUnready(c.nameSpace, c.deployment, c.reason));
    // Run in the background so that the test can put its own limit on the wait and tell a missing
    // deadline from a late one.
    auto running = std::async(std::launch::async, [&] {
      return BootstrapBrevinode(kube->Kubeconfig(), fixtureText(), "");
    });
    // Generous, far beyond the limit: a wait without one never ends.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(90)), std::future_status::ready)
        << "the bootstrap did not end";
    auto done = running.get();
    ASSERT_FALSE(done);
    std::string message = done.error().message();
    for (const auto& text : c.says) {
      EXPECT_NE(message.find(text), std::string::npos) << text << "\nin: " << message;
    }
    // One line at information level that names the reason is enough, whichever line it is.
    auto logged = log->Messages(LogLevel::Info);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
      return line.find(c.reason) != std::string::npos;
    })) << "the reasons are logged at information level";
    // Only this case stops before the webhook. In the other two the admission controller becomes
    // ready, so the webhook may exist.
    if (c.nameSpace == "connaisseur") {
      EXPECT_FALSE(
          Exists("/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations/"
                 "connaisseur-webhook"));
    }
  }
}

// Works on the answer of RegisterWithCloud alone and starts no cluster. The same code is used
// twice, first with a wrong passphrase and then with the right one.
TEST_F(BootstrapSimTest, RegistrationWithKeysAnnouncesTheFirstAndAddsEveryKeySecret) {
  ScopedRecordingLogger log;
  // Replaces the spinner so that the test can see that it is stopped after the failed call as well
  // as after the successful one.
  ScopedService<SpinnerService, kube_testing::FakeSpinner> spinner(
      std::make_unique<kube_testing::FakeSpinner>());
  TempDir dir;
  const std::string passphrase = "a passphrase of some length";
  // The set is a run of 96-byte records. The checks below read the private key from bytes 32 to 63
  // of a record and the public key from bytes 64 to 95.
  std::string dekSet = testing::NewDekSet(3);
  Config().Brev.DEK = dir.Write("keys.pem", testing::WriteDekSetFile(dekSet, passphrase));
  std::string code = NewCode("pairing", "KEY");

  // A wrong passphrase fails before anything is sent: the code stays good.
  Config().Brev.Passphrase = "not the passphrase";
  auto refused = RegisterWithCloud(code, cloud->Url());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(", check if passphrase is correct"), std::string::npos)
      << refused.error().message();
  // The key file is opened before the cloud is contacted, so a wrong passphrase leaves no request
  // behind.
  EXPECT_TRUE(cloud->Requests().empty());
  EXPECT_FALSE(spinner->running);

  Config().Brev.Passphrase = passphrase;
  auto objects = RegisterWithCloud(code, cloud->Url());
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_FALSE(spinner->running);
  Json sent = cloud->Requests();
  ASSERT_EQ(sent.size(), 1u);
  const Json& dekInfo = sent[0]["body"]["dekInfo"];
  // Offset 64 lies in the first record, so only the first key is announced.
  EXPECT_EQ(base64Decode(dekInfo["publicKey"]), dekSet.substr(64, 32));
  EXPECT_EQ(dekInfo["edgeEncryptionKeyId"].get<std::string>().size(), 44u);

  // Three key secrets right before the cloud's last object; the runtime
  // config map stays last.
  Json list = Json::parse(*objects);
  std::size_t n = list.size();
  // The indexes below subtract 5 from an unsigned size, which would wrap around to a huge number
  // for a shorter list.
  ASSERT_GE(n, 5u);
  // With 20 objects this visits 15, 16 and 17, which must hold the private keys at offsets 32, 128
  // and 224 of the set, that is, in the order of the file.
  for (std::size_t i = n - 5; i < n - 2; ++i) {
    EXPECT_EQ(list[i]["kind"], "Secret");
    EXPECT_EQ(list[i]["metadata"]["generateName"], "crypto-secret-");
    EXPECT_EQ(base64Decode(list[i]["data"]["privateKey"]),
              dekSet.substr((i - (n - 5)) * 96 + 32, 32));
  }
  EXPECT_EQ(list[n - 2]["metadata"]["name"], "brevinode-info");
  EXPECT_EQ(list[n - 1]["metadata"]["name"], "tarnwick-runtime-config");
  std::vector<std::string> secrets = {code, passphrase};
  // Adds the encoded private keys, the form in which they appear in the object list and could slip
  // into a message.
  for (std::size_t i = 0; i < 3; ++i) {
    secrets.push_back(list[n - 5 + i]["data"]["privateKey"]);
  }
  ExpectNoSecretLogged(*log, secrets);
}

TEST_F(BootstrapSimTest, RefusedPairingSaysWhatFailedAndSpendsNothing) {
  ScopedRecordingLogger log;
  const std::string failed = "failed to register with the cloud";
  std::string spent = NewCode("pairing", "CERT");
  // The successful call uses the code up, which the second row of the table relies on.
  ASSERT_TRUE(RegisterWithCloud(spent, cloud->Url()));
  struct Case {
    const char* name;
    Json fault;  // null: none
    std::string code;
    std::string error;  // exact, or the prefix when it ends in "..."
  };
  // Rows without a fault depend on the code itself. In the rows with a fault the injected answer
  // decides, so the code is arbitrary.
  std::vector<Case> cases = {
      {"unknown code", nullptr, "no-such-code",
       failed + ", status: 400 message: invalid pairing code"},
      {"spent code", nullptr, spent,
       failed + ", status: 400 message: pairing code has already been used"},
      {"nested error",
       {{"kind", "error-body"}, {"message", "m1"}, {"nested", "m2"}},
       "x",
       failed + ", status: 400 message: m2"},
      {"server error", {{"kind", "server-error"}}, "x", failed + ", status: 500"},
      {"answer that is not JSON", {{"kind", "not-json"}}, "x", "the cloud's answer is not JSON"},
      {"answer without objects", {{"kind", "no-bootstrap-objects"}}, "x", failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault of the previous case must be gone, or it would answer for this one.
    ASSERT_TRUE(cloud->Control("DELETE", "/_sim/faults").is_object());
    if (!c.fault.is_null()) ASSERT_TRUE(cloud->Fault(c.fault));
    auto objects = RegisterWithCloud(c.code, cloud->Url());
    ASSERT_FALSE(objects);
    EXPECT_EQ(objects.error().message(), c.error);
  }
  // With a nested error the inner message m2 ends up in the returned error, but both messages are
  // logged so that the outer one is not lost.
  EXPECT_TRUE(log->Has(LogLevel::Error, "m1"));
  EXPECT_TRUE(log->Has(LogLevel::Error, "m2"));
  EXPECT_TRUE(log->Has(LogLevel::Error, failed + ": the cloud's answer is not JSON"));
  bool unexpectedFormat = false;
  // Looks for the answer without objects: its returned error is the bare failure text, and only
  // the log mentions the unexpected format. The rest of that line is left open.
  for (const auto& line : log->Messages(LogLevel::Error)) {
    unexpectedFormat = unexpectedFormat || line.rfind(failed + ", unexpected format: ", 0) == 0;
  }
  EXPECT_TRUE(unexpectedFormat);

  ASSERT_TRUE(cloud->Control("DELETE", "/_sim/faults").is_object());
  // Recovery has its own wording for the same kind of refusal, and the cloud calls the code a
  // recovery code.
  auto recovery = RecoverInCloud("no-such-code", cloud->Url());
  ASSERT_FALSE(recovery);
  EXPECT_EQ(recovery.error().message(),
            "recovery failed in cloud, status: 400 message: invalid recovery code");
  // The code x is left out because a single letter turns up in ordinary words such as
  // "unexpected".
  ExpectNoSecretLogged(*log, {spent, "no-such-code"});
}

TEST_F(BootstrapSimTest, UnreachableOrUntrustedServiceIsAFailedRequest) {
  ScopedRecordingLogger log;
  std::string code = NewCode("pairing", "KEY");
  // A port nothing listens on: the simulator's own, once it is stopped,
  // is not ours to take, so bind one and close it.
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays zero, so the system picks a free one; getsockname then tells which. The
    // socket never listens and is closed again, so connections to that port are refused.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    close(fd);
  }
  std::string closed = "https://127.0.0.1:" + std::to_string(port);
  auto refused = RegisterWithCloud(code, closed);
  ASSERT_FALSE(refused);
  // Only the start is compared, with method and address, because the reason after it comes from
  // the network layer and may vary.
  EXPECT_EQ(
      refused.error().message().rfind("Post \"" + closed + "/v1/edgeinstances/registration\": ", 0),
      0u)
      << refused.error().message();

  // Without the simulator's authority the service is not trusted, and the
  // code is not spent.
  TempDir empty;
  // An empty file holds no certificate authority, so the simulator's certificate cannot be
  // verified.
  std::string otherCa = empty.Write("ca.crt", "");
  {
    // Lives only in this block. When it ends the variable is back at the simulator's authority,
    // which the successful call below needs.
    ScopedEnv untrusted("SSL_CERT_FILE", otherCa);
    auto rejected = RegisterWithCloud(code, cloud->Url());
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message().rfind("Post \"", 0), 0u) << rejected.error().message();
  }
  // The same code still works, which shows that neither failed attempt had used it up.
  EXPECT_TRUE(RegisterWithCloud(code, cloud->Url()));
  // The logged line is the returned error with the registration prefix in front, so the log names
  // the address as well.
  EXPECT_TRUE(
      log->Has(LogLevel::Error, "failed to register with the cloud: " + refused.error().message()));
}

}  // namespace
}  // namespace brev
