#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "kube/context.h"

namespace brev {

using Json = nlohmann::json;

// Receives a followed pod log (TailPodLogs).
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  // Called once at the end: no error when the stream simply ended.
  virtual void OnComplete(const std::optional<Error>& err) = 0;
  // One appliance log line's "msg" text.
  virtual void OnMessageReceived(const std::string& message, const std::optional<Error>& err) = 0;
};

// One log line of the appliance in JSON: {"msg": ...}.
struct LogMsg {
  std::string Message;
};

// The outcome of a pod wait: whether the pod became ready and the name of
// the pod found so far (empty when none was found).
struct PodWaitResult {
  bool ready = false;
  std::string podName;
  // When the pod of a deployment was not ready at the time limit: why, in
  // the lines of WhyNotReady.
  std::vector<std::string> why;
};

// The cluster client: coarse operations on the local cluster and the waits
// that decide when something is ready. Objects are the API server's JSON.
// Waits poll once a second, the first poll one second after they start, and
// give up after Setting.TimeoutSeconds where they own their time limit.
class KubeClient {
 public:
  virtual ~KubeClient() = default;

  // Server-side apply of `deployment` (an apply configuration) in
  // `nameSpace`, then waits until the namespace's deployments are ready or
  // `ctx` ends.
  virtual Result<void> ApplyDeployment(const Context& ctx, const Json& deployment,
                                       const std::string& nameSpace) = 0;
  virtual Result<void> CreateNamespace(const Context& ctx, const Json& nameSpace) = 0;
  virtual Result<void> DeleteNamespace(const Context& ctx, const std::string& name) = 0;
  virtual Result<std::vector<Json>> GetAllNamespaces() = 0;
  // The config maps "brev-proxy-config" of every namespace that has one.
  virtual Result<std::vector<Json>> GetAllBrevinodeProxyConfigMap() = 0;
  virtual Result<Json> GetClusterRole(const Context& ctx, const std::string& name) = 0;
  virtual Result<Json> GetConfigMap(const std::string& nameSpace, const std::string& name) = 0;
  virtual Result<std::vector<Json>> GetDeployments(const std::string& nameSpace) = 0;
  // The job's "status" object.
  virtual Result<Json> GetJobStatus(const std::string& nameSpace, const std::string& jobName) = 0;
  virtual Result<Json> GetNamespaceByName(const Context& ctx, const std::string& name) = 0;
  // "[first - last] reason: message\n" for each event of the pod.
  virtual Result<std::string> GetPodEvents(const std::string& nameSpace,
                                           const std::string& podName) = 0;
  // A pod selected by the deployment's selector; "" when there is none.
  virtual Result<std::string> GetPodForDeployment(const std::string& deploymentName,
                                                  const std::string& nameSpace) = 0;
  // A pod labelled with the job's name; "" when there is none.
  virtual Result<std::string> GetPodForJob(const std::string& jobName,
                                           const std::string& nameSpace) = 0;
  virtual Result<std::string> GetPodLog(const std::string& nameSpace,
                                        const std::string& podName) = 0;
  // The pod's status phase, or "".
  virtual Result<std::string> GetPodStatus(const std::string& nameSpace,
                                           const std::string& podName) = 0;
  virtual Result<std::vector<Json>> GetPods(const std::string& nameSpace) = 0;
  // The previous container instance's log; none (and no error) when the
  // request fails, e.g. for a container that never restarted.
  virtual Result<std::optional<std::string>> GetPreviousPodLog(const std::string& nameSpace,
                                                               const std::string& podName) = 0;
  // True when replicas, ready replicas and available replicas are equal.
  virtual bool IsDeploymentReady(const Json& deployment) = 0;
  // Runs `command` in the pod's diagnostic container with a terminal;
  // stdin is not attached when `input` is null. A non-zero exit is an error.
  // The call returns once it no longer uses `input`: when the command ends
  // first, an input on an InterruptibleStreambuf is interrupted, std::cin is
  // left to a reader thread of its own, and any other input is read to its
  // end.
  virtual Result<void> PodExecCommand(const Context& ctx, const std::vector<std::string>& command,
                                      const std::string& podName, const std::string& nameSpace,
                                      std::istream* input, std::ostream& output,
                                      std::ostream& errors) = 0;
  // Restarts every deployment, in any namespace, whose label "app" is
  // exactly "tarnwick": one strategic merge patch each (field manager
  // "kubectl-rollout") setting the pod template's restartedAt annotation,
  // all with one body and time stamp, sent one after another in list
  // order. The first failed patch ends it; deployments before it stay
  // restarted, none after it is touched, and the error names the failing
  // deployment ("failed to restart deployment <ns>/<name>: <cause>").
  virtual Result<void> RestartAllBrevinodeDeployments() = 0;
  virtual Result<void> RestartDeployment(const Context& ctx, const std::string& nameSpace,
                                         const std::string& deploymentName) = 0;
  // Scales the deployment to one replica and waits for its pod; returns the
  // pod's name (possibly empty at the time limit).
  virtual Result<std::string> SingleScaleDeployment(const Context& ctx,
                                                    const std::string& deploymentName,
                                                    const std::string& nameSpace) = 0;
  // Follows the pod's log until it ends or `ctx` ends; never fails itself,
  // the outcome goes to `handler`.
  virtual void TailPodLogs(const Context& ctx, const std::string& nameSpace,
                           const std::string& podName, LogHandler& handler) = 0;
  virtual Result<void> UpdateClusterRole(const Context& ctx, const Json& clusterRole) = 0;
  // Updates the config map in the namespace named in its metadata.
  virtual Result<void> UpdateConfigMap(const Json& configMap) = 0;
  // True when the pod's phase is "Running" or "Succeeded".
  virtual Result<bool> VerifyPodReady(const std::string& podName, const std::string& nameSpace) = 0;
  // Waits, within Setting.TimeoutSeconds, until the API server answers at
  // all (an error status counts): true once it has, false when the time ran
  // out first. Nothing else is checked, so it cannot fail.
  virtual bool WaitForClusterToBeReady() = 0;
  virtual Result<PodWaitResult> WaitForDeploymentPodReady(const std::string& nameSpace,
                                                          const std::string& deploymentName) = 0;
  virtual Result<bool> WaitForDeploymentToBeReady(const Context& ctx, const std::string& nameSpace,
                                                  const std::string& deploymentName) = 0;
  virtual Result<bool> WaitForDeploymentsToBeReady(const Context& ctx,
                                                   const std::string& nameSpace) = 0;
  virtual Result<PodWaitResult> WaitForJobPodReady(const std::string& nameSpace,
                                                   const std::string& jobName) = 0;
  virtual Result<void> WaitForNamespaceTermination(const Context& ctx, const std::string& name) = 0;
  // Why the deployment (every deployment of the namespace that is not
  // ready, when the name is empty) is not ready: a few lines for an error
  // message and the log, as `kubectl describe` would tell (pod phases,
  // waiting reasons, restarts with the last log line, Warning events).
  // Never fails; a look-up that failed is a line of its own.
  virtual std::vector<std::string> WhyNotReady(const std::string& nameSpace,
                                               const std::string& deploymentName) = 0;
};

}  // namespace brev
