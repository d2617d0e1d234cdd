/*
 * Checks how a request to an appliance service is routed through the Kubernetes API server's
 * service proxy. The steps build on each other: the namespace list decides the namespace and the
 * service name, a token is requested for the appliance's service account, and both end up in a
 * request with a proxy path and a token header. The cases before the last work on a FakeTransport,
 * whose recorded requests can be inspected afterwards; the last one takes the same path against a
 * simulated cluster. Where a case builds through the client factory, the fake factory has to be in
 * place before the build.
 */
#include "kube/service_proxy.h"

#include <gtest/gtest.h>

#include "common/secure_memory.h"
#include "config/configuration.h"
#include "fakes/fake_kube_client.h"
#include "kube/kube_client_factory.h"
#include "kube_fakes.h"
#include "kube_sim.h"

namespace brev {
namespace {

using namespace brev::kube_testing;
using namespace brev::proxy;
using testing::FakeKubeClientFactory;

// The smallest namespace object the lookup needs: a name to match and a phase to judge it by.
Json ns(const std::string& name, const std::string& phase) {
  return Json{{"metadata", {{"name", name}}}, {"status", {{"phase", phase}}}};
}

// A namespace counts as the appliance only with the expected name and the phase Active. Without
// one, the namespace stays empty and the service falls back to the crypto service. The override
// replaces the namespace but leaves the service name alone.
TEST(ServiceProxyTest, RunningNamespace) {
  struct Case {
    const char* name;
    std::vector<Json> namespaces;
    // In order: kubeconfig path, namespace override, development flag. The override counts only
    // when the flag is set and the text is not empty.
    ApplianceTarget target;
    std::string nameSpace;
    std::string service;
  } cases[] = {
      {"active appliance",
       {ns("default", "Active"), ns("tarnwick", "Active")},
       {},
       "tarnwick",
       "tarnwick"},
      {"terminating appliance", {ns("tarnwick", "Terminating")}, {}, "", "brev-crypto-svc"},
      {"no appliance", {ns("default", "Active")}, {}, "", "brev-crypto-svc"},
      {"development override keeps the service found",
       {ns("tarnwick", "Active")},
       {"", "other", true},
       "other",
       "tarnwick"},
      {"override ignored outside development", {}, {"", "other", false}, "", "brev-crypto-svc"},
      {"override without an appliance",
       {ns("tarnwick", "Terminating")},
       {"", "other", true},
       "other",
       "brev-crypto-svc"},
      {"empty override", {ns("tarnwick", "Active")}, {"", "", true}, "tarnwick", "tarnwick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh transport for each row, so that no namespace list of an earlier row can be served.
    auto transport = std::make_shared<FakeTransport>();
    transport->Answer("GET", "/api/v1/namespaces", 200, List(c.namespaces));
    ApiClient client(RestConfig{}, transport);
    // The last two arguments are the fallback service and the namespace name to look for. With
    // tarnwick active and the override "other", the result is namespace "other" and service
    // "tarnwick".
    auto found = loadRunningNamespace(client, c.target, "brev-crypto-svc", "tarnwick");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->nameSpace, c.nameSpace);
    EXPECT_EQ(found->serviceName, c.service);
  }
}

TEST(ServiceProxyTest, OnlyExactGetAndPostAreSupported) {
  auto client = std::make_shared<ApiClient>(RestConfig{}, std::make_shared<FakeTransport>());
  // The comparison is case-sensitive, so "get" and "Post" are refused just like "PUT" and the
  // empty text. The transport holds no answers, since the method alone decides.
  for (const char* method : {"get", "PUT", "Post", ""}) {
    SCOPED_TRACE(method);
    auto request = getClientRequest(method, client);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message(), "unsupported http method");
  }
  EXPECT_TRUE(getClientRequest("GET", client));
  EXPECT_TRUE(getClientRequest("POST", client));
}

TEST(ServiceProxyTest, BuildsTheProxiedRequestWithATokenOfTheApplianceAccount) {
  auto transport = std::make_shared<FakeTransport>();
  // The factory is swapped before any build, so that buildClientRequest gets a client on this
  // transport. The fake also records the kubeconfig paths it was asked for.
  ScopedService<KubeClientFactory, FakeKubeClientFactory> factory(
      std::make_unique<FakeKubeClientFactory>(nullptr, transport));
  transport->Answer("GET", "/api/v1/namespaces", 200, List({ns("tarnwick", "Active")}));
  transport->Answer("POST", "/api/v1/namespaces/tarnwick/serviceaccounts/tarnwick/token", 201,
                    Json{{"status", {{"token", "tok-123"}}}});
  // Building writes Kubernetes.Namespace into the global configuration; the guard keeps that, and
  // the setting below, from reaching other tests.
  testing::ScopedConfig config;
  Config().Setting.KubeConfig = "/etc/rancher/k3s/k3s.yaml";

  // Service name and token account come from the namespace found, tarnwick, while the proxied path
  // uses the override, elsewhere. The token answer is registered under tarnwick only, so a request
  // in the override's namespace would not yield tok-123.
  auto request = buildClientRequest({"/tmp/dev.yaml", "elsewhere", true}, "POST");
  ASSERT_TRUE(request) << request.error().message();
  // The target's own kubeconfig wins over the one in the settings.
  EXPECT_EQ(factory->configPaths, std::vector<std::string>{"/tmp/dev.yaml"});
  EXPECT_EQ(Config().Kubernetes.Namespace, "elsewhere");
  request->Suffix("/v1/logconfig");
  // The service segment has the API server's form scheme:service:port name, and the suffix is
  // appended after "proxy".
  EXPECT_EQ(request->Path(),
            "/api/v1/namespaces/elsewhere/services/https:tarnwick:http/proxy/v1/logconfig");
  EXPECT_EQ(request->Header("brev-auth-header"), "tok-123");
  EXPECT_EQ(request->Header("Accept"), "application/json");
  EXPECT_EQ(request->Header("Content-type"), "application/json");

  // The token request is the last one recorded, because building a request does not yet send it to
  // the service.
  auto token = transport->Requests().back();
  auto body = Json::parse(token.body);
  // The token is bound to a single audience and asked for with a lifetime of ten minutes.
  EXPECT_EQ(body["spec"]["audiences"], Json::array({"brevctl-caller"}));
  EXPECT_EQ(body["spec"]["expirationSeconds"], 600);

  // No appliance and no override: no namespace segment, the crypto service.
  transport->Replace("GET", "/api/v1/namespaces", 200, List({}));
  auto fallback = buildClientRequest(SettingsTarget(), "GET");
  ASSERT_TRUE(fallback) << fallback.error().message();
  // SettingsTarget takes the kubeconfig from the configuration, unlike the first build with a path
  // of its own.
  EXPECT_EQ(factory->configPaths.back(), "/etc/rancher/k3s/k3s.yaml");
  EXPECT_EQ(fallback->Path(), "/api/v1/services/https:brev-crypto-svc:http/proxy");
  // The first build left "elsewhere" here; an empty result has to overwrite it as well, or the old
  // namespace would linger.
  EXPECT_EQ(Config().Kubernetes.Namespace, "");
}

TEST(ServiceProxyTest, TokenRefusalIsReturned) {
  auto transport = std::make_shared<FakeTransport>();
  ScopedService<KubeClientFactory, FakeKubeClientFactory> factory(
      std::make_unique<FakeKubeClientFactory>(nullptr, transport));
  transport->Answer("GET", "/api/v1/namespaces", 200, List({ns("tarnwick", "Active")}));
  transport->Answer("POST", "/api/v1/namespaces/tarnwick/serviceaccounts/tarnwick/token", 404,
                    Status(404, "NotFound", "serviceaccounts \"tarnwick\" not found"));
  auto request = buildClientRequest(SettingsTarget(), "GET");
  ASSERT_FALSE(request);
  // The API server's own message is passed on without any added text.
  EXPECT_EQ(request.error().message(), "serviceaccounts \"tarnwick\" not found");
}

TEST(ServiceProxyTest, ANamespaceFromTheFlagStaysOneEncodedPathSegment) {
  auto transport = std::make_shared<FakeTransport>();
  ScopedService<KubeClientFactory, FakeKubeClientFactory> factory(
      std::make_unique<FakeKubeClientFactory>(nullptr, transport));
  transport->Answer("GET", "/api/v1/namespaces", 200, List({ns("tarnwick", "Active")}));
  transport->Answer("POST", "/api/v1/namespaces/tarnwick/serviceaccounts/tarnwick/token", 201,
                    Json{{"status", {{"token", "tok"}}}});
  testing::ScopedConfig config;
  // Reserved characters of the name are percent-encoded: / becomes %2F, ? becomes %3F and =
  // becomes %3D, while the dots stay. The name can therefore neither add path segments nor begin a
  // query. The suffix keeps its slashes, as it is meant to be a path.
  auto request = buildClientRequest({"", "../../secrets?x=1", true}, "GET");
  ASSERT_TRUE(request) << request.error().message();
  request->Suffix("/v1/encryptionkeys");
  EXPECT_EQ(request->Path(),
            "/api/v1/namespaces/..%2F..%2Fsecrets%3Fx%3D1/services/https:tarnwick:http/proxy"
            "/v1/encryptionkeys");
}

// A missing token, an empty one and an empty body are all reported as no token. A wrong type is
// reported with the field concerned, and text that is not JSON with the request and its status, so
// that the message tells the causes apart.
TEST(ServiceProxyTest, ATokenAnswerWithoutAUsableTokenIsAnErrorSayingWhy) {
  const std::string tokenPath = "/api/v1/namespaces/tarnwick/serviceaccounts/tarnwick/token";
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {R"({"status":{}})", "token request for service account tarnwick returned no token"},
      {R"({"status":{"token":""}})",
       "token request for service account tarnwick returned no token"},
      {"", "token request for service account tarnwick returned no token"},
      {R"({"status":[1]})",
       "failed to decode the token for service account tarnwick: status is a list, not an object"},
      {R"({"status":{"token":5}})",
       "failed to decode the token for service account tarnwick: status.token is a number, not a "
       "text"},
      {R"({"status":{"token":"tok)", "failed to decode the answer to POST " + tokenPath +
                                         " (HTTP 201): the server did not answer with JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto transport = std::make_shared<FakeTransport>();
    // The text is answered as it stands, which allows an empty body and JSON that breaks off in
    // the middle.
    transport->AnswerRaw("POST", tokenPath, 201, c.answer);
    auto client = std::make_shared<ApiClient>(RestConfig{}, transport);
    // Starts from a namespace already resolved, so no namespace list has to be answered.
    auto request = NewServiceRequest(client, "POST", RunningNamespace{"tarnwick", "tarnwick"});
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message(), c.error);
  }
}

TEST(ServiceProxyTest, SendsBodyAndSuffixOnceWithTheTokenHeader) {
  auto transport = std::make_shared<FakeTransport>();
  const std::string path = "/api/v1/services/https:brev-crypto-svc:http/proxy/v1/logconfig";
  transport->Answer("POST", "/api/v1/namespaces/tarnwick/serviceaccounts/tarnwick/token", 201,
                    Json{{"status", {{"token", "tok-9"}}}});
  transport->Answer("POST", path, 418, Json{{"teapot", true}});
  auto client = std::make_shared<ApiClient>(RestConfig{}, transport);
  // The token still comes from the tarnwick account, although the service is the fallback one and
  // has no namespace.
  auto request = NewServiceRequest(client, "POST", RunningNamespace{"", "brev-crypto-svc"});
  ASSERT_TRUE(request) << request.error().message();
  auto answer = request->Suffix("/v1/logconfig").Body(R"({"logLevel":"info"})").Do();
  // Any status is an answer, not an error.
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 418);
  RestRequest sent = transport->Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, path);
  EXPECT_EQ(sent.body, R"({"logLevel":"info"})");
  using Header = std::pair<std::string, std::string>;
  // Compared as a list, so the order counts too: the token header comes last.
  EXPECT_EQ(sent.headers, (std::vector<Header>{{"Accept", "application/json"},
                                               {"Content-type", "application/json"},
                                               {"brev-auth-header", "tok-9"}}));
}

TEST(ServiceProxyTest, TheTokenIsHeldInGuardedMemoryOnlyWhileTheRequestLives) {
  auto transport = std::make_shared<FakeTransport>();
  const std::string path = "/api/v1/services/https:brev-crypto-svc:http/proxy/v1/logconfig";
  transport->Answer("POST", "/api/v1/namespaces/tarnwick/serviceaccounts/tarnwick/token", 201,
                    Json{{"status", {{"token", "tok-7"}}}});
  transport->Answer("POST", path, 200, Json::object());
  auto client = std::make_shared<ApiClient>(RestConfig{}, transport);
  // Only the difference to this starting count matters, since other guarded allocations may be
  // alive in the process.
  const std::size_t before = LiveGuardedAllocations();
  {
    // The inner block bounds the request's lifetime, so that the count taken after it shows the
    // release.
    auto request = NewServiceRequest(client, "POST", RunningNamespace{"", "brev-crypto-svc"});
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(LiveGuardedAllocations(), before + 1);
    // The token's answer is received as a secret.
    EXPECT_TRUE(transport->Requests().front().sensitiveAnswer);
    ASSERT_TRUE(request->Suffix("/v1/logconfig").Do());
    EXPECT_EQ(transport->Requests().back().headers.back(),
              (std::pair<std::string, std::string>{"brev-auth-header", "tok-7"}));
  }
  EXPECT_EQ(LiveGuardedAllocations(), before);
}

TEST(ServiceProxySimTest, ReachesTheApplianceServicesThroughTheApiServer) {
  if (!KubeSim::Available()) GTEST_SKIP() << "sim/kube-sim is not in this tree";
  // No fake factory is set in this test, so the requests really travel to the simulator.
  KubeSim sim;
  ASSERT_TRUE(sim.Start({"--seed", "appliance"}));
  // The empty override leaves the namespace found in the cluster in use, even in development mode.
  const ApplianceTarget dev{sim.Kubeconfig(), "", true};
  {
    // The services answer once the appliance's pods run.
    ScopedService<SpinnerService, FakeSpinner> spinner(std::make_unique<FakeSpinner>());
    auto client = GetKubeClientFactory().NewKubeClient(sim.Kubeconfig());
    ASSERT_TRUE(client);
    auto ready = (*client)->WaitForDeploymentsToBeReady(
        Context::WithTimeout(Context::Background(), std::chrono::seconds(20)), "tarnwick");
    // Both have to hold: the outer result says that the query worked, the inner value that the
    // deployments became ready in time.
    ASSERT_TRUE(ready && *ready);
  }

  auto request = buildClientRequest(dev, "GET");
  ASSERT_TRUE(request) << request.error().message();
  request->Suffix("/activestate");
  auto state = request->Do();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->status, 200);
  EXPECT_NE(state->body.find("ACTIVE"), std::string::npos) << state->body;

  // The log-configuration endpoint checks the token's account and audience.
  auto post = buildClientRequest(dev, "POST");
  ASSERT_TRUE(post);
  post->Suffix("/v1/logconfig").Body(R"({"logLevel":"debug","useTimestamps":true})");
  auto configured = post->Do();
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_EQ(configured->status, 200) << configured->body;
  // The setting is read back from the simulator, since a status of 200 alone would not show that
  // the body had reached the appliance.
  auto control = sim.Control();
  auto appliance = control->Get("/_sim/appliance");
  ASSERT_TRUE(appliance);
  EXPECT_EQ((*appliance)["logConfig"]["logLevel"], "debug");
}

}  // namespace
}  // namespace brev
