/*
 * Runs ContainerLogsCollector against a fake cluster and a fake log streamer. The collector lists
 * namespaces, then the pods in each, and depending on the pod's phase streams container logs into
 * a spool directory or stores the pod's events as an entry. The tests compare the resulting
 * entries with the requests that reached the fakes, so they check both what was gathered and what
 * was left unasked. A refused log is skipped, while a failed listing ends the run but keeps the
 * earlier entries.
 */
#include "diagnostics/container_logs_collector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "collector_entries.h"
#include "fakes/fake_kube_client.h"

namespace brev {
namespace {

using testing::Contents;
using testing::FakeKubeClient;
using testing::NamedObject;
using testing::TempDir;

using Entries = std::map<std::string, std::string>;

// A pod with the given containers.
Json PodWith(const std::string& name, const std::string& phase,
             std::vector<std::string> containers = {"main"}) {
  Json pod = NamedObject(name, phase);
  // Set to an array first, so a pod given no containers still carries an empty list.
  pod["spec"]["containers"] = Json::array();
  // The inner braces form one key and value pair, so what is appended is an object such as
  // {"name": "web"}.
  for (const auto& c : containers) pod["spec"]["containers"].push_back({{"name", c}});
  return pod;
}

// Log streams from a table "ns/pod/container[/previous]" -> text, handed
// over in small pieces; anything else is refused as the cluster would.
struct FakeLogs {
  // Keys look like "tarnwick/duo/web", with "/previous" added for the log of the container's
  // earlier run.
  std::map<std::string, std::string> logs;
  std::vector<std::string> asked;
  PodLogStreamer streamer() {
    // Captures this, so the FakeLogs object must outlive any collector that uses the streamer.
    return [this](const std::string& ns, const std::string& pod, const std::string& container,
                  bool previous, const StreamSink& sink) -> Result<void> {
      std::string key = ns + "/" + pod + "/" + container + (previous ? "/previous" : "");
      // Recorded before the lookup, so refused requests are listed too and a test can tell "not
      // asked" from "asked and refused".
      asked.push_back(key);
      auto it = logs.find(key);
      if (it == logs.end()) return Fail("previous terminated container not found");
      std::string_view rest = it->second;
      while (!rest.empty()) {
        // "current\n" arrives as "cur", "ren" and "t\n", so the receiver has to append and not
        // overwrite. A sink that returns false ends the stream early, which still counts as
        // success.
        if (!sink(rest.substr(0, 3))) break;
        rest.remove_prefix(std::min<size_t>(3, rest.size()));
      }
      return {};
    };
  }
};

class ContainerLogsTest : public ::testing::Test {
 protected:
  // These members outlive the collectors, which are locals of the test bodies; the streamer's
  // pointer to logs and the spool directory therefore stay valid as long as a collector needs
  // them.
  std::shared_ptr<FakeKubeClient> client = std::make_shared<FakeKubeClient>();
  FakeLogs logs;
  TempDir spool;
};

TEST_F(ContainerLogsTest, NamesEntriesByNamespacePodAndContainerAndPicksThemByPhase) {
  client->on.GetAllNamespaces = [] {
    return std::vector<Json>{NamedObject("tarnwick"), NamedObject("jobs")};
  };
  // The pods cover both paths: Running and Succeeded lead to logs, Pending and Failed lead to
  // events.
  client->on.GetPods = [](const std::string& ns) {
    if (ns == "tarnwick") {
      return std::vector<Json>{PodWith("app-1", "Running"), PodWith("app-2", "Pending"),
                               PodWith("duo", "Running", {"web", "sidecar"})};
    }
    return std::vector<Json>{PodWith("once", "Succeeded"), PodWith("broken", "Failed")};
  };
  // Streams missing from this table, such as "tarnwick/duo/web/previous", are refused if asked for
  // and must leave no entry behind.
  logs.logs = {{"tarnwick/app-1/main", "current\n"},
               {"tarnwick/app-1/main/previous", "crashed\n"},
               {"tarnwick/duo/web", "web log\n"},
               {"tarnwick/duo/sidecar", "sidecar log\n"},
               {"tarnwick/duo/sidecar/previous", "sidecar before\n"},
               {"jobs/once/main", "done\n"}};
  client->on.GetPodEvents = [](const std::string&, const std::string& pod) -> Result<std::string> {
    if (pod == "app-2") return std::string("[a - b] Failed: pull\n");
    // This answer goes to the pod "broken". The failure does not fail the collection; it shows up
    // below as "jobs-broken-events" with empty text.
    return Fail("unavailable");
  };
  std::vector<std::string> progress;

  ContainerLogsCollector collector(client, logs.streamer(), spool.str(),
                                   [&](const std::string& line) { progress.push_back(line); });
  ASSERT_TRUE(collector.Collect());

  EXPECT_EQ(collector.GetName(), "container-logs");
  // A pod with one container is named without it, as in "tarnwick-app-1". With two containers the
  // container name is added, as in "tarnwick-duo-web", since both logs would otherwise claim the
  // same entry.
  EXPECT_EQ(Contents(collector.GetData()),
            (Entries{
                {"tarnwick-app-1", "current\n"},
                {"tarnwick-app-1-previous", "crashed\n"},
                {"tarnwick-app-2-events", "[a - b] Failed: pull\n"},
                {"tarnwick-duo-web", "web log\n"},
                {"tarnwick-duo-sidecar", "sidecar log\n"},
                {"tarnwick-duo-sidecar-previous", "sidecar before\n"},
                {"jobs-once", "done\n"},
                {"jobs-broken-events", ""},
            }));
  // Logs are streamed to files, never held as text.
  EXPECT_FALSE(collector.GetData().at("tarnwick-app-1").file.empty());
  // A pod that is not running has no log to fetch, only events.
  for (const auto& key : logs.asked) {
    EXPECT_EQ(key.find("app-2"), std::string::npos) << key;
    EXPECT_EQ(key.find("broken"), std::string::npos) << key;
  }
  // Events are requested just for the two pods whose phase gives no log, in listing order.
  EXPECT_EQ(client->CallsOf("GetPodEvents"),
            (std::vector<std::string>{"GetPodEvents tarnwick/app-2", "GetPodEvents jobs/broken"}));
  // Progress is counted by pod and not by container: "duo" has two containers but one line.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "container-logs: tarnwick/app-1", "container-logs: tarnwick/app-2",
                          "container-logs: tarnwick/duo", "container-logs: jobs/once",
                          "container-logs: jobs/broken"}));
}

TEST_F(ContainerLogsTest, ALogThatFailsIsSkippedWithoutLeftoversAndTheNextStillCollected) {
  client->on.GetAllNamespaces = [] { return std::vector<Json>{NamedObject("ns")}; };
  client->on.GetPods = [](const std::string&) {
    return std::vector<Json>{PodWith("bad", "Running"), PodWith("good", "Running")};
  };
  // "bad" has no entry here, so its current log is refused, and it is listed ahead of "good" to
  // show that the loop goes on.
  logs.logs = {{"ns/good/main", "ok"}};

  ContainerLogsCollector collector(client, logs.streamer(), spool.str());
  ASSERT_TRUE(collector.Collect());
  EXPECT_EQ(Contents(collector.GetData()), (Entries{{"ns-good", "ok"}}));
  // Without a current log, the previous one is not asked for.
  EXPECT_EQ(std::count(logs.asked.begin(), logs.asked.end(), "ns/bad/main/previous"), 0);
  // Only the one log that was collected is left in the spool.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spool.path()), {}), 1);
}

TEST_F(ContainerLogsTest, ListingFailuresFailTheCollectorAndKeepWhatWasGathered) {
  {
    // The cluster's own error text must not be what Collect returns; the collector substitutes its
    // own message, checked below.
    client->failures = {{"GetAllNamespaces", Error("connection refused")}};
    ContainerLogsCollector collector(client, logs.streamer(), spool.str());
    auto collected = collector.Collect();
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().message(), "unable to get namespaces from Brevinode");
    EXPECT_TRUE(collector.GetData().empty());
  }
  {
    // A fresh fake is needed because the fixture's client still has the namespace failure set and
    // has already recorded calls.
    auto cluster = std::make_shared<FakeKubeClient>();
    cluster->on.GetAllNamespaces = [] {
      return std::vector<Json>{NamedObject("a"), NamedObject("b"), NamedObject("c")};
    };
    cluster->on.GetPods = [](const std::string& ns) -> Result<std::vector<Json>> {
      if (ns == "a") return std::vector<Json>{PodWith("p", "Running")};
      if (ns == "b") return Fail("getting pods failed: boom");
      return std::vector<Json>{PodWith("q", "Running")};
    };
    // The log for "c" could be fetched, so an entry for it would appear if the collector went on
    // after "b" failed.
    logs.logs = {{"a/p/main", "log"}, {"c/q/main", "log of c"}};
    ContainerLogsCollector collector(cluster, logs.streamer(), spool.str());
    auto collected = collector.Collect();
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().message(), "unable to get list of pods from Brevinode");
    EXPECT_EQ(Contents(collector.GetData()), (Entries{{"a-p", "log"}}));
    // The first failed listing ends the collection.
    EXPECT_EQ(cluster->CallsOf("GetPods"), (std::vector<std::string>{"GetPods a", "GetPods b"}));
  }
}

}  // namespace
}  // namespace brev
