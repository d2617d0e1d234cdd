/*
 * Runs commands in pods through PodExecCommand and checks the output, the error text and that the
 * call returns once the command, its input or the context ends. The main fixture starts a
 * simulated cluster, creates a namespace and a deployment, and scales the deployment to get the
 * pod name its tests use. A derived fixture passes other simulator arguments to repeat that setup
 * over an older exec protocol. The test of a stalled TLS handshake needs no simulator: it points a
 * kubeconfig at a listening socket of its own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "config/configuration.h"
#include "kube/api_error.h"
#include "kube/interruptible_input.h"
#include "kube/kube_client_factory.h"
#include "kube_fakes.h"
#include "kube_sim.h"
#include "test_support.h"

namespace brev {
namespace {

using namespace brev::kube_testing;

class PodExecSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so no test runs
    // with an unset client. A failed ASSERT further down has the same effect.
    if (!KubeSim::Available()) GTEST_SKIP() << "sim/kube-sim is not in this tree";
    ASSERT_TRUE(sim.Start(SimArguments()));
    Config().Setting.KubeConfig = sim.Kubeconfig();
    Config().Setting.TimeoutSeconds = 20;
    auto made = GetKubeClientFactory().NewKubeClient(sim.Kubeconfig());
    ASSERT_TRUE(made) << made.error().message();
    client = *made;
    Context ctx = Context::Background();
    ASSERT_TRUE(client->CreateNamespace(ctx, Json{{"metadata", {{"name", "support"}}}}));
    Json labels{{"app", "brev-diagnostic-tools"}};
    // Starts at zero replicas, so the pod comes from the scaling step below, which returns its
    // name. The selector and the template share one set of labels because Kubernetes rejects a
    // Deployment where they do not match.
    Json deployment{
        {"metadata", {{"name", "brev-diagnostic-tools"}}},
        {"spec",
         {{"replicas", 0},
          {"selector", {{"matchLabels", labels}}},
          {"template",
           {{"metadata", {{"labels", labels}}},
            {"spec",
             {{"containers", {{{"name", "brev-diagnostic-tools"}, {"image", "tools:1"}}}}}}}}}}};
    auto applied = client->ApplyDeployment(ctx, deployment, "support");
    ASSERT_TRUE(applied) << applied.error().message();
    auto scaled = client->SingleScaleDeployment(ctx, "brev-diagnostic-tools", "support");
    ASSERT_TRUE(scaled) << scaled.error().message();
    pod = *scaled;
    ASSERT_FALSE(pod.empty());
  }
  // Called from SetUp and not from a constructor, so an override in a derived fixture takes
  // effect.
  virtual std::vector<std::string> SimArguments() const { return {}; }

  ::brev::testing::ScopedConfig config;
  // Members are destroyed in reverse order, so the fixture lets go of its client before the
  // simulator goes away.
  KubeSim sim;
  std::shared_ptr<KubeClient> client;
  std::string pod;
  ScopedService<SpinnerService, FakeSpinner> spinner{std::make_unique<FakeSpinner>()};
  ScopedService<ProgressBar, FakeProgressBar> bar{std::make_unique<FakeProgressBar>()};
};

TEST_F(PodExecSimTest, StreamsStdinAndReportsANonZeroExit) {
  std::istringstream input("hello from stdin\n");
  std::ostringstream output;
  std::ostringstream errors;
  // The shell reads one line, echoes it and exits with 3, so a single call shows that stdin
  // arrived, that output came back and that the exit code became an error.
  auto ran = client->PodExecCommand(Context::Background(),
                                    {"sh", "-c", "read line; echo \"got: $line\"; exit 3"}, pod,
                                    "support", &input, output, errors);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "command terminated with non-zero exit code: 3");
  EXPECT_NE(output.str().find("got: hello from stdin"), std::string::npos) << output.str();
}

TEST_F(PodExecSimTest, SuccessfulCommandWithoutStdin) {
  std::ostringstream output;
  std::ostringstream errors;
  auto ran = client->PodExecCommand(Context::Background(), {"echo", "all", "good"}, pod, "support",
                                    nullptr, output, errors);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_NE(output.str().find("all good"), std::string::npos) << output.str();
}

// Input that never arrives, as from an operator who types nothing more.
class SilentInput : public InterruptibleStreambuf {
 public:
  // Sets the flag under the lock so that a reader about to wait cannot miss it. The flag stays
  // set, so an interrupt that comes before the first read makes that read return at once.
  void Interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }
  bool Interrupted() {
    std::lock_guard lock(mutex_);
    return interrupted_;
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return interrupted_; });
    return traits_type::eof();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool interrupted_ = false;
};

TEST_F(PodExecSimTest, CommandEndingFirstDoesNotWaitForTheNextKey) {
  SilentInput keys;
  std::istream input(&keys);
  std::ostringstream output;
  std::ostringstream errors;
  // The command does not read its stdin, and this context has no deadline. If the call waited for
  // its input without interrupting it, underflow would block for good and the test would hang
  // instead of failing.
  auto ran = client->PodExecCommand(Context::Background(), {"echo", "bye"}, pod, "support", &input,
                                    output, errors);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(keys.Interrupted());
  EXPECT_NE(output.str().find("bye"), std::string::npos) << output.str();
}

TEST_F(PodExecSimTest, EndingTheContextEndsTheCommand) {
  std::ostringstream output;
  std::ostringstream errors;
  // One second runs out long before the sleep of 60 does, so the expected error comes from the
  // context and not from the command.
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto ran = client->PodExecCommand(ctx, {"sleep", "60"}, pod, "support", nullptr, output, errors);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "context deadline exceeded");
}

// A server of the 1.28 line speaks only v4 of the exec protocol, which has
// no message that closes stdin.
class PodExecV4Test : public PodExecSimTest {
 protected:
  std::vector<std::string> SimArguments() const override {
    return {"--exec-protocols", "v4.channel.k8s.io"};
  }
};

// A command that reads its input to the end still ends when the input
// does, whether or not the input ends with a line feed.
TEST_F(PodExecV4Test, EndOfInputEndsACommandReadingToTheEnd) {
  struct Case {
    const char* name;
    std::string input;
    std::string report;
  } cases[] = {
      {"whole lines", "one\ntwo\n", "read 8 bytes"},
      {"a partial last line", "abc", "read 3 bytes"},
      {"nothing", "", "read 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream input(c.input);
    std::ostringstream output;
    std::ostringstream errors;
    // The deadline only keeps a hanging command from holding the suite.
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
    // wc prints its count after it meets the end of input, so the report shows that this end
    // reached the command. Line feeds count too: "one\ntwo\n" is 4 + 4 = 8 bytes.
    auto ran = client->PodExecCommand(ctx, {"sh", "-c", "n=$(wc -c); echo \"read $n bytes\""}, pod,
                                      "support", &input, output, errors);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_NE(output.str().find(c.report), std::string::npos) << output.str();
  }
}

// A server that takes the connection and never answers the TLS handshake
// must not hold the command: the context ends the opening of the stream.
TEST(PodExecOpening, EndsWithTheContextDuringASlowHandshake) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // connections wait in the backlog, unanswered
  socklen_t length = sizeof address;
  // The port was zero at bind, so the kernel chose a free one; this reads it back for the
  // kubeconfig.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  testing::TempDir dir;
  std::string kubeconfig = dir.Write("kubeconfig", fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: slow
  cluster:
    server: https://127.0.0.1:{}
    insecure-skip-tls-verify: true
contexts:
- name: slow
  context: {{cluster: slow, user: admin}}
current-context: slow
users:
- name: admin
  user: {{token: not-a-secret}}
)",
                                                               ntohs(address.sin_port)));
  // Puts the setting back and closes the socket however the test leaves, a failed ASSERT included.
  // The socket has to stay open through both cases, or connecting would be refused instead of
  // stalling.
  struct Restore {
    std::string kubeconfig = Config().Setting.KubeConfig;
    int listener;
    ~Restore() {
      Config().Setting.KubeConfig = kubeconfig;
      close(listener);
    }
  } restore{Config().Setting.KubeConfig, listener};
  Config().Setting.KubeConfig = kubeconfig;
  auto client = GetKubeClientFactory().NewKubeClient(kubeconfig);
  ASSERT_TRUE(client) << client.error().message();

  enum class End { Deadline, Cancel };
  struct Case {
    End end;
    std::string error;
  };
  for (const Case& c :
       {Case{End::Deadline, "context deadline exceeded"}, Case{End::Cancel, "context canceled"}}) {
    SCOPED_TRACE(c.error);
    Context ctx = c.end == End::Deadline
                      ? Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300))
                      : Context::WithCancel(Context::Background());
    // Started in both cases so that the join needs no condition; in the deadline case it returns
    // at once. It holds ctx and c by reference and must end before they go out of scope.
    std::thread canceller([&] {
      if (c.end != End::Cancel) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx.Cancel();
    });
    std::ostringstream output;
    std::ostringstream errors;
    auto ran = (*client)->PodExecCommand(ctx, {"true"}, "pod", "support", nullptr, output, errors);
    // Joined ahead of the ASSERT, because returning with a joinable std::thread would call
    // std::terminate.
    canceller.join();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.error);
  }
}

TEST_F(PodExecSimTest, MissingPodIsAnError) {
  std::ostringstream output;
  std::ostringstream errors;
  auto ran = client->PodExecCommand(Context::Background(), {"true"}, "no-such-pod", "support",
                                    nullptr, output, errors);
  ASSERT_FALSE(ran);
  // The cluster's reason for refusing the upgrade, not the library's.
  EXPECT_EQ(ran.error().message(), "pods \"no-such-pod\" not found");
  EXPECT_TRUE(IsNotFound(ran.error()));
}

}  // namespace
}  // namespace brev
