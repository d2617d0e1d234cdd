/*
 * Runs a Kubernetes client against a fake transport and checks what it makes of the replies:
 * values, error texts and kinds, log lines and the requests sent. A test first scripts replies by
 * HTTP method and full path, query included, then calls a client method and compares the outcome.
 * Replies scripted with Answer for one path are served in turn, so tables of cases either set the
 * fixture up again or use Replace. The later tests cover the restart of many deployments, where
 * the recorded requests show which were patched, in what order and with what body.
 */
#include "kube/kubeclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "config/configuration.h"
#include "kube/api_error.h"
#include "kube_fakes.h"
#include "test_support.h"

namespace brev {
namespace {

using namespace brev::kube_testing;

// TZ is UTC for one test and then as it was before, with the C library's
// idea of the zone reloaded on both ends.
struct ScopedUtc {
  // Members are destroyed in reverse order of declaration, so tz restores the variable first and
  // this destructor then calls tzset. Declared after tz, it would reload the zone while TZ was
  // still UTC, and later tests would go on in UTC.
  struct Reload {
    ~Reload() { tzset(); }
  } reload;  // destroyed last, once TZ is put back
  testing::ScopedEnv tz{"TZ", "UTC"};
  // The body runs after the members are built, so tzset already sees TZ=UTC here.
  ScopedUtc() { tzset(); }
};

using KubeclientTest = FakeClusterTest;

// The server's message comes through word for word with no prefix, unlike GetPods below, which
// puts its own words in front.
TEST_F(KubeclientTest, NotFoundKeepsTheServerTextAndReason) {
  transport->Answer("GET", "/api/v1/namespaces/support", 404,
                    Status(404, "NotFound", "namespaces \"support\" not found"));
  auto ns = client->GetNamespaceByName(Context::Background(), "support");
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().message(), "namespaces \"support\" not found");
  EXPECT_TRUE(IsNotFound(ns.error()));
}

TEST_F(KubeclientTest, GetPodsWrapsItsFailureAndKeepsTheCause) {
  transport->Answer("GET", "/api/v1/namespaces/x/pods", 403,
                    Status(403, "Forbidden", "pods is forbidden"));
  auto pods = client->GetPods("x");
  ASSERT_FALSE(pods);
  // Wrapping changes only the text: the reason "Forbidden" must still be found on the wrapped
  // error, as callers tell failures apart by it.
  EXPECT_EQ(pods.error().message(), "getting pods failed: pods is forbidden");
  EXPECT_TRUE(pods.error().Is("Forbidden"));
}

TEST_F(KubeclientTest, DeleteNamespaceLogsAndRewordsItsError) {
  transport->Answer("DELETE", "/api/v1/namespaces/support", 500,
                    Status(500, "InternalError", "etcd is down"));
  auto deleted = client->DeleteNamespace(Context::Background(), "support");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(),
            "encountered unexpected error while deleting support namespace: etcd is down");
  // The log line is expected although the server refuses the request, so it announces the attempt
  // and does not report success. It quotes the namespace, while the error text does not.
  EXPECT_TRUE(logger->Has(LogLevel::Info, "initiating deletion of 'support' namespace"));
}

TEST_F(KubeclientTest, ReplyThatIsNotJsonIsAnErrorNotACrash) {
  // AnswerRaw passes the body on as plain text, which allows a reply that no Json value could
  // express. The 200 status matters: the failure has to come from reading the body.
  transport->AnswerRaw("GET", "/api/v1/namespaces", 200, "<html>proxy login</html>");
  auto all = client->GetAllNamespaces();
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().message().find("did not answer with JSON"), std::string::npos);
}

// One listing is followed by one lookup per namespace. The 500 for "b" costs only that entry, so
// three namespaces give two results, "a" and then "c", in the order of the listing.
TEST_F(KubeclientTest, ProxyConfigMapsAreCollectedInNamespaceOrderSkippingFailures) {
  transport->Answer("GET", "/api/v1/namespaces", 200,
                    List({Object("a"), Object("b"), Object("c")}));
  transport->Answer("GET", "/api/v1/namespaces/a/configmaps/brev-proxy-config", 200,
                    Object("brev-proxy-config", "a"));
  transport->Answer("GET", "/api/v1/namespaces/b/configmaps/brev-proxy-config", 500,
                    Status(500, "InternalError", "boom"));
  transport->Answer("GET", "/api/v1/namespaces/c/configmaps/brev-proxy-config", 200,
                    Object("brev-proxy-config", "c"));
  auto found = client->GetAllBrevinodeProxyConfigMap();
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]["metadata"]["namespace"], "a");
  EXPECT_EQ((*found)[1]["metadata"]["namespace"], "c");

  // Failures are skipped per namespace only. When the listing itself is refused there is nothing
  // to go through, and the call must report an error and not an empty result.
  transport->Refuse("GET", "/api/v1/namespaces");
  EXPECT_FALSE(client->GetAllBrevinodeProxyConfigMap());
}

// The three numbers given to Deployment are the wanted, ready and available replicas. Ready means
// that each count reaches the wanted number for the latest spec, so zero wanted replicas are ready
// at once.
TEST_F(KubeclientTest, DeploymentReadinessIsTheControllersRolloutState) {
  // All the counts are full here, so only the newer generation can make this case not ready.
  // Without that check a wait started right after a change would end on the state of the old spec.
  Json behind = Deployment("d", 2, 2, 2);
  behind["metadata"]["generation"] = 2;  // a new spec the controller has not seen
  // Two replicas are ready and available but only one is updated, so an old pod still makes up the
  // numbers in the middle of a rollout.
  Json oldPods = Deployment("d", 2, 2, 2);
  oldPods["status"]["updatedReplicas"] = 1;
  // One replica is wanted and the status has no fields. Missing counts have to read as not ready
  // and must not cause a failure.
  Json fresh = Object("d");
  fresh["spec"]["replicas"] = 1;
  fresh["status"] = Json::object();
  struct Case {
    std::string name;
    Json deployment;
    bool ready;
  } cases[] = {
      {"all replicas updated, ready and available", Deployment("d", 2, 2, 2), true},
      {"one not ready", Deployment("d", 2, 1, 2), false},
      {"one not available", Deployment("d", 2, 2, 1), false},
      {"scaled to zero", Deployment("d", 0, 0, 0), true},
      {"a status still {}", fresh, false},
      {"the controller has not seen the latest spec", behind, false},
      {"old pods not yet replaced", oldPods, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client->IsDeploymentReady(c.deployment), c.ready);
  }
}

// A crash-looping pod is Running; only its Ready condition counts.
TEST_F(KubeclientTest, PodReadinessIsItsReadyCondition) {
  // The phase alone says Running, with no conditions list at all; a missing Ready condition counts
  // as not ready.
  Json noConditions = Object("p");
  noConditions["status"]["phase"] = "Running";
  // A completed pod is the exception to the Ready condition: with phase Succeeded it counts as
  // ready even though the condition is False. The wait for a job's pod relies on this, as such a
  // pod ends and does not stay up.
  struct Case {
    std::string name;
    Json pod;
    bool ready;
  } cases[] = {
      {"running and ready", Pod("p", "Running", "True"), true},
      {"running, crash-looping", Pod("p", "Running", "False"), false},
      {"running without conditions yet", noConditions, false},
      {"completed", Pod("p", "Succeeded", "False"), true},
      {"pending", Pod("p", "Pending", "False"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the same path, so the reply is replaced. With Answer it would queue behind
    // the reply of the case before.
    transport->Replace("GET", "/api/v1/namespaces/ns/pods/p", 200, c.pod);
    auto ready = client->VerifyPodReady("p", "ns");
    // Not being ready is a good result holding false; an error would mean that the pod could not
    // be read. A failed ASSERT leaves the whole test, so the remaining cases would not run.
    ASSERT_TRUE(ready) << ready.error().message();
    EXPECT_EQ(*ready, c.ready);
  }
}

// Whatever JSON comes back, a list is read strictly: an answer that is not
// a list is an error, never "nothing there", and a field of the wrong type
// is named, never an exception of the JSON library.
TEST_F(KubeclientTest, ListAnswersAreDecodedStrictly) {
  const std::string path = "/apis/apps/v1/namespaces/ns/deployments";
  // The error column holds only the end of the message; the loop puts "failed to decode the answer
  // to GET", the path and a colon in front. For example {"items":[5]} has to end in "items[0] is a
  // number, not an object", which names the index and the type found.
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // "" for a good answer
  } cases[] = {
      {"an empty list", R"({"kind":"DeploymentList","items":[]})", ""},
      {"an empty object", "{}", "the answer has no \"items\""},
      {"items that are not a list", R"({"items":{"a":1}})", "items is an object, not a list"},
      {"a Status with 200", R"({"kind":"Status","status":"Failure","message":"etcd is down"})",
       "the server answered with a Status instead of a list: etcd is down"},
      {"an item that is not an object", R"({"items":[5]})", "items[0] is a number, not an object"},
      {"a name of the wrong type", R"({"items":[{"metadata":{"name":5}}]})",
       "items[0]: metadata.name is a number, not a text"},
      {"metadata of the wrong type", R"({"items":[{"metadata":[1]}]})",
       "items[0]: metadata is a list, not an object"},
      {"a bare array", "[1]", "the answer is a list, not an object with \"items\""},
      {"a text", R"("items")", "the answer is a text, not an object with \"items\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps the body scripted by the previous one from being served
    // again.
    FakeClusterTest::SetUp();
    transport->AnswerRaw("GET", path, 200, c.body);
    auto deployments = client->GetDeployments("ns");
    // Only the empty list has no error text. An empty object also holds no deployments, but it
    // lacks "items" and has to fail, or a caller would take it for an empty namespace.
    if (c.error.empty()) {
      EXPECT_TRUE(deployments) << deployments.error().message();
      continue;
    }
    ASSERT_FALSE(deployments);
    EXPECT_EQ(deployments.error().message(),
              "failed to decode the answer to GET " + path + ": " + c.error);
  }
}

// Error answers with odd bodies still carry what the server said.
TEST_F(KubeclientTest, OddErrorBodiesKeepTheServersMessage) {
  const std::string path = "/api/v1/namespaces/ns/configmaps/c";
  // When the body gives no usable reason, the kind follows from the HTTP status: 404 gives
  // NotFound, 500 InternalError and 502 Unknown. When it gives no usable message, the generic
  // sentence quotes the raw body, or the status if the body is empty. A broken body under status
  // 200 is a decoding error, which names the path and the status.
  struct Case {
    std::string name;
    long status;
    std::string body;
    std::string message;
    // An empty kind means that the case does not check it, as for the decoding error at the end of
    // the table.
    std::string kind;
  } cases[] = {
      {"a reason that is a number", 404,
       R"({"kind":"Status","message":"configmaps \"c\" not found","reason":5})",
       "configmaps \"c\" not found", "NotFound"},
      {"a kind that is a number", 500, R"({"kind":7,"message":"etcd is down"})", "etcd is down",
       "InternalError"},
      {"a message that is a number", 500, R"({"kind":"Status","message":5})",
       R"(an error on the server ("{"kind":"Status","message":5}") has prevented the request from succeeding)",
       "InternalError"},
      {"no JSON at all", 502, "",
       "an error on the server (HTTP 502) has prevented the request from succeeding", "Unknown"},
      {"a good status with a broken body", 200, "{\"kind\":",
       "failed to decode the answer to GET " + path +
           " (HTTP 200): the server did not answer with JSON",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClusterTest::SetUp();
    transport->AnswerRaw("GET", path, c.status, c.body);
    auto cm = client->GetConfigMap("ns", "c");
    ASSERT_FALSE(cm);
    EXPECT_EQ(cm.error().message(), c.message);
    if (!c.kind.empty()) EXPECT_TRUE(cm.error().Is(c.kind)) << c.kind;
  }
}

TEST_F(KubeclientTest, PodEventsAreFormattedForThePodOnly) {
  // The expected text is written in UTC, so the zone is pinned before the client formats anything
  // and put back when the test ends.
  ScopedUtc utc;
  Json mine{{"involvedObject", {{"name", "p1"}}},
            {"firstTimestamp", "2024-03-01T10:00:00Z"},
            {"lastTimestamp", "2024-03-01T10:05:30Z"},
            {"reason", "Pulled"},
            {"message", "image pulled"}};
  // The scripted path asks for all events of the namespace, so the reply may hold other pods'
  // events. The client has to drop this one by the name in involvedObject.
  Json other{{"involvedObject", {{"name", "p2"}}}, {"reason", "Other"}, {"message", "x"}};
  // With no time stamp of any kind both ends print as the zero time, 0001-01-01 00:00:00, and the
  // event is still shown.
  Json noTimes{{"involvedObject", {{"name", "p1"}}}, {"reason", "Failed"}, {"message", "bad"}};
  // The scheduler's events carry eventTime (and for repeats a series)
  // with null first and last time stamps.
  Json scheduled{{"involvedObject", {{"name", "p1"}}},
                 {"firstTimestamp", nullptr},
                 {"lastTimestamp", nullptr},
                 {"eventTime", "2024-03-01T10:00:01.123456Z"},
                 {"reason", "Scheduled"},
                 {"message", "assigned"}};
  // The copy keeps eventTime as its start, while the series supplies the end: 10:00:01 to
  // 10:02:00. The event without a series uses eventTime for both ends.
  Json repeated = scheduled;
  repeated["reason"] = "FailedScheduling";
  repeated["series"] = {{"count", 3}, {"lastObservedTime", "2024-03-01T10:02:00.000001Z"}};
  transport->Answer("GET", "/api/v1/namespaces/ns/events", 200,
                    List({mine, other, noTimes, scheduled, repeated}));
  auto text = client->GetPodEvents("ns", "p1");
  ASSERT_TRUE(text);
  // Lines follow the order of the listing and are not sorted by time. Fractions of a second are
  // dropped, so 10:00:01.123456 prints as 10:00:01.
  EXPECT_EQ(*text,
            "[2024-03-01 10:00:00 +0000 UTC - 2024-03-01 10:05:30 +0000 UTC] Pulled: image pulled\n"
            "[0001-01-01 00:00:00 +0000 UTC - 0001-01-01 00:00:00 +0000 UTC] Failed: bad\n"
            "[2024-03-01 10:00:01 +0000 UTC - 2024-03-01 10:00:01 +0000 UTC] Scheduled: assigned\n"
            "[2024-03-01 10:00:01 +0000 UTC - 2024-03-01 10:02:00 +0000 UTC] FailedScheduling: "
            "assigned\n");
}

TEST_F(KubeclientTest, PodForDeploymentIsChosenByItsSelector) {
  Json deployment = Object("tools", "support");
  // The deployment is read first, and its matchLabels become the query for the pods: app=tools
  // turns into labelSelector=app%3Dtools, with the equals sign escaped. Without an exact match of
  // that path the fake has no such reply to give.
  deployment["spec"]["selector"]["matchLabels"] = {{"app", "tools"}};
  transport->Answer("GET", "/apis/apps/v1/namespaces/support/deployments/tools", 200, deployment);
  // A pod with a deletionTimestamp is on its way out. It stands first in the list, so a client
  // that simply took the first pod would return "tools-old".
  Json leaving = Object("tools-old");
  leaving["metadata"]["deletionTimestamp"] = "2024-01-01T00:00:00Z";
  transport->Answer("GET", "/api/v1/namespaces/support/pods?labelSelector=app%3Dtools", 200,
                    List({leaving, Object("tools-new")}));
  auto pod = client->GetPodForDeployment("tools", "support");
  ASSERT_TRUE(pod) << pod.error().message();
  EXPECT_EQ(*pod, "tools-new");
}

// An empty list gives an empty name and no error, which lets the wait for a job's pod go on
// polling until the pod has been created.
TEST_F(KubeclientTest, PodForJobIsChosenByTheJobNameLabel) {
  transport->Answer("GET", "/api/v1/namespaces/ns/pods?labelSelector=job-name%3Dmigrate", 200,
                    List({}));
  auto pod = client->GetPodForJob("migrate", "ns");
  ASSERT_TRUE(pod);
  EXPECT_EQ(*pod, "");
}

// Two layers are checked: the call succeeds, and the optional inside is empty. The server's 400
// here only says that there is no earlier container, which is a normal state and not a failure.
TEST_F(KubeclientTest, PreviousLogOfAContainerThatNeverRestartedIsNone) {
  transport->Answer("GET", "/api/v1/namespaces/ns/pods/p/log?previous=true", 400,
                    Status(400, "BadRequest", "previous terminated container \"c\" not found"));
  auto log = client->GetPreviousPodLog("ns", "p");
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->has_value());
}

// A 200 reply with an empty object is valid JSON but tells nothing about the job, so it must not
// pass for a status with all counts at zero.
TEST_F(KubeclientTest, JobStatusOfAnEmptyAnswerIsAnError) {
  transport->Answer("GET", "/apis/batch/v1/namespaces/ns/jobs/j", 200, Json::object());
  auto status = client->GetJobStatus("ns", "j");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "failed to retrieve job j");
}

// Deployments "d00".."dNN" in namespace "tarnwick"; every `unlabelledEvery`-th
// one (when not 0) carries another app label.
Json deploymentList(int count, int unlabelledEvery = 0) {
  std::vector<Json> items;
  for (int i = 0; i < count; ++i) {
    Json d = Object(fmt::format("d{:02d}", i), "tarnwick");
    // With unlabelledEvery = 5 the indices 4, 9, 14 and so on get the other label. Testing for 0
    // first keeps the remainder from dividing by zero.
    bool other = unlabelledEvery != 0 && i % unlabelledEvery == unlabelledEvery - 1;
    // The other label begins with the wanted one, so a client matching by prefix would patch too
    // many.
    d["metadata"]["labels"]["app"] = other ? "tarnwick-extra" : "tarnwick";
    items.push_back(d);
  }
  return List(items);
}

// The fieldManager query is part of the path under which the fake stores and counts requests, so
// it must match what the client sends to the letter. Index 7 gives the name d07, padded as in
// deploymentList.
std::string patchPath(int i) {
  return fmt::format(
      "/apis/apps/v1/namespaces/tarnwick/deployments/d{:02d}?fieldManager=kubectl-rollout", i);
}

// The indices of the deployments patched, in index order.
std::vector<int> patchedIndices(FakeTransport& transport, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    int n = transport.Count("PATCH", patchPath(i));
    // EXPECT is needed here, since the ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    EXPECT_LE(n, 1) << "patched twice: " << i;
    if (n > 0) out.push_back(i);
  }
  return out;
}

TEST_F(KubeclientTest, RestartAllPatchesOnlyTheApplianceDeployments) {
  Json mine = Object("tarnwick", "tarnwick");
  mine["metadata"]["labels"]["app"] = "tarnwick";
  // Of the four deployments two are to be left alone: this one, whose label merely starts alike,
  // and the one with no label.
  Json similar = Object("other", "plugins");
  similar["metadata"]["labels"]["app"] = "tarnwick-extra";
  Json unlabelled = Object("bare", "plugins");
  // The listing covers the whole cluster and the label decides, so a deployment in another
  // namespace is restarted too.
  Json plugin = Object("runner", "plugins");
  plugin["metadata"]["labels"]["app"] = "tarnwick";
  transport->Answer("GET", "/apis/apps/v1/deployments", 200,
                    List({mine, similar, unlabelled, plugin}));
  const std::string p1 =
      "/apis/apps/v1/namespaces/tarnwick/deployments/tarnwick?fieldManager=kubectl-rollout";
  const std::string p2 =
      "/apis/apps/v1/namespaces/plugins/deployments/runner?fieldManager=kubectl-rollout";
  transport->Answer("PATCH", p1, 200, mine);
  transport->Answer("PATCH", p2, 200, plugin);
  ASSERT_TRUE(client->RestartAllBrevinodeDeployments());

  std::vector<RestRequest> patches;
  for (const auto& r : transport->Requests()) {
    if (r.method == "PATCH") patches.push_back(r);
  }
  ASSERT_EQ(patches.size(), 2u);
  // The set compares the paths without regard to their order; the order is checked in the test of
  // the first failure.
  std::set<std::string> paths{patches[0].path, patches[1].path};
  EXPECT_EQ(paths, (std::set<std::string>{p1, p2}));
  EXPECT_EQ(patches[0].body, patches[1].body);  // one body for all
  auto body = Json::parse(patches[0].body);
  // Kubernetes starts a rollout when the pod template changes, so the annotation has to sit under
  // spec.template and not on the deployment itself.
  EXPECT_TRUE(body["spec"]["template"]["metadata"]["annotations"].contains(
      "kubectl.kubernetes.io/restartedAt"));
  EXPECT_EQ(patches[0].headers[0],
            std::make_pair(std::string("Content-Type"),
                           std::string("application/strategic-merge-patch+json")));
}

TEST_F(KubeclientTest, RestartAllPatchesEachOfManyDeploymentsOnceWithOneBody) {
  const int count = 40;
  // Of the 40 deployments every fifth carries the other label, which leaves 32 to patch.
  transport->Answer("GET", "/apis/apps/v1/deployments", 200, deploymentList(count, 5));
  for (int i = 0; i < count; ++i) transport->Answer("PATCH", patchPath(i), 200, Json::object());
  ASSERT_TRUE(client->RestartAllBrevinodeDeployments());

  std::vector<int> expected;
  for (int i = 0; i < count; ++i) {
    // Must mirror the rule in deploymentList for 5: index 4 is left out, 5 is in.
    if (i % 5 != 4) expected.push_back(i);
  }
  EXPECT_EQ(patchedIndices(*transport, count), expected);
  // The set collapses equal bodies, so a size of one proves that the same time stamp went to all
  // of them.
  std::set<std::string> bodies;
  int others = 0;
  for (const auto& r : transport->Requests()) {
    if (r.method == "PATCH") {
      bodies.insert(r.body);
    } else {
      ++others;
    }
  }
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_EQ(others, 1);  // the one listing
}

TEST_F(KubeclientTest, RestartAllStopsAtTheFirstFailureAndNamesIt) {
  struct Case {
    const char* name;
    std::vector<int> failing;
    // The smallest index in failing, as the deployments are patched in list order.
    int stopsAt;
  };
  const Case cases[] = {
      {"one failure", {6}, 6},
      {"the first deployment", {0}, 0},
      {"two failures: the earlier one ends it", {3, 5}, 3},
  };
  const int count = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client holds on to its transport, so both are made anew. Requests() then starts empty in
    // each case, and the count of patches below is that of one run.
    transport = std::make_shared<FakeTransport>();
    client = std::make_unique<Kubeclient>(std::make_shared<ApiClient>(RestConfig{}, transport));
    transport->Answer("GET", "/apis/apps/v1/deployments", 200, deploymentList(count));
    for (int i = 0; i < count; ++i) transport->Answer("PATCH", patchPath(i), 200, Json::object());
    for (int i : c.failing) {
      // The good reply for this path is already in place and would be served first, so the failure
      // has to replace it.
      transport->Replace(
          "PATCH", patchPath(i), 403,
          Status(403, "Forbidden", fmt::format("deployments.apps \"d{:02d}\" is forbidden", i)));
    }

    auto result = client->RestartAllBrevinodeDeployments();
    ASSERT_FALSE(result);
    // The message names namespace and deployment and then gives the server's text. For stopsAt = 6
    // it starts with "failed to restart deployment tarnwick/d06".
    EXPECT_EQ(result.error().message(),
              fmt::format("failed to restart deployment tarnwick/d{0:02d}: deployments.apps "
                          "\"d{0:02d}\" is forbidden",
                          c.stopsAt));
    // In list order, each once, and nothing after the failing one.
    std::vector<std::string> patched;
    for (const auto& r : transport->Requests()) {
      if (r.method == "PATCH") patched.push_back(r.path);
    }
    // The failing patch is itself sent and counts: stopping at index 6 leaves seven requests, d00
    // to d06.
    ASSERT_EQ(patched.size(), static_cast<std::size_t>(c.stopsAt + 1));
    for (std::size_t i = 0; i < patched.size(); ++i) EXPECT_EQ(patched[i], patchPath(i));
  }
}

TEST(RestartTimestampTest, HasNanosecondsAndZone) {
  ScopedUtc utc;
  // 120 ns is .000000120 in nine digits; the trailing zero is cut, giving .00000012. A whole
  // second prints with no point or fraction at all, as the second check shows.
  auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::nanoseconds(120);
  EXPECT_EQ(RestartTimestamp(t), "2023-11-14 22:13:20.00000012 +0000 UTC");
  EXPECT_EQ(RestartTimestamp(std::chrono::system_clock::from_time_t(1700000000)),
            "2023-11-14 22:13:20 +0000 UTC");
}

}  // namespace
}  // namespace brev
