/*
 * Brings up and tears down the pod that a diagnostic shell runs in, using one fixed namespace as
 * both container and lock. A start first deals with a namespace left from before, then creates its
 * own, applies a deployment with zero replicas and scales it up to obtain a pod name. Once the
 * namespace has been created, a failed start removes it again; after a successful one the caller
 * has to call the stop function, or the next start is refused. Steps of the start share the
 * caller's context, while removal runs under a deadline of its own.
 */
#include "diagnostics/diagnostic_tools.h"

#include "common/strings.h"
#include "config/configuration.h"
#include "log/logger.h"

namespace brev {
namespace {

std::chrono::milliseconds timeLimit() {
  return std::chrono::seconds(Config().Setting.TimeoutSeconds);
}

// Waits out, refuses or removes an existing "support" namespace.
Result<void> clearExistingNamespace(const Context& ctx, KubeClient& client, const Json& nameSpace,
                                    ResetTools reset) {
  Logger& log = CurrentLogger();
  log.Infof("namespace '{}' already exists", kSupportNamespace);
  auto phasePointer = Json::json_pointer("/status/phase");
  std::string phase;
  // A namespace without a readable phase leaves `phase` empty and is handled as an active one, so
  // it is refused unless a reset was asked for.
  if (nameSpace.contains(phasePointer) && nameSpace.at(phasePointer).is_string()) {
    phase = nameSpace.at(phasePointer).get<std::string>();
  }
  if (phase == "Terminating") {
    log.Infof(
        "a previous instance of the {} namespace exists and is terminating. Waiting for "
        "termination to be "
        "completed...",
        kSupportNamespace);
    // This wait spends the caller's start deadline, leaving less time for the deployment and
    // scaling that follow.
    BREV_CHECK(client.WaitForNamespaceTermination(ctx, kSupportNamespace));
    log.Infof("namespace {} has been destroyed", kSupportNamespace);
    return {};
  }
  if (reset == ResetTools::No) {
    const char* inUse =
        "diagnostic tools are currently in use and being accessed in another session";
    log.Error(inUse);
    return Fail(inUse);
  }
  // Removal also waits for the namespace to go, because its name cannot be created again while the
  // old one is still terminating.
  if (auto stopped = stopDiagnosticTools(client, kSupportNamespace); !stopped) {
    return Failf("failed to delete namespace: {}", stopped.error().message());
  }
  return {};
}

// The deployment in the new namespace, scaled to one pod; that pod's name.
Result<std::string> startInNamespace(const Context& ctx, KubeClient& client,
                                     const std::string& image) {
  Logger& log = CurrentLogger();
  log.Infof("creating deployment for {} using image {}...", kDiagnosticToolsName, image);
  if (auto applied = client.ApplyDeployment(ctx, DiagnosticDeployment(image), kSupportNamespace);
      !applied) {
    log.Errorf(
        "failed to start the diagnostic-tools container; unexpected error while creating "
        "deployment : {}",
        applied.error().message());
    return Fail(applied.error());
  }
  log.Infof("deployment created for {}. Scaling up...", kDiagnosticToolsName);
  // An error here returns at once to StartDiagnosticTools, which does the clean-up; this function
  // removes nothing itself.
  std::string pod =
      BREV_TRY(client.SingleScaleDeployment(ctx, kDiagnosticToolsName, kSupportNamespace));
  // Without a pod there is nothing to open a shell in; asking the cluster
  // for the exec of a nameless pod would only produce a confusing answer.
  if (pod.empty()) {
    return Failf("no pod of {} appeared within {}s; check that the cluster can pull the image {}",
                 kDiagnosticToolsName, Config().Setting.TimeoutSeconds, image);
  }
  return pod;
}

}  // namespace

// The pod labels start as a copy of the selector and add one more. Kubernetes rejects a deployment
// whose selector does not match its template's labels, so a label added to `selector` must reach
// the pods too.
Json DiagnosticDeployment(const std::string& image) {
  Json selector = {{"app.kubernetes.io/instance", "brev"},
                   {"app.kubernetes.io/name", "diagnostic-tools"}};
  Json podLabels = selector;
  podLabels["brevApp"] = kDiagnosticToolsName;
  return Json{
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", {{"name", kDiagnosticToolsName}, {"namespace", kSupportNamespace}}},
      {"spec",
       {{"replicas", 0},
        {"selector", {{"matchLabels", selector}}},
        {"template",
         {{"metadata", {{"labels", podLabels}}},
          {"spec",
           {{"containers", Json::array({{{"name", kDiagnosticToolsName},
                                         {"image", image},
                                         {"imagePullPolicy", "Always"}}})}}}}}}},
  };
}

Result<std::string> StartDiagnosticTools(const Context& ctx, KubeClient& client,
                                         const std::string& image, ResetTools reset) {
  Logger& log = CurrentLogger();
  auto existing = client.GetNamespaceByName(ctx, kSupportNamespace);
  // A successful lookup means the name is taken. Absence is recognised only by "not found" in the
  // error text; another error leaves the state of the cluster unknown, so the start ends before it
  // creates anything.
  if (existing) {
    BREV_CHECK(clearExistingNamespace(ctx, client, *existing, reset));
  } else if (existing.error().message().find("not found") == std::string::npos) {
    return Fail(existing.error());
  }

  log.Infof("creating namespace '{}' for 'diagnostic-tools'...", kSupportNamespace);
  Json nameSpace = {
      {"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kSupportNamespace}}}};
  BREV_CHECK(client.CreateNamespace(ctx, nameSpace));
  log.Infof("successfully created new namespace '{}'", kSupportNamespace);

  // The namespace is ours from here on: a start that fails removes it
  // again, or the next run would find the tools "in use".
  auto started = startInNamespace(ctx, client, image);
  // A removal that fails is only logged, so that the caller still receives the error that stopped
  // the start.
  if (!started) {
    if (auto stopped = stopDiagnosticTools(client, kSupportNamespace); !stopped) {
      log.Errorf("unable to stop {}: {}", kDiagnosticToolsName, stopped.error().message());
    }
  }
  return started;
}

Result<void> stopDiagnosticTools(KubeClient& client, const std::string& nameSpace) {
  // The context grows from Background, not from the start's context: a start that failed because
  // its time ran out can still clean up. Deletion and waiting share this one deadline, so with 60
  // seconds a deletion that takes 10 leaves 50 for the wait.
  Context ctx = Context::WithTimeout(Context::Background(), timeLimit());
  auto deleted = client.DeleteNamespace(ctx, nameSpace);
  if (!deleted) CurrentLogger().Error(deleted.error().message());
  (void)client.WaitForNamespaceTermination(ctx, nameSpace);
  CurrentLogger().Infof("successfully stopped {}!", kDiagnosticToolsName);
  return deleted;
}

}  // namespace brev
