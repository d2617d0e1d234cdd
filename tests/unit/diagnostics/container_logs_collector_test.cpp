#include "diagnostics/container_logs_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mock_kube_client.h"

namespace brev {
namespace {

using ::testing::_;
using ::testing::AnyNumber;
using testing::MockKubeClient;
using testing::NamedObject;
using ::testing::NiceMock;
using ::testing::Return;

using Entries = std::map<std::string, std::string>;

TEST(ContainerLogsCollector, NamesEntriesByNamespaceAndPodAndPicksThemByPhase) {
  auto client = std::make_shared<NiceMock<MockKubeClient>>();
  ON_CALL(*client, GetAllNamespaces())
      .WillByDefault(Return(std::vector<Json>{NamedObject("tarnwick"), NamedObject("jobs")}));
  ON_CALL(*client, GetPods("tarnwick"))
      .WillByDefault(Return(
          std::vector<Json>{NamedObject("app-1", "Running"), NamedObject("app-2", "Pending")}));
  ON_CALL(*client, GetPods("jobs"))
      .WillByDefault(Return(
          std::vector<Json>{NamedObject("once", "Succeeded"), NamedObject("broken", "Failed")}));
  ON_CALL(*client, GetPodLog("tarnwick", "app-1")).WillByDefault(Return(std::string("current\n")));
  ON_CALL(*client, GetPreviousPodLog("tarnwick", "app-1"))
      .WillByDefault(Return(std::optional<std::string>("crashed\n")));
  ON_CALL(*client, GetPodLog("jobs", "once")).WillByDefault(Return(std::string("done\n")));
  ON_CALL(*client, GetPreviousPodLog("jobs", "once"))
      .WillByDefault(Return(std::optional<std::string>()));
  ON_CALL(*client, GetPodEvents("tarnwick", "app-2"))
      .WillByDefault(Return(std::string("[a - b] Failed: pull\n")));
  ON_CALL(*client, GetPodEvents("jobs", "broken"))
      .WillByDefault(Return(Fail("events unavailable")));
  // A pod that is not running has no log to fetch.
  EXPECT_CALL(*client, GetPodLog(_, _)).Times(AnyNumber());
  EXPECT_CALL(*client, GetPodLog("tarnwick", "app-2")).Times(0);
  EXPECT_CALL(*client, GetPodLog("jobs", "broken")).Times(0);

  ContainerLogsCollector collector(client);
  ASSERT_TRUE(collector.Collect());

  EXPECT_EQ(collector.GetName(), "container-logs");
  EXPECT_EQ(collector.GetData(), (Entries{
                                     {"tarnwick-app-1", "current\n"},
                                     {"tarnwick-app-1-previous", "crashed\n"},
                                     {"tarnwick-app-2-events", "[a - b] Failed: pull\n"},
                                     {"jobs-once", "done\n"},
                                     {"jobs-broken-events", ""},
                                 }));
}

TEST(ContainerLogsCollector, APodWhoseLogFailsIsSkippedAndTheNextStillCollected) {
  auto client = std::make_shared<NiceMock<MockKubeClient>>();
  ON_CALL(*client, GetAllNamespaces()).WillByDefault(Return(std::vector<Json>{NamedObject("ns")}));
  ON_CALL(*client, GetPods("ns"))
      .WillByDefault(
          Return(std::vector<Json>{NamedObject("bad", "Running"), NamedObject("good", "Running")}));
  ON_CALL(*client, GetPodLog("ns", "bad"))
      .WillByDefault(Return(Fail("container \"c\" is waiting to start")));
  ON_CALL(*client, GetPodLog("ns", "good")).WillByDefault(Return(std::string("ok")));
  ON_CALL(*client, GetPreviousPodLog(_, _)).WillByDefault(Return(std::optional<std::string>()));
  // Without a current log, the previous one is not asked for.
  EXPECT_CALL(*client, GetPreviousPodLog(_, _)).Times(AnyNumber());
  EXPECT_CALL(*client, GetPreviousPodLog("ns", "bad")).Times(0);

  ContainerLogsCollector collector(client);
  ASSERT_TRUE(collector.Collect());
  EXPECT_EQ(collector.GetData(), (Entries{{"ns-good", "ok"}}));
}

TEST(ContainerLogsCollector, ListingFailuresFailTheCollectorAndKeepWhatWasGathered) {
  {
    auto client = std::make_shared<NiceMock<MockKubeClient>>();
    ON_CALL(*client, GetAllNamespaces()).WillByDefault(Return(Fail("connection refused")));
    ContainerLogsCollector collector(client);
    auto collected = collector.Collect();
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().message(), "unable to get namespaces from Brevinode");
    EXPECT_TRUE(collector.GetData().empty());
  }
  {
    auto client = std::make_shared<NiceMock<MockKubeClient>>();
    ON_CALL(*client, GetAllNamespaces())
        .WillByDefault(
            Return(std::vector<Json>{NamedObject("a"), NamedObject("b"), NamedObject("c")}));
    ON_CALL(*client, GetPods("a"))
        .WillByDefault(Return(std::vector<Json>{NamedObject("p", "Running")}));
    ON_CALL(*client, GetPodLog("a", "p")).WillByDefault(Return(std::string("log")));
    ON_CALL(*client, GetPreviousPodLog(_, _)).WillByDefault(Return(std::optional<std::string>()));
    ON_CALL(*client, GetPods("b")).WillByDefault(Return(Fail("getting pods failed: boom")));
    EXPECT_CALL(*client, GetPods(_)).Times(AnyNumber());
    EXPECT_CALL(*client, GetPods("c")).Times(0);
    ContainerLogsCollector collector(client);
    auto collected = collector.Collect();
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().message(), "unable to get list of pods from Brevinode");
    EXPECT_EQ(collector.GetData(), (Entries{{"a-p", "log"}}));
  }
}

}  // namespace
}  // namespace brev
