// The waits of the cluster client and the operations built on them.
#include <future>
#include <thread>

#include "config/configuration.h"
#include "host/step_display.h"
#include "kube/api_error.h"
#include "kube/kubeclient.h"
#include "kube/not_ready_reasons.h"
#include "log/logger.h"
#include "term/progress_bar.h"

namespace brev {
namespace {

// Sent as fieldManager with both the apply patch and the scale update. The API server records
// field ownership under this name, so changing it can make a later apply conflict with fields
// still held under the old one.
constexpr const char* kFieldManager = "kubectl-rollout";

void startSpinnerUnlessRunning() { Services::Get<StepDisplay>().ActivityStarted(); }

void stopSpinner() { Services::Get<StepDisplay>().ActivityEnded(); }

// The reasons go to the log as well as into the error, so that the log
// file alone tells what happened.
std::string loggedReasons(const std::vector<std::string>& lines) {
  for (const auto& line : lines) CurrentLogger().Info(line);
  return NotReadyText(lines);
}

}  // namespace

// Needs ClientSet to be set. It takes no context, because the look-ups run under a time limit of
// their own; that is why it can still be called after the caller's context has ended.
std::vector<std::string> Kubeclient::WhyNotReady(const std::string& nameSpace,
                                                 const std::string& deploymentName) {
  return DescribeNotReady(*ClientSet, nameSpace, deploymentName);
}

Result<std::vector<Json>> Kubeclient::listDeployments(const std::string& nameSpace,
                                                      const Context& ctx) {
  std::string path = ResourcePath("apps/v1", nameSpace, "deployments");
  Json list = BREV_TRY(ClientSet->Get(path, &ctx));
  return ListItems(list, fmt::format("failed to decode the answer to GET {}", path));
}

// Read from the configuration at each call, so a changed setting applies to the next wait, not to
// one already running.
std::chrono::seconds Kubeclient::timeLimit() const {
  return std::chrono::seconds(Config().Setting.TimeoutSeconds);
}

// Returns false when the time limit passes without an answer; the last transport error is not
// kept. The wait runs on a background context, so a caller cannot cut it short.
bool Kubeclient::WaitForClusterToBeReady() {
  CurrentLogger().Debug("Waiting for cluster to be ready");
  Context background = Context::Background();
  PollEnd end = PollEverySecond(clock_, background, timeLimit(), [&] {
    // Any answer, even an error status, means the server is up.
    RestRequest version;
    version.path = "/version";
    return ClientSet->Transport().Do(version).has_value();
  });
  return end == PollEnd::Condition;
}

// Waits until every deployment in the namespace is ready. The result has three outcomes: true when
// all are ready, false when the context ended first, and an error when a listing failed for
// another reason. With no time limit passed to the poll, the context is what bounds the wait.
Result<bool> Kubeclient::WaitForDeploymentsToBeReady(const Context& ctx,
                                                     const std::string& nameSpace) {
  std::optional<Error> failure;
  bool ready = false;
  PollEverySecond(clock_, ctx, std::nullopt, [&] {
    // The listing ends with the context too, so a waiter abandoned at its
    // deadline does not linger in a slow request.
    auto deployments = listDeployments(nameSpace, ctx);
    if (!deployments) {
      // A listing that fails because the context ended is not a failure of its own: polling stops
      // with `ready` still false, and the caller gets false instead of an error.
      if (ctx.Done()) return true;
      failure = deployments.error();
      return true;
    }
    // Without this check an empty list would pass the loop below untouched and count as ready,
    // although the deployments may just not have been created yet.
    if (deployments->empty()) {
      CurrentLogger().Debug("no k3s deployments found...");
      return false;
    }
    for (const auto& d : *deployments) {
      if (!IsDeploymentReady(d)) return false;
    }
    ready = true;
    return true;
  });
  if (failure) return Fail(*failure);
  return ready;
}

// Unlike the namespace-wide wait, running out of time is an error here, and its text carries the
// reasons found for the deployment. A failed listing ends the wait at once and is returned as it
// is.
Result<bool> Kubeclient::WaitForDeploymentToBeReady(const Context& ctx,
                                                    const std::string& nameSpace,
                                                    const std::string& deploymentName) {
  CurrentLogger().Infof("Waiting for Deployments in {} namespace to be ready", nameSpace);
  std::optional<Error> failure;
  PollEnd end = PollEverySecond(clock_, ctx, std::nullopt, [&] {
    auto deployments = listDeployments(nameSpace, ctx);
    if (!deployments) {
      if (ctx.Done()) return true;
      failure = deployments.error();
      return true;
    }
    if (deployments->empty()) {
      CurrentLogger().Debugf("no deployment {} found in a namespace: {}", deploymentName,
                             nameSpace);
      return false;
    }
    for (const auto& d : *deployments) {
      if (TextField(d, "/metadata/name", "").value_or("") == deploymentName &&
          !IsDeploymentReady(d)) {
        return false;
      }
    }
    return true;
  });
  if (failure) return Fail(*failure);
  // Both tests are needed: when the context ends during a listing, the poll callback returns true,
  // so `end` says Condition although nothing became ready.
  if (end == PollEnd::ContextDone || ctx.Done()) {
    return Fail(fmt::format("timed out waiting for {} deployment to become ready", deploymentName) +
                loggedReasons(WhyNotReady(nameSpace, deploymentName)));
  }
  return true;
}

// Finds the owner's pod, then polls until it is ready. Running out of time is not an error: the
// result comes back with `ready` false, and with an empty `podName` if no pod ever appeared, so
// callers must check `ready`. Errors from either look-up end the wait at once.
Result<PodWaitResult> Kubeclient::waitForPod(const std::string& nameSpace, const std::string& owner,
                                             PodOwner kind, Display display) {
  if (display == Display::SpinnerAndProgress) {
    CurrentLogger().Infof("Waiting for {} Job Pod to start", owner);
    startSpinnerUnlessRunning();
  } else {
    CurrentLogger().Infof("Waiting for {} pod to start", owner);
  }
  PodWaitResult result;
  std::optional<Error> failure;
  Context background = Context::Background();
  PollEverySecond(clock_, background, timeLimit(), [&] {
    // The name is looked up only until one is found; later rounds go straight to the readiness
    // check. An empty name means there is no pod yet, so the poll goes on.
    if (result.podName.empty()) {
      auto name = kind == PodOwner::Job ? GetPodForJob(owner, nameSpace)
                                        : GetPodForDeployment(owner, nameSpace);
      if (!name) {
        failure = name.error();
        return true;
      }
      result.podName = *name;
      if (result.podName.empty()) return false;
    }
    auto ready = VerifyPodReady(result.podName, nameSpace);
    if (!ready) {
      failure = ready.error();
      return true;
    }
    result.ready = *ready;
    return result.ready;
  });
  // Only deployments are described, since the look-up reads deployments and would find nothing
  // under a job's name. `why` therefore stays empty for jobs and after a failed look-up.
  if (!failure && !result.ready && kind == PodOwner::Deployment) {
    result.why = WhyNotReady(nameSpace, owner);
    (void)loggedReasons(result.why);
  }
  if (display == Display::SpinnerAndProgress) {
    stopSpinner();
    auto& bar = Services::Get<ProgressBar>();
    if (result.ready) {
      (void)bar.Increment();
    } else {
      (void)bar.Clear();
    }
  }
  // Returned only now, so that a failed look-up also stops the spinner and clears the bar.
  if (failure) return Fail(*failure);
  return result;
}

Result<PodWaitResult> Kubeclient::WaitForDeploymentPodReady(const std::string& nameSpace,
                                                            const std::string& deploymentName) {
  return waitForPod(nameSpace, deploymentName, PodOwner::Deployment, Display::Quiet);
}

Result<PodWaitResult> Kubeclient::WaitForJobPodReady(const std::string& nameSpace,
                                                     const std::string& jobName) {
  return waitForPod(nameSpace, jobName, PodOwner::Job, Display::SpinnerAndProgress);
}

// Polls until looking up the namespace fails. A "not found" error is the success case, any other
// error is returned, and a namespace that still exists keeps the poll going until the time limit
// or the context ends it.
Result<void> Kubeclient::WaitForNamespaceTermination(const Context& ctx, const std::string& name) {
  startSpinnerUnlessRunning();
  std::optional<Error> failure;
  bool gone = false;
  PollEverySecond(clock_, ctx, timeLimit(), [&] {
    auto ns = GetNamespaceByName(ctx, name);
    if (ns) return false;
    // The case is told by the message text, so rewording that error in GetNamespaceByName would
    // turn a finished deletion into a failure.
    if (ns.error().message().find("not found") != std::string::npos) {
      gone = true;
    } else {
      failure = ns.error();
    }
    return true;
  });
  stopSpinner();
  if (failure) return Fail(*failure);
  if (gone) return {};
  CurrentLogger().Errorf("timed out waiting for {} namespace termination", name);
  return Failf("timed out waiting for {} namespace termination", name);
}

// Creates or updates the deployment by server-side apply, then waits until every deployment in the
// namespace is ready, not just this one. The context alone bounds the wait.
Result<void> Kubeclient::ApplyDeployment(const Context& ctx, const Json& deployment,
                                         const std::string& nameSpace) {
  std::string name = BREV_TRY(TextField(deployment, "/metadata/name", "deployment.Name"));
  if (name.empty()) return Fail("deployment.Name must be provided to Apply");
  BREV_TRY(ClientSet->Patch(
      ResourcePath("apps/v1", nameSpace, "deployments", name) + "?fieldManager=" + kFieldManager,
      "application/apply-patch+yaml", WithTypeMeta(deployment, "apps/v1", "Deployment").dump(),
      &ctx));

  // The waiter runs beside us so that the caller's context can cut it short;
  // its own context ends with ours, so joining it never blocks for long.
  Context waiterCtx = Context::WithCancel(ctx);
  // The waiter thread uses this promise and the parameters by reference, so every path must join
  // the thread before the function returns.
  std::promise<Result<bool>> outcome;
  auto future = outcome.get_future();
  std::thread waiter(
      [&, waiterCtx] { outcome.set_value(WaitForDeploymentsToBeReady(waiterCtx, nameSpace)); });
  std::optional<Result<bool>> result;
  // Leaves with a result once the waiter is done, or without one when the context ends; the
  // context is checked about every 50 ms.
  while (!result) {
    if (future.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
      result = future.get();
    } else if (ctx.Done()) {
      break;
    }
  }
  waiterCtx.Cancel();
  waiter.join();

  // Three levels: the waiter finished, it met no error, and it found the deployments ready.
  if (result && *result && **result) return {};
  stopSpinner();
  if (result && !*result) {
    return Failf("timed out on waiting for deployments to be ready - err:{}",
                 result->error().message());
  }
  // The empty name asks for every deployment that is not ready, matching the wait, which covered
  // the whole namespace.
  return Fail("timed out on waiting for deployments to be ready" +
              loggedReasons(WhyNotReady(nameSpace, "")));
}

Result<std::string> Kubeclient::SingleScaleDeployment(const Context& ctx,
                                                      const std::string& deploymentName,
                                                      const std::string& nameSpace) {
  std::string path = ResourcePath("apps/v1", nameSpace, "deployments", deploymentName) + "/scale";
  Json scale = BREV_TRY(ClientSet->Get(path, &ctx));
  // Only the replica count changes; the rest of the scale object goes back as it was read.
  scale["spec"]["replicas"] = 1;
  BREV_TRY(ClientSet->Put(path + "?fieldManager=" + kFieldManager, scale, &ctx));
  // The job-style wait (spinner and progress bar), but the pod is looked up
  // through the deployment's selector: a job-name label would never match.
  auto waited = BREV_TRY(
      waitForPod(nameSpace, deploymentName, PodOwner::Deployment, Display::SpinnerAndProgress));
  if (waited.ready) CurrentLogger().Infof("{} is ready", waited.podName);
  return waited.podName;
}

}  // namespace brev
