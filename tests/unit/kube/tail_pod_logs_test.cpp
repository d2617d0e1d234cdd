/*
 * Checks how following a pod's log turns a streamed answer into handler calls. A FakeTransport
 * supplies the stream, TailPodLogs splits it into lines and reports to a RecordingHandler, and the
 * call has returned before the assertions read what was recorded. Messages keep the order of the
 * stream, and the completion carries an error only when opening or reading failed.
 */
#include <gtest/gtest.h>

#include "kube/kubeclient.h"
#include "kube_fakes.h"

namespace brev {
namespace {

using namespace brev::kube_testing;

class RecordingHandler : public LogHandler {
 public:
  void OnComplete(const std::optional<Error>& err) override {
    ++completions;
    completion = err;
  }
  void OnMessageReceived(const std::string& message, const std::optional<Error>&) override {
    messages.push_back(message);
  }
  std::vector<std::string> messages;
  std::optional<Error> completion;
  // Counted, because a second completion would otherwise hide behind the overwritten value.
  int completions = 0;
};

class TailPodLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<FakeTransport>();
    RestConfig config;
    config.server = "https://127.0.0.1:6443";
    client = std::make_unique<Kubeclient>(std::make_shared<ApiClient>(config, transport));
  }
  // Answers are registered under this exact path and query, so a change to the query the client
  // builds has to be made here too.
  const std::string path = "/api/v1/namespaces/ns/pods/p/log?follow=true&sinceSeconds=1";
  std::shared_ptr<FakeTransport> transport;
  std::unique_ptr<Kubeclient> client;
  RecordingHandler handler;
};

TEST_F(TailPodLogsTest, DeliversTheMsgOfJsonLinesAndSkipsTheRest) {
  // 42 is valid JSON but not an object, so it is skipped like the plain text. The line ending in
  // \r\n is still read, and so is the last one without a newline.
  transport->AnswerRaw("GET", path, 200,
                       "{\"msg\":\"first\",\"level\":\"info\"}\n"
                       "plain text line\n"
                       "42\n"
                       "{\"msg\":\"second\"}\r\n"
                       "{\"msg\":\"unterminated last line\"}");
  client->TailPodLogs(Context::Background(), "ns", "p", handler);
  EXPECT_EQ(handler.messages,
            (std::vector<std::string>{"first", "second", "unterminated last line"}));
  EXPECT_EQ(handler.completions, 1);
  EXPECT_FALSE(handler.completion.has_value());
}

TEST_F(TailPodLogsTest, LineOverTheLimitEndsWithAnError) {
  // 71680 bytes of text and 10 of wrapping are over the limit of 65536. Reading ends there, so
  // "after" is not delivered.
  std::string longLine = "{\"msg\":\"" + std::string(70 * 1024, 'x') + "\"}\n";
  transport->AnswerRaw("GET", path, 200,
                       "{\"msg\":\"before\"}\n" + longLine + "{\"msg\":\"after\"}\n");
  client->TailPodLogs(Context::Background(), "ns", "p", handler);
  EXPECT_EQ(handler.messages, std::vector<std::string>{"before"});
  ASSERT_TRUE(handler.completion.has_value());
  EXPECT_EQ(handler.completion->message(), "log line longer than 65536 bytes");
}

TEST_F(TailPodLogsTest, LineAtTheLimitIsStillDelivered) {
  // The wrapping takes 10 bytes, so the line has 65526 + 10 = 65536 bytes without its newline,
  // exactly the limit.
  std::string msg(64 * 1024 - 10, 'y');
  transport->AnswerRaw("GET", path, 200, "{\"msg\":\"" + msg + "\"}\n");
  client->TailPodLogs(Context::Background(), "ns", "p", handler);
  ASSERT_EQ(handler.messages.size(), 1u);
  EXPECT_FALSE(handler.completion.has_value());
}

TEST_F(TailPodLogsTest, OpeningFailureAndCutStreamReachOnComplete) {
  transport->Answer("GET", path, 400,
                    Status(400, "BadRequest", "container \"c\" in pod \"p\" is waiting to start"));
  client->TailPodLogs(Context::Background(), "ns", "p", handler);
  ASSERT_TRUE(handler.completion.has_value());
  EXPECT_EQ(handler.completion->message(), "container \"c\" in pod \"p\" is waiting to start");

  RecordingHandler cut;
  // Builds a new transport and client, so that the 400 registered for the same path is gone.
  SetUp();
  transport->AnswerRaw("GET", path, 200, "{\"msg\":\"one\"}\n");
  transport->streamCutAfterBody = true;
  client->TailPodLogs(Context::Background(), "ns", "p", cut);
  EXPECT_EQ(cut.messages, std::vector<std::string>{"one"});
  ASSERT_TRUE(cut.completion.has_value());
  EXPECT_EQ(cut.completion->message(), "unexpected EOF");
}

}  // namespace
}  // namespace brev
