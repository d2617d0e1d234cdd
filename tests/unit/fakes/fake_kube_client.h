/*
 * Plays the cluster for unit tests: a scriptable client that journals what it is asked, and a
 * factory that hands that client to code which builds its own. A call passes through fixed stages:
 * the method forms its target text, record() journals it and looks for a failure entry, then an
 * answer set in `on` runs, and last comes the built-in default. Config maps and cluster roles have
 * real state behind them, so an unscripted update is seen by a later unscripted get. The mutex
 * covers the journal, while the scripts and tables are plain members, so a test fills them before
 * other threads start calling.
 */
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_transport.h"
#include "kube/api_client.h"
#include "kube/kube_client.h"
#include "kube/kube_client_factory.h"

namespace brev::testing {

// An object named `name`, with a status phase when one is given.
inline Json NamedObject(const std::string& name, const std::string& phase = "") {
  // The doubled braces matter: nlohmann reads a list of string-keyed pairs as an object, but a
  // lone pair as an array. NamedObject("a", "Active") gives
  // {"metadata":{"name":"a"},"status":{"phase":"Active"}}; with an empty phase the status key is
  // absent altogether, not present and blank.
  Json object = {{"metadata", {{"name", name}}}};
  if (!phase.empty()) object["status"] = {{"phase", phase}};
  return object;
}

// The cluster's not-found answer for `what` ("namespaces \"support\"").
inline Error NotFound(const std::string& what) {
  // Carries the same kind as the misses of GetConfigMap and GetClusterRole, so code that branches
  // on the kind treats a scripted miss like a table miss. The result is a bare Error: it fits into
  // `failures` as it is, while an answer returning a Result wraps it in Fail.
  return Error(what + " not found").WithKind("NotFound");
}

// The cluster client of the unit tests. Every call is recorded in `calls`
// as "Operation target" (target "ns/name", a lone name or namespace, or
// nothing). A test decides what a call does:
//  - `failures[operation]` fails every call of that operation;
//  - otherwise `on.Operation`, when set, answers it, given the call's own
//    arguments;
//  - otherwise config maps and cluster roles come from the in-memory
//    tables below, deployment listings from `deploymentListings`, restarts
//    succeed, and any other operation fails with "<Operation> is not
//    scripted" (IsDeploymentReady answers false, TailPodLogs completes with
//    that error, WaitForClusterToBeReady fails the test).
class FakeKubeClient : public KubeClient {
 public:
  // An empty std::function tests false, which is how the methods below tell a scripted operation
  // from an unscripted one.
  template <class Signature>
  using Fn = std::function<Signature>;
  using Strings = std::vector<std::string>;

  // Each field is named after the method that consults it and takes that method's arguments in the
  // same order. A new operation needs a field here and an override that calls record() before
  // looking at the field.
  struct Answers {
    Fn<Result<void>(const Context&, const Json& deployment, const std::string& ns)> ApplyDeployment;
    Fn<Result<void>(const Context&, const Json& ns)> CreateNamespace;
    Fn<Result<void>(const Context&, const std::string& name)> DeleteNamespace;
    Fn<Result<std::vector<Json>>()> GetAllNamespaces;
    Fn<Result<std::vector<Json>>()> GetAllBrevinodeProxyConfigMap;
    Fn<Result<Json>(const Context&, const std::string& name)> GetClusterRole;
    Fn<Result<Json>(const std::string& ns, const std::string& name)> GetConfigMap;
    Fn<Result<std::vector<Json>>(const std::string& ns)> GetDeployments;
    Fn<Result<Json>(const std::string& ns, const std::string& job)> GetJobStatus;
    Fn<Result<Json>(const Context&, const std::string& name)> GetNamespaceByName;
    Fn<Result<std::string>(const std::string& ns, const std::string& pod)> GetPodEvents;
    // Takes the deployment before the namespace, the reverse of GetPodStatus. Both are plain
    // strings, so swapped parameters in a lambda still compile; the journal writes the namespace
    // first either way.
    Fn<Result<std::string>(const std::string& deployment, const std::string& ns)>
        GetPodForDeployment;
    Fn<Result<std::string>(const std::string& job, const std::string& ns)> GetPodForJob;
    Fn<Result<std::string>(const std::string& ns, const std::string& pod)> GetPodLog;
    Fn<Result<std::string>(const std::string& ns, const std::string& pod)> GetPodStatus;
    Fn<Result<std::vector<Json>>(const std::string& ns)> GetPods;
    // Has two ways of giving no log: an error means the lookup failed, an empty optional means it
    // succeeded without a log to return.
    Fn<Result<std::optional<std::string>>(const std::string& ns, const std::string& pod)>
        GetPreviousPodLog;
    Fn<bool(const Json& deployment)> IsDeploymentReady;
    // The answer does the writing to `output` and `errors` itself; the fake puts nothing into
    // either stream. `input` is a pointer and so may be null, which an answer that reads it has to
    // allow for.
    Fn<Result<void>(const Context&, const Strings& command, const std::string& pod,
                    const std::string& ns, std::istream* input, std::ostream& output,
                    std::ostream& errors)>
        PodExecCommand;
    Fn<Result<void>()> RestartAllBrevinodeDeployments;
    Fn<Result<void>(const Context&, const std::string& ns, const std::string& name)>
        RestartDeployment;
    Fn<Result<std::string>(const Context&, const std::string& deployment, const std::string& ns)>
        SingleScaleDeployment;
    // Returns nothing, so its outcome travels through the handler. The fake adds no completion
    // after the answer, which therefore has to call OnComplete itself if the code under test waits
    // for it.
    Fn<void(const Context&, const std::string& ns, const std::string& pod, LogHandler& handler)>
        TailPodLogs;
    Fn<Result<void>(const Context&, const Json& role)> UpdateClusterRole;
    Fn<Result<void>(const Json& configMap)> UpdateConfigMap;
    Fn<Result<bool>(const std::string& pod, const std::string& ns)> VerifyPodReady;
    Fn<bool()> WaitForClusterToBeReady;
    Fn<Result<PodWaitResult>(const std::string& ns, const std::string& deployment)>
        WaitForDeploymentPodReady;
    Fn<Result<bool>(const Context&, const std::string& ns, const std::string& deployment)>
        WaitForDeploymentToBeReady;
    Fn<Result<bool>(const Context&, const std::string& ns)> WaitForDeploymentsToBeReady;
    Fn<Result<PodWaitResult>(const std::string& ns, const std::string& job)> WaitForJobPodReady;
    Fn<Result<void>(const Context&, const std::string& name)> WaitForNamespaceTermination;
    Fn<Strings(const std::string& ns, const std::string& deployment)> WhyNotReady;
  };

  // Consulted after `failures`, so a failure entry wins even when an answer is set for the same
  // operation.
  Answers on;
  // Keys are the bare method names, such as "GetPods", without a target. To fail a call for one
  // target and not another, use an answer in `on` and look at its arguments.
  std::map<std::string, Error> failures;   // operation -> error
  std::map<std::string, Json> configMaps;  // "ns/name" -> object
  // Keyed by name alone, since cluster roles belong to no namespace.
  std::map<std::string, Json> clusterRoles;
  // Each listing of deployments takes the next entry; the last one repeats;
  // none: an empty listing.
  std::deque<Result<std::vector<Json>>> deploymentListings;

  // Seeds the table directly, so nothing appears in the journal. AddConfigMap("support",
  // "settings", data) stores under "support/settings" and replaces an object already there.
  void AddConfigMap(const std::string& ns, const std::string& name, Json data) {
    Json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", name}, {"namespace", ns}}}};
    // Null data leaves the key out, giving a config map without a data section; an empty object
    // would instead give one whose section is present but empty.
    if (!data.is_null()) cm["data"] = std::move(data);
    configMaps[ns + "/" + name] = cm;
  }

  // Returns a copy taken under the lock, so the caller can walk it while other threads go on
  // adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // How often `call` ("Operation target") was made.
  int Count(const std::string& call) {
    int n = 0;
    for (const auto& c : Calls()) n += c == call ? 1 : 0;
    return n;
  }
  // The calls of one operation, in order.
  std::vector<std::string> CallsOf(const std::string& operation) {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      // Equality catches calls without a target, such as "GetAllNamespaces". The space added to
      // the prefix ends the operation name, so asking for "GetPod" does not pick up "GetPodLog
      // support/web-1".
      if (c == operation || c.rfind(operation + " ", 0) == 0) out.push_back(c);
    }
    return out;
  }
  // Empties the journal and nothing else: failures, answers and tables stay as they are, and
  // deployment listings already used up do not come back.
  void ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  Result<void> ApplyDeployment(const Context& ctx, const Json& deployment,
                               const std::string& ns) override {
    // Recording comes first so that a call ending in a failure entry is still journalled;
    // BREV_CHECK then hands that error to the caller before the answer is looked at. The namespace
    // is taken from the argument, not from the object's metadata, so ns "support" and an object
    // named "web" give "ApplyDeployment support/web".
    BREV_CHECK(record("ApplyDeployment", ns + "/" + nameOf(deployment)));
    if (on.ApplyDeployment) return on.ApplyDeployment(ctx, deployment, ns);
    return unscripted("ApplyDeployment");
  }
  Result<void> CreateNamespace(const Context& ctx, const Json& ns) override {
    // Here `ns` is the namespace object, not its name. An object without metadata yields an empty
    // name, and the entry is then just "CreateNamespace".
    BREV_CHECK(record("CreateNamespace", nameOf(ns)));
    if (on.CreateNamespace) return on.CreateNamespace(ctx, ns);
    return unscripted("CreateNamespace");
  }
  Result<void> DeleteNamespace(const Context& ctx, const std::string& name) override {
    BREV_CHECK(record("DeleteNamespace", name));
    if (on.DeleteNamespace) return on.DeleteNamespace(ctx, name);
    return unscripted("DeleteNamespace");
  }
  Result<std::vector<Json>> GetAllNamespaces() override {
    BREV_CHECK(record("GetAllNamespaces", ""));
    if (on.GetAllNamespaces) return on.GetAllNamespaces();
    return unscripted("GetAllNamespaces");
  }
  Result<std::vector<Json>> GetAllBrevinodeProxyConfigMap() override {
    BREV_CHECK(record("GetAllBrevinodeProxyConfigMap", ""));
    if (on.GetAllBrevinodeProxyConfigMap) return on.GetAllBrevinodeProxyConfigMap();
    std::vector<Json> out;
    for (const auto& [key, cm] : configMaps) {
      // Selects by the name inside the object, not by the table key, so a map placed in
      // `configMaps` by hand needs metadata with a name. Matches from several namespaces come out
      // in the order of their "ns/name" keys.
      if (cm["metadata"]["name"] == "brev-proxy-config") out.push_back(cm);
    }
    return out;
  }
  Result<Json> GetClusterRole(const Context& ctx, const std::string& name) override {
    BREV_CHECK(record("GetClusterRole", name));
    if (on.GetClusterRole) return on.GetClusterRole(ctx, name);
    auto it = clusterRoles.find(name);
    if (it == clusterRoles.end()) {
      return Fail(
          Error(fmt::format("clusterroles.rbac.authorization.k8s.io \"{}\" not found", name))
              .WithKind("NotFound"));
    }
    return it->second;
  }
  Result<Json> GetConfigMap(const std::string& ns, const std::string& name) override {
    BREV_CHECK(record("GetConfigMap", ns + "/" + name));
    if (on.GetConfigMap) return on.GetConfigMap(ns, name);
    auto it = configMaps.find(ns + "/" + name);
    if (it == configMaps.end()) {
      // The message names the config map without its namespace; a test that needs to know where
      // the lookup went reads it from the journal.
      return Fail(Error(fmt::format("configmaps \"{}\" not found", name)).WithKind("NotFound"));
    }
    return it->second;
  }
  Result<std::vector<Json>> GetDeployments(const std::string& ns) override {
    BREV_CHECK(record("GetDeployments", ns));
    if (on.GetDeployments) return on.GetDeployments(ns);
    if (deploymentListings.empty()) return std::vector<Json>{};
    // Copied before the pop, which destroys the front entry. With listings A and B queued,
    // successive calls give A, B, B, because the last is never removed. An entry may also hold an
    // error, so a listing can fail once and then recover. Calls settled by a failure entry or an
    // answer use up no listing.
    auto listing = deploymentListings.front();
    if (deploymentListings.size() > 1) deploymentListings.pop_front();
    return listing;
  }
  Result<Json> GetJobStatus(const std::string& ns, const std::string& job) override {
    BREV_CHECK(record("GetJobStatus", ns + "/" + job));
    if (on.GetJobStatus) return on.GetJobStatus(ns, job);
    return unscripted("GetJobStatus");
  }
  Result<Json> GetNamespaceByName(const Context& ctx, const std::string& name) override {
    BREV_CHECK(record("GetNamespaceByName", name));
    if (on.GetNamespaceByName) return on.GetNamespaceByName(ctx, name);
    return unscripted("GetNamespaceByName");
  }
  Result<std::string> GetPodEvents(const std::string& ns, const std::string& pod) override {
    BREV_CHECK(record("GetPodEvents", ns + "/" + pod));
    if (on.GetPodEvents) return on.GetPodEvents(ns, pod);
    return unscripted("GetPodEvents");
  }
  Result<std::string> GetPodForDeployment(const std::string& deployment,
                                          const std::string& ns) override {
    BREV_CHECK(record("GetPodForDeployment", ns + "/" + deployment));
    if (on.GetPodForDeployment) return on.GetPodForDeployment(deployment, ns);
    return unscripted("GetPodForDeployment");
  }
  Result<std::string> GetPodForJob(const std::string& job, const std::string& ns) override {
    BREV_CHECK(record("GetPodForJob", ns + "/" + job));
    if (on.GetPodForJob) return on.GetPodForJob(job, ns);
    return unscripted("GetPodForJob");
  }
  Result<std::string> GetPodLog(const std::string& ns, const std::string& pod) override {
    BREV_CHECK(record("GetPodLog", ns + "/" + pod));
    if (on.GetPodLog) return on.GetPodLog(ns, pod);
    return unscripted("GetPodLog");
  }
  Result<std::string> GetPodStatus(const std::string& ns, const std::string& pod) override {
    BREV_CHECK(record("GetPodStatus", ns + "/" + pod));
    if (on.GetPodStatus) return on.GetPodStatus(ns, pod);
    return unscripted("GetPodStatus");
  }
  Result<std::vector<Json>> GetPods(const std::string& ns) override {
    BREV_CHECK(record("GetPods", ns));
    if (on.GetPods) return on.GetPods(ns);
    return unscripted("GetPods");
  }
  Result<std::optional<std::string>> GetPreviousPodLog(const std::string& ns,
                                                       const std::string& pod) override {
    BREV_CHECK(record("GetPreviousPodLog", ns + "/" + pod));
    if (on.GetPreviousPodLog) return on.GetPreviousPodLog(ns, pod);
    return unscripted("GetPreviousPodLog");
  }
  bool IsDeploymentReady(const Json& deployment) override {
    // The answer cannot carry an error: a failure entry answers false.
    if (!record("IsDeploymentReady", nameOf(deployment))) return false;
    return on.IsDeploymentReady ? on.IsDeploymentReady(deployment) : false;
  }
  Result<void> PodExecCommand(const Context& ctx, const Strings& command, const std::string& pod,
                              const std::string& ns, std::istream* input, std::ostream& output,
                              std::ostream& errors) override {
    BREV_CHECK(record("PodExecCommand", ns + "/" + pod));
    if (on.PodExecCommand) return on.PodExecCommand(ctx, command, pod, ns, input, output, errors);
    return unscripted("PodExecCommand");
  }
  Result<void> RestartAllBrevinodeDeployments() override {
    BREV_CHECK(record("RestartAllBrevinodeDeployments", ""));
    if (on.RestartAllBrevinodeDeployments) return on.RestartAllBrevinodeDeployments();
    return {};
  }
  Result<void> RestartDeployment(const Context& ctx, const std::string& ns,
                                 const std::string& name) override {
    BREV_CHECK(record("RestartDeployment", ns + "/" + name));
    if (on.RestartDeployment) return on.RestartDeployment(ctx, ns, name);
    return {};
  }
  Result<std::string> SingleScaleDeployment(const Context& ctx, const std::string& deployment,
                                            const std::string& ns) override {
    BREV_CHECK(record("SingleScaleDeployment", ns + "/" + deployment));
    if (on.SingleScaleDeployment) return on.SingleScaleDeployment(ctx, deployment, ns);
    return unscripted("SingleScaleDeployment");
  }
  void TailPodLogs(const Context& ctx, const std::string& ns, const std::string& pod,
                   LogHandler& handler) override {
    auto recorded = record("TailPodLogs", ns + "/" + pod);
    if (!recorded) return handler.OnComplete(recorded.error());
    if (on.TailPodLogs) return on.TailPodLogs(ctx, ns, pod, handler);
    // unscripted() returns the error wrapped for a Result; value() takes out the Error that
    // OnComplete expects.
    handler.OnComplete(unscripted("TailPodLogs").value());
  }
  Result<void> UpdateClusterRole(const Context& ctx, const Json& role) override {
    std::string name = nameOf(role);
    BREV_CHECK(record("UpdateClusterRole", name));
    if (on.UpdateClusterRole) return on.UpdateClusterRole(ctx, role);
    // Reached when no failure or answer applied, so a scripted update leaves the table untouched
    // unless the answer changes it itself. The role is stored whole, replacing the earlier one
    // without merging.
    clusterRoles[name] = role;
    return {};
  }
  Result<void> UpdateConfigMap(const Json& cm) override {
    // The key has the form AddConfigMap uses, so an update replaces a seeded map. `cm` must have a
    // metadata object, because this lookup on a const Json has no fallback; a missing namespace
    // merely gives "/name". It runs before record(), so the requirement holds even for a call
    // meant to fail.
    std::string key = cm["metadata"].value("namespace", "") + "/" + nameOf(cm);
    BREV_CHECK(record("UpdateConfigMap", key));
    if (on.UpdateConfigMap) return on.UpdateConfigMap(cm);
    configMaps[key] = cm;
    return {};
  }
  Result<bool> VerifyPodReady(const std::string& pod, const std::string& ns) override {
    BREV_CHECK(record("VerifyPodReady", ns + "/" + pod));
    if (on.VerifyPodReady) return on.VerifyPodReady(pod, ns);
    return unscripted("VerifyPodReady");
  }
  bool WaitForClusterToBeReady() override {
    // No error channel: a failure entry is a cluster that never answered.
    if (!record("WaitForClusterToBeReady", "")) return false;
    if (on.WaitForClusterToBeReady) return on.WaitForClusterToBeReady();
    // ADD_FAILURE marks the test as failed without stopping it, so the code under test carries on
    // with the false returned below. A bare false would look like a cluster that was not ready and
    // hide the missing script.
    ADD_FAILURE() << "WaitForClusterToBeReady is not scripted";
    return false;
  }
  Result<PodWaitResult> WaitForDeploymentPodReady(const std::string& ns,
                                                  const std::string& deployment) override {
    BREV_CHECK(record("WaitForDeploymentPodReady", ns + "/" + deployment));
    if (on.WaitForDeploymentPodReady) return on.WaitForDeploymentPodReady(ns, deployment);
    return unscripted("WaitForDeploymentPodReady");
  }
  Result<bool> WaitForDeploymentToBeReady(const Context& ctx, const std::string& ns,
                                          const std::string& deployment) override {
    BREV_CHECK(record("WaitForDeploymentToBeReady", ns + "/" + deployment));
    if (on.WaitForDeploymentToBeReady) return on.WaitForDeploymentToBeReady(ctx, ns, deployment);
    return unscripted("WaitForDeploymentToBeReady");
  }
  Result<bool> WaitForDeploymentsToBeReady(const Context& ctx, const std::string& ns) override {
    BREV_CHECK(record("WaitForDeploymentsToBeReady", ns));
    if (on.WaitForDeploymentsToBeReady) return on.WaitForDeploymentsToBeReady(ctx, ns);
    return unscripted("WaitForDeploymentsToBeReady");
  }
  Result<PodWaitResult> WaitForJobPodReady(const std::string& ns, const std::string& job) override {
    BREV_CHECK(record("WaitForJobPodReady", ns + "/" + job));
    if (on.WaitForJobPodReady) return on.WaitForJobPodReady(ns, job);
    return unscripted("WaitForJobPodReady");
  }
  Result<void> WaitForNamespaceTermination(const Context& ctx, const std::string& name) override {
    BREV_CHECK(record("WaitForNamespaceTermination", name));
    if (on.WaitForNamespaceTermination) return on.WaitForNamespaceTermination(ctx, name);
    return unscripted("WaitForNamespaceTermination");
  }
  // No error channel: unscripted, it knows no reasons.
  Strings WhyNotReady(const std::string& ns, const std::string& deployment) override {
    // A failure entry gives the same empty list as having no reasons; the journal still shows the
    // call.
    if (!record("WhyNotReady", ns + "/" + deployment)) return {};
    if (on.WhyNotReady) return on.WhyNotReady(ns, deployment);
    return {};
  }

 private:
  // Tolerates a non-object or absent metadata by answering "", so odd input still gets journalled.
  // Metadata that is present must itself be an object, as value() throws on other types.
  static std::string nameOf(const Json& object) {
    if (!object.is_object() || !object.contains("metadata")) return "";
    return object["metadata"].value("name", "");
  }
  // Holds the lock just while journalling and checking for a failure. It is released before an
  // answer runs, so an answer may call Calls() or other methods of this client; with the
  // non-recursive mutex still held, that would deadlock.
  Result<void> record(const std::string& operation, const std::string& target) {
    std::lock_guard lock(mutex_);
    // An empty target adds no trailing space, which keeps entries such as "GetAllNamespaces" equal
    // to the plain operation name.
    calls_.push_back(target.empty() ? operation : operation + " " + target);
    auto it = failures.find(operation);
    if (it != failures.end()) return Fail(it->second);
    return {};
  }
  // Returns the unexpected half alone, which converts to a Result of whatever value type the
  // calling method has.
  static tl::unexpected<Error> unscripted(const std::string& operation) {
    return Fail(operation + " is not scripted");
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Hands out `client` for any kubeconfig and API clients over `transport`;
// records the kubeconfig paths asked for. Without a client, or with
// `failClientSet`, the corresponding request fails as a missing kubeconfig
// would.
class FakeKubeClientFactory : public KubeClientFactory {
 public:
  // Leaves client and transport null, so requests for a client or a clientset fail until a test
  // assigns them.
  FakeKubeClientFactory() = default;
  FakeKubeClientFactory(std::shared_ptr<KubeClient> client,
                        std::shared_ptr<FakeTransport> transport)
      : client(std::move(client)), transport(std::move(transport)) {}

  std::shared_ptr<KubeClient> client;
  std::shared_ptr<FakeTransport> transport;
  // Affects NewKubeClientFromClientSet alone; NewKubeClient still succeeds while `client` is set.
  bool failClientSet = false;
  std::vector<std::string> configPaths;  // BuildConfigFromFlags
  std::vector<std::string> clientPaths;  // NewKubeClient

  Result<RestConfig> BuildConfigFromFlags(const std::string& server,
                                          const std::string& path) override {
    configPaths.push_back(path);
    RestConfig config;
    // The path is noted but never opened, so this succeeds for a file that does not exist. An
    // empty server falls back to a loopback address.
    config.server = server.empty() ? "https://127.0.0.1:6443" : server;
    return config;
  }
  Result<std::shared_ptr<ApiClient>> NewClientsetForConfig(const RestConfig& config) override {
    if (!transport) return Fail("no transport for this test");
    // Builds a real ApiClient, so its requests run through production code down to the shared fake
    // transport, where a test can script and inspect them.
    return std::make_shared<ApiClient>(config, transport);
  }
  Result<std::shared_ptr<KubeClient>> NewKubeClient(const std::string& path) override {
    // Noted before the null check, so failed requests show up too. Successful ones share the same
    // client object, and its journal therefore gathers the calls of them all.
    clientPaths.push_back(path);
    if (!client) return Fail("invalid configuration: no configuration has been provided");
    return client;
  }
  Result<std::shared_ptr<KubeClient>> NewKubeClientFromClientSet(
      std::shared_ptr<ApiClient>) override {
    if (failClientSet || !client) return Fail("no kubeconfig");
    return client;
  }
};

}  // namespace brev::testing
