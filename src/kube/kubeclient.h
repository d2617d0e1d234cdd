/*
 * Declares the KubeClient that talks to a cluster through an ApiClient, with helpers for
 * selectors, type fields and time stamps. Calls go out through the shared ClientSet, and objects
 * travel as plain Json, so callers read and edit fields themselves. Methods that return a Result
 * report failures in it, while TailPodLogs reports to its handler. Where a method takes a Context,
 * the caller can use it to end the work early.
 */
#pragma once

#include <memory>

#include "kube/api_client.h"
#include "kube/kube_client.h"
#include "kube/wait_clock.h"

namespace brev {

// The KubeClient over an API client. Holds nothing but the API client and
// the clock of its waits; one per command.
class Kubeclient : public KubeClient {
 public:
  // The factory leaves the clock at its default; passing another one changes the clock that this
  // client's waits are given.
  explicit Kubeclient(std::shared_ptr<ApiClient> clientSet, WaitClock clock = {})
      : ClientSet(std::move(clientSet)), clock_(std::move(clock)) {}

  Result<void> ApplyDeployment(const Context& ctx, const Json& deployment,
                               const std::string& nameSpace) override;
  Result<void> CreateNamespace(const Context& ctx, const Json& nameSpace) override;
  Result<void> DeleteNamespace(const Context& ctx, const std::string& name) override;
  Result<std::vector<Json>> GetAllNamespaces() override;
  // Sends one request per namespace after listing them, so its cost grows with the cluster.
  Result<std::vector<Json>> GetAllBrevinodeProxyConfigMap() override;
  Result<Json> GetClusterRole(const Context& ctx, const std::string& name) override;
  Result<Json> GetConfigMap(const std::string& nameSpace, const std::string& name) override;
  Result<std::vector<Json>> GetDeployments(const std::string& nameSpace) override;
  // Gives the job's status object only, and {} while the job has none.
  Result<Json> GetJobStatus(const std::string& nameSpace, const std::string& jobName) override;
  Result<Json> GetNamespaceByName(const Context& ctx, const std::string& name) override;
  Result<std::string> GetPodEvents(const std::string& nameSpace,
                                   const std::string& podName) override;
  // An empty name, not an error, means that no pod was found or that the deployment selects
  // nothing. Check for it before asking for a log or status.
  Result<std::string> GetPodForDeployment(const std::string& deploymentName,
                                          const std::string& nameSpace) override;
  Result<std::string> GetPodForJob(const std::string& jobName,
                                   const std::string& nameSpace) override;
  Result<std::string> GetPodLog(const std::string& nameSpace, const std::string& podName) override;
  Result<std::string> GetPodStatus(const std::string& nameSpace,
                                   const std::string& podName) override;
  Result<std::vector<Json>> GetPods(const std::string& nameSpace) override;
  // No value means that the log could not be had, for whatever reason.
  Result<std::optional<std::string>> GetPreviousPodLog(const std::string& nameSpace,
                                                       const std::string& podName) override;
  // Sends no request and judges only the object handed in, so fetch the deployment again to see
  // progress.
  bool IsDeploymentReady(const Json& deployment) override;
  Result<void> PodExecCommand(const Context& ctx, const std::vector<std::string>& command,
                              const std::string& podName, const std::string& nameSpace,
                              std::istream* input, std::ostream& output,
                              std::ostream& errors) override;
  // Not all-or-nothing: deployments patched before a failure stay restarted, and calling again
  // restarts them once more.
  Result<void> RestartAllBrevinodeDeployments() override;
  Result<void> RestartDeployment(const Context& ctx, const std::string& nameSpace,
                                 const std::string& deploymentName) override;
  Result<std::string> SingleScaleDeployment(const Context& ctx, const std::string& deploymentName,
                                            const std::string& nameSpace) override;
  // Reports the end through exactly one OnComplete call, without an error when the log ends or the
  // caller ends the context. A line over the length limit stops the stream and is reported as an
  // error.
  void TailPodLogs(const Context& ctx, const std::string& nameSpace, const std::string& podName,
                   LogHandler& handler) override;
  Result<void> UpdateClusterRole(const Context& ctx, const Json& clusterRole) override;
  Result<void> UpdateConfigMap(const Json& configMap) override;
  // False means not ready at the moment; an error means that the pod could not be read or its
  // answer not decoded.
  Result<bool> VerifyPodReady(const std::string& podName, const std::string& nameSpace) override;
  bool WaitForClusterToBeReady() override;
  Result<PodWaitResult> WaitForDeploymentPodReady(const std::string& nameSpace,
                                                  const std::string& deploymentName) override;
  Result<bool> WaitForDeploymentToBeReady(const Context& ctx, const std::string& nameSpace,
                                          const std::string& deploymentName) override;
  Result<bool> WaitForDeploymentsToBeReady(const Context& ctx,
                                           const std::string& nameSpace) override;
  Result<PodWaitResult> WaitForJobPodReady(const std::string& nameSpace,
                                           const std::string& jobName) override;
  Result<void> WaitForNamespaceTermination(const Context& ctx, const std::string& name) override;
  std::vector<std::string> WhyNotReady(const std::string& nameSpace,
                                       const std::string& deploymentName) override;

  // Must not be null, as the methods use it without a check; the factory builds a client first
  // when it is given none. Shared ownership lets the caller go on using the same ApiClient.
  std::shared_ptr<ApiClient> ClientSet;

 private:
  enum class PodOwner { Deployment, Job };
  enum class Display { Quiet, SpinnerAndProgress };
  Result<PodWaitResult> waitForPod(const std::string& nameSpace, const std::string& owner,
                                   PodOwner kind, Display display);
  std::chrono::seconds timeLimit() const;
  // GetDeployments, abandoned when `ctx` ends.
  Result<std::vector<Json>> listDeployments(const std::string& nameSpace, const Context& ctx);

  WaitClock clock_;
};

// A label selector object ({"matchLabels", "matchExpressions"}) in the
// query syntax ("app=x,tier in (a,b)"); "" when it selects by nothing.
std::string LabelSelectorText(const Json& selector);

// `object` with "apiVersion" and "kind" filled in where absent.
Json WithTypeMeta(Json object, std::string_view apiVersion, std::string_view kind);

// The restartedAt annotation's value for `now`: local time with nanoseconds
// and zone, "2006-01-02 15:04:05.999999999 -0700 MST".
std::string RestartTimestamp(std::chrono::system_clock::time_point now);

// An event time stamp (RFC 3339, fractions allowed) in local time as
// "2006-01-02 15:04:05 -0700 MST"; an empty one is the zero time in UTC.
std::string EventTimestamp(const std::string& text);

}  // namespace brev
