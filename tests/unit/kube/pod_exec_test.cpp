#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "config/configuration.h"
#include "kube/api_error.h"
#include "kube/interruptible_input.h"
#include "kube/kube_client_factory.h"
#include "kube_fakes.h"
#include "kube_sim.h"

namespace brev {
namespace {

using namespace brev::kube_testing;

class PodExecSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KubeSim::Available()) GTEST_SKIP() << "sim/kube-sim is not in this tree";
    ASSERT_TRUE(sim.Start());
    savedKubeconfig = Config().Setting.KubeConfig;
    Config().Setting.KubeConfig = sim.Kubeconfig();
    Config().Setting.TimeoutSeconds = 20;
    auto made = GetKubeClientFactory().NewKubeClient(sim.Kubeconfig());
    ASSERT_TRUE(made) << made.error().message();
    client = *made;
    Context ctx = Context::Background();
    ASSERT_TRUE(client->CreateNamespace(ctx, Json{{"metadata", {{"name", "support"}}}}));
    Json labels{{"app", "brev-diagnostic-tools"}};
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
  void TearDown() override { Config().Setting.KubeConfig = savedKubeconfig; }

  KubeSim sim;
  std::shared_ptr<KubeClient> client;
  std::string pod;
  std::string savedKubeconfig;
  ScopedService<SpinnerService, FakeSpinner> spinner{std::make_unique<FakeSpinner>()};
  ScopedService<ProgressBar, FakeProgressBar> bar{std::make_unique<FakeProgressBar>()};
};

TEST_F(PodExecSimTest, StreamsStdinAndReportsANonZeroExit) {
  std::istringstream input("hello from stdin\n");
  std::ostringstream output;
  std::ostringstream errors;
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
  auto ran = client->PodExecCommand(Context::Background(), {"echo", "bye"}, pod, "support", &input,
                                    output, errors);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(keys.Interrupted());
  EXPECT_NE(output.str().find("bye"), std::string::npos) << output.str();
}

TEST_F(PodExecSimTest, EndingTheContextEndsTheCommand) {
  std::ostringstream output;
  std::ostringstream errors;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto ran = client->PodExecCommand(ctx, {"sleep", "60"}, pod, "support", nullptr, output, errors);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "context canceled");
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
