// Whether a freshly installed k3s is ready: its system deployments become
// available within the configured time-out.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "config/configuration.h"
#include "host/step_display.h"
#include "k3s/k3s_install.h"
#include "k3s/k3s_service.h"
#include "kube/context.h"
#include "kube/kube_client_factory.h"
#include "kube/not_ready_reasons.h"
#include "log/logger.h"
#include "term/progress_bar.h"

namespace brev {
namespace {

constexpr const char* kSystemNamespace = "kube-system";
// k3s reports its API before it has created its own deployments; looking
// earlier would see an empty namespace.
constexpr std::chrono::seconds kSettle(15);

// The background waiter's answer; shared with the waiter so that an
// abandoned waiter can still finish writing it.
struct ReadyOutcome {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Result<bool>> result;
};

}  // namespace

Result<bool> DefaultK3sService::IsK3sReady() {
  Logger& log = CurrentLogger();
  auto client = GetKubeClientFactory().NewKubeClient(kK3sKubeconfig);
  if (!client) {
    log.Debugf("failed to init kubeclient, error: {}", client.error().message());
    return Fail(client.error());
  }

  log.Infof("Waiting for Deployments in {} namespace to be ready", kSystemNamespace);
  auto& display = Services::Get<StepDisplay>();
  bool startedSpinner = display.ActivityStarted();
  auto stopSpinner = [&] {
    if (startedSpinner) display.ActivityEnded();
  };

  log.Debugf("Waiting {}s for Deployments in {} namespace to be available", kSettle.count(),
             kSystemNamespace);
  pause(kSettle);

  // Only a delay until the API server answers: a server still silent is
  // not yet a failure, the deployments' wait below decides.
  if (!(*client)->WaitForClusterToBeReady()) {
    log.Debug("the API server has not answered yet; waiting for the deployments anyway");
  }

  std::chrono::seconds limit(Config().Setting.TimeoutSeconds);
  auto deadline = std::chrono::steady_clock::now() + limit;
  Context waiterCtx = Context::WithTimeout(Context::Background(), limit);
  auto outcome = std::make_shared<ReadyOutcome>();
  std::shared_ptr<KubeClient> shared = *client;
  std::thread([shared, waiterCtx, outcome] {
    auto ready = shared->WaitForDeploymentsToBeReady(waiterCtx, kSystemNamespace);
    std::lock_guard lock(outcome->mutex);
    outcome->result = std::move(ready);
    outcome->arrived.notify_all();
  }).detach();

  std::optional<Result<bool>> result;
  {
    std::unique_lock lock(outcome->mutex);
    outcome->arrived.wait_until(lock, deadline, [&] { return outcome->result.has_value(); });
    result = outcome->result;
  }
  // Past the deadline the waiter is abandoned; cancelling its context only
  // lets it end sooner, its answer is no longer read.
  if (!result) waiterCtx.Cancel();

  if (result && *result && **result) {
    stopSpinner();
    auto advanced = Services::Get<ProgressBar>().Increment();
    if (!advanced) log.Debug(advanced.error().message());
    return true;
  }
  display.ActivityEnded();
  auto cleared = Services::Get<ProgressBar>().Clear();
  if (!cleared) log.Debug(cleared.error().message());
  if (result && !*result) {
    return Failf("timed out on waiting for deployments to be ready - err:{}",
                 result->error().message());
  }
  auto why = (*client)->WhyNotReady(kSystemNamespace, "");
  for (const auto& line : why) log.Info(line);
  return Fail("timed out on waiting for deployments to be ready" + NotReadyText(why));
}

}  // namespace brev
