/*
 * Carries out the client's request-and-answer calls to the Kubernetes API: reads, writes,
 * deletions and rollout restarts, along with the text conversions they need. A call builds a
 * resource path, sends it through the shared ClientSet and hands back the answer as Json or text,
 * or the failure inside a Result. Lists pass through listAt, which refuses fields of the wrong
 * type before stringAt reads them leniently. Finding the pod of a deployment or job turns labels
 * into a query and lets choosePod pick from the answer. The methods here keep no state between
 * calls, so they need no particular order.
 */
#include "kube/kubeclient.h"

#include <cctype>
#include <ctime>

#include "config/appliance_names.h"
#include "kube/api_error.h"
#include "log/logger.h"

namespace brev {
namespace {

// The API server records this name as the owner of the fields that the restart patches set.
constexpr const char* kFieldManager = "kubectl-rollout";
constexpr const char* kProxyConfigMap = "brev-proxy-config";

// The items of the list at `path`, read strictly (see ListItems).
Result<std::vector<Json>> listAt(ApiClient& api, const std::string& path,
                                 const Context* ctx = nullptr,
                                 std::initializer_list<std::string_view> textFields = {
                                     "/metadata/name", "/metadata/namespace"}) {
  // Without a context the request cannot be ended early by the caller.
  Json list = BREV_TRY(api.Get(path, ctx));
  return ListItems(list, fmt::format("failed to decode the answer to GET {}", path), textFields);
}

// Fields checked by listAt read without further checks: a wrong type there
// has already been refused.
std::string stringAt(const Json& object, const Json::json_pointer& pointer) {
  // A failed read becomes an empty string here, so use this only where a missing or mistyped field
  // may count as empty.
  return TextField(object, pointer.to_string(), "").value_or("");
}

}  // namespace

// Terms are joined with commas, which the API server reads as "and". For example, matchLabels
// {"app":"x"} with the expressions env NotIn [dev] and old DoesNotExist gives "app=x,env notin
// (dev),!old".
std::string LabelSelectorText(const Json& selector) {
  std::vector<std::string> terms;
  // The contains test has to come first: operator[] on a const Json cannot insert a missing key,
  // and reading one that way is undefined behaviour.
  if (selector.contains("matchLabels") && selector["matchLabels"].is_object()) {
    for (const auto& [key, value] : selector["matchLabels"].items()) {
      terms.push_back(fmt::format("{}={}", key, value.is_string() ? value.get<std::string>() : ""));
    }
  }
  if (selector.contains("matchExpressions") && selector["matchExpressions"].is_array()) {
    for (const auto& e : selector["matchExpressions"]) {
      std::string key = stringAt(e, Json::json_pointer("/key"));
      std::string op = stringAt(e, Json::json_pointer("/operator"));
      std::vector<std::string> values;
      if (e.contains("values") && e["values"].is_array()) {
        for (const auto& v : e["values"])
          values.push_back(v.is_string() ? v.get<std::string>() : "");
      }
      if (op == "In") terms.push_back(fmt::format("{} in ({})", key, fmt::join(values, ",")));
      if (op == "NotIn") terms.push_back(fmt::format("{} notin ({})", key, fmt::join(values, ",")));
      // The two existence operators look at the key alone, so any values listed with them are not
      // used.
      if (op == "Exists") terms.push_back(key);
      if (op == "DoesNotExist") terms.push_back("!" + key);
    }
  }
  return fmt::format("{}", fmt::join(terms, ","));
}

namespace {

// The first listed pod that is not on its way out, else the first pod.
std::string choosePod(const std::vector<Json>& pods) {
  for (const auto& pod : pods) {
    // During a rollout or after an eviction, old pods stay listed while they shut down; the
    // deletion time stamp marks them.
    if (FieldAt(pod, "/metadata/deletionTimestamp") == nullptr) {
      return stringAt(pod, Json::json_pointer("/metadata/name"));
    }
  }
  // When every pod is shutting down, the first one still gives a name, so its log and events can
  // be looked up. An empty list gives "" and not an error.
  return pods.empty() ? "" : stringAt(pods.front(), Json::json_pointer("/metadata/name"));
}

}  // namespace

// Works on its own copy and keeps a type that is already set; a value that is not an object comes
// back unchanged.
Json WithTypeMeta(Json object, std::string_view apiVersion, std::string_view kind) {
  // The API server refuses objects without their type, which typed clients
  // fill in on their own; callers here hand over bare objects.
  if (!object.is_object()) return object;
  if (!object.contains("apiVersion")) object["apiVersion"] = apiVersion;
  if (!object.contains("kind")) object["kind"] = kind;
  return object;
}

Result<void> Kubeclient::CreateNamespace(const Context& ctx, const Json& nameSpace) {
  BREV_TRY(ClientSet->Post("/api/v1/namespaces", WithTypeMeta(nameSpace, "v1", "Namespace"), &ctx));
  return {};
}

Result<void> Kubeclient::DeleteNamespace(const Context& ctx, const std::string& name) {
  CurrentLogger().Infof("initiating deletion of '{}' namespace", name);
  // Success means that the API server has accepted the deletion. The namespace can exist for a
  // while afterwards, as its contents are removed first, so do not create it again right after
  // this returns.
  auto deleted = ClientSet->Delete(ResourcePath("v1", "", "namespaces", name), &ctx);
  if (!deleted) {
    // Names cannot hold braces, so the name is safe inside the format.
    return FailWrap(
        fmt::format("encountered unexpected error while deleting {} namespace: ", name) + "{}",
        deleted.error());
  }
  return {};
}

Result<std::vector<Json>> Kubeclient::GetAllNamespaces() {
  return listAt(*ClientSet, "/api/v1/namespaces");
}

Result<std::vector<Json>> Kubeclient::GetAllBrevinodeProxyConfigMap() {
  auto namespaces = BREV_TRY(GetAllNamespaces());
  std::vector<Json> found;
  for (const auto& ns : namespaces) {
    auto name = stringAt(ns, Json::json_pointer("/metadata/name"));
    // A namespace whose lookup fails, as it does where the config map does not exist, is left out
    // of the result. Only a failure to list the namespaces fails the whole call.
    auto configMap = GetConfigMap(name, kProxyConfigMap);
    if (configMap) found.push_back(std::move(*configMap));
  }
  return found;
}

Result<Json> Kubeclient::GetClusterRole(const Context& ctx, const std::string& name) {
  return ClientSet->Get(ResourcePath("rbac.authorization.k8s.io/v1", "", "clusterroles", name),
                        &ctx);
}

Result<Json> Kubeclient::GetConfigMap(const std::string& nameSpace, const std::string& name) {
  return ClientSet->Get(ResourcePath("v1", nameSpace, "configmaps", name));
}

Result<std::vector<Json>> Kubeclient::GetDeployments(const std::string& nameSpace) {
  return listAt(*ClientSet, ResourcePath("apps/v1", nameSpace, "deployments"));
}

Result<Json> Kubeclient::GetJobStatus(const std::string& nameSpace, const std::string& jobName) {
  Json job = BREV_TRY(ClientSet->Get(ResourcePath("batch/v1", nameSpace, "jobs", jobName)));
  if (!job.is_object() || job.empty()) return Failf("failed to retrieve job {}", jobName);
  // A job that its controller has not picked up yet may have no status; the empty object lets
  // callers look for fields without a special case.
  return job.contains("status") ? job["status"] : Json::object();
}

Result<Json> Kubeclient::GetNamespaceByName(const Context& ctx, const std::string& name) {
  return ClientSet->Get(ResourcePath("v1", "", "namespaces", name), &ctx);
}

Result<std::string> Kubeclient::GetPodEvents(const std::string& nameSpace,
                                             const std::string& podName) {
  // Fetches all events of the namespace and filters them below. The fields named here replace
  // listAt's default ones and cover each field read in the loop, so a value of the wrong type
  // fails the call instead of printing as empty.
  auto events = BREV_TRY(listAt(*ClientSet, ResourcePath("v1", nameSpace, "events"), nullptr,
                                {"/involvedObject/name", "/reason", "/message", "/firstTimestamp",
                                 "/lastTimestamp", "/eventTime", "/series/lastObservedTime"}));
  std::string out;
  for (const auto& event : events) {
    if (stringAt(event, Json::json_pointer("/involvedObject/name")) != podName) continue;
    // Events of the newer API (the scheduler's) leave the first and last
    // time stamps null and carry eventTime, and for repeats the series'
    // last observation, instead.
    std::string eventTime = stringAt(event, Json::json_pointer("/eventTime"));
    std::string first = stringAt(event, Json::json_pointer("/firstTimestamp"));
    std::string last = stringAt(event, Json::json_pointer("/lastTimestamp"));
    // The order matters, because the last time falls back on the first one, which must be settled
    // by then. With only eventTime 10:00:00 set, both ends read 10:00:00; with a series last
    // observed at 10:05:00 as well, the range is 10:00:00 to 10:05:00.
    if (first.empty()) first = eventTime;
    if (last.empty()) last = stringAt(event, Json::json_pointer("/series/lastObservedTime"));
    if (last.empty()) last = first;
    out += fmt::format("[{} - {}] {}: {}\n", EventTimestamp(first), EventTimestamp(last),
                       stringAt(event, Json::json_pointer("/reason")),
                       stringAt(event, Json::json_pointer("/message")));
  }
  return out;
}

Result<std::string> Kubeclient::GetPodForDeployment(const std::string& deploymentName,
                                                    const std::string& nameSpace) {
  // The pods are found by the deployment's own selector, since pod names carry generated suffixes
  // and the labels need not match the deployment's name.
  Json deployment =
      BREV_TRY(ClientSet->Get(ResourcePath("apps/v1", nameSpace, "deployments", deploymentName)));
  const Json* found = FieldAt(deployment, "/spec/selector");
  Json selector = found != nullptr && found->is_object() ? *found : Json::object();
  std::string text = LabelSelectorText(selector);
  // A deployment without a selector selects nothing, never every pod.
  if (text.empty()) return std::string();
  // The selector can hold spaces, commas, parentheses and equals signs, so it must be escaped to
  // stay one query parameter.
  auto pods = BREV_TRY(listAt(
      *ClientSet, ResourcePath("v1", nameSpace, "pods") + "?labelSelector=" + EscapeQuery(text)));
  return choosePod(pods);
}

Result<std::string> Kubeclient::GetPodForJob(const std::string& jobName,
                                             const std::string& nameSpace) {
  // The job controller puts a job-name label on the pods it creates, so the job itself need not be
  // read. A job that does not exist gives "" like one without pods.
  auto pods =
      BREV_TRY(listAt(*ClientSet, ResourcePath("v1", nameSpace, "pods") +
                                      "?labelSelector=" + EscapeQuery("job-name=" + jobName)));
  return choosePod(pods);
}

Result<std::string> Kubeclient::GetPodLog(const std::string& nameSpace,
                                          const std::string& podName) {
  // Logs are plain text, so this uses GetText and not the Json call.
  return ClientSet->GetText(ResourcePath("v1", nameSpace, "pods", podName) + "/log");
}

Result<std::optional<std::string>> Kubeclient::GetPreviousPodLog(const std::string& nameSpace,
                                                                 const std::string& podName) {
  auto log =
      ClientSet->GetText(ResourcePath("v1", nameSpace, "pods", podName) + "/log?previous=true");
  // The API server answers with an error when the container has no earlier run, so a failure is
  // reported as "no log". The Result itself never holds an error.
  if (!log) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*log));
}

Result<std::string> Kubeclient::GetPodStatus(const std::string& nameSpace,
                                             const std::string& podName) {
  std::string path = ResourcePath("v1", nameSpace, "pods", podName);
  Json pod = BREV_TRY(ClientSet->Get(path));
  // The phase alone does not say that the pod serves; VerifyPodReady also looks at the Ready
  // condition.
  return TextField(pod, "/status/phase",
                   fmt::format("failed to decode the answer to GET {}", path));
}

Result<std::vector<Json>> Kubeclient::GetPods(const std::string& nameSpace) {
  auto list = listAt(*ClientSet, ResourcePath("v1", nameSpace, "pods"));
  if (!list) return FailWrap("getting pods failed: {}", list.error());
  return list;
}

bool Kubeclient::IsDeploymentReady(const Json& deployment) {
  // Ready as the API server's own rollout status has it: the controller
  // has seen the latest spec (a status still {} has not), and every wanted
  // replica is updated, ready and available.
  int64_t generation = IntegerAt(deployment, "/metadata/generation", 0);
  // The default of -1 keeps a deployment without a status from passing, even when its generation
  // is missing too and reads as 0. With generation 4 and observed 3, the replica counts still
  // describe the old spec and must not be trusted.
  int64_t observed = IntegerAt(deployment, "/status/observedGeneration", -1);
  if (observed < generation || observed < 0) return false;
  // One replica is the API's own default. A deployment scaled to 0 is ready once the counts are 0,
  // and the server leaves zero counts out of the status, which the defaults below allow for.
  int64_t wanted = IntegerAt(deployment, "/spec/replicas", 1);
  // The counts must be equal, not just high enough: with 3 wanted and an old pod still up beside
  // the new ones, 4 ready replicas mean that the rollout is not over.
  return IntegerAt(deployment, "/status/updatedReplicas", 0) == wanted &&
         IntegerAt(deployment, "/status/readyReplicas", 0) == wanted &&
         IntegerAt(deployment, "/status/availableReplicas", 0) == wanted;
}

Result<void> Kubeclient::RestartDeployment(const Context& ctx, const std::string& nameSpace,
                                           const std::string& deploymentName) {
  // Doubled braces are fmt's way of writing a single one, so the five opened objects need ten
  // closing braces. Changing an annotation of the pod template is what makes the deployment
  // controller replace the pods; the rest of the spec stays as it is.
  std::string body = fmt::format(
      "{{\"spec\":{{\"template\":{{\"metadata\":{{\"annotations\":{{\"kubectl.kubernetes.io/"
      "restartedAt\":\"{}\"}}}}}}}}}}",
      RestartTimestamp(std::chrono::system_clock::now()));
  // A strategic merge patch merges maps key by key, so other annotations on the template are kept.
  BREV_TRY(ClientSet->Patch(ResourcePath("apps/v1", nameSpace, "deployments", deploymentName) +
                                "?fieldManager=" + kFieldManager,
                            "application/strategic-merge-patch+json", body, &ctx));
  return {};
}

Result<void> Kubeclient::RestartAllBrevinodeDeployments() {
  // Without a namespace in the path, the list spans the whole cluster. The app label is among the
  // checked fields because the filter below relies on it.
  auto deployments =
      BREV_TRY(listAt(*ClientSet, "/apis/apps/v1/deployments", nullptr,
                      {"/metadata/name", "/metadata/namespace", "/metadata/labels/app"}));
  // Built once before the loop, so all deployments restarted by one call carry the same time
  // stamp.
  std::string body = fmt::format(
      "{{\"spec\":{{\"template\":{{\"metadata\":{{\"annotations\":{{\"kubectl.kubernetes.io/"
      "restartedAt\":\"{}\"}}}}}}}}}}",
      RestartTimestamp(std::chrono::system_clock::now()));
  // One after another in list order, over one kept-alive connection: a
  // failure stops the restart with nothing after the failing deployment
  // touched, so the operator knows exactly which services were restarted.
  for (const auto& d : deployments) {
    if (stringAt(d, Json::json_pointer("/metadata/labels/app")) != appliance::kName) continue;
    std::string nameSpace = stringAt(d, Json::json_pointer("/metadata/namespace"));
    std::string name = stringAt(d, Json::json_pointer("/metadata/name"));
    auto patched = ClientSet->Patch(
        ResourcePath("apps/v1", nameSpace, "deployments", name) + "?fieldManager=" + kFieldManager,
        "application/strategic-merge-patch+json", body);
    if (!patched) {
      // Names cannot hold braces, so they are safe inside the format.
      return FailWrap(fmt::format("failed to restart deployment {}/{}: ", nameSpace, name) + "{}",
                      patched.error());
    }
  }
  return {};
}

// A PUT replaces the whole object, so pass a complete role, such as one read with GetClusterRole
// and then edited: fields left out are dropped. If the object still carries its resourceVersion,
// the API server refuses the write when the role has changed since it was read.
Result<void> Kubeclient::UpdateClusterRole(const Context& ctx, const Json& clusterRole) {
  std::string name = stringAt(clusterRole, Json::json_pointer("/metadata/name"));
  BREV_TRY(ClientSet->Put(ResourcePath("rbac.authorization.k8s.io/v1", "", "clusterroles", name),
                          WithTypeMeta(clusterRole, "rbac.authorization.k8s.io/v1", "ClusterRole"),
                          &ctx));
  return {};
}

Result<void> Kubeclient::UpdateConfigMap(const Json& configMap) {
  // The target comes from the object's own metadata, so both its namespace and its name must be
  // set.
  BREV_TRY(ClientSet->Put(
      ResourcePath("v1", stringAt(configMap, Json::json_pointer("/metadata/namespace")),
                   "configmaps", stringAt(configMap, Json::json_pointer("/metadata/name"))),
      WithTypeMeta(configMap, "v1", "ConfigMap")));
  return {};
}

Result<bool> Kubeclient::VerifyPodReady(const std::string& podName, const std::string& nameSpace) {
  std::string path = ResourcePath("v1", nameSpace, "pods", podName);
  Json pod = BREV_TRY(ClientSet->Get(path));
  std::string what = fmt::format("failed to decode the answer to GET {}", path);
  std::string phase = BREV_TRY(TextField(pod, "/status/phase", what));
  // A pod that has run to completion, as a job's does, is no longer Ready by its condition, so
  // this has to be decided before the conditions are read.
  if (phase == "Succeeded") return true;
  // Pending, Failed and Unknown are a plain "not ready" and not an error, which lets a caller ask
  // again.
  if (phase != "Running") return false;
  // A crash-looping pod is Running too; only its Ready condition says that
  // its containers actually serve.
  const Json* conditions = FieldAt(pod, "/status/conditions");
  if (conditions == nullptr || !conditions->is_array()) return false;
  for (const Json& condition : *conditions) {
    if (!condition.is_object()) continue;
    if (BREV_TRY(TextField(condition, "/type", what)) == "Ready") {
      // The status is text with three values, "True", "False" and "Unknown"; only the first counts
      // as ready.
      return BREV_TRY(TextField(condition, "/status", what)) == "True";
    }
  }
  return false;
}

std::string RestartTimestamp(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // What is left after cutting the time to whole seconds: 5.12 s past the minute leaves 120000000
  // ns.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char base[32];
  char zone[32];
  std::strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  std::string fraction;
  // Nine padded digits keep the place value, then trailing zeros go: 120000000 becomes ".12" and
  // 5000 becomes ".000005". A whole second must skip this, since stripping ".000000000" would
  // leave a bare dot.
  if (nanos != 0) {
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}{} {}", base, fraction, zone);
}

std::string EventTimestamp(const std::string& text) {
  if (text.empty()) return "0001-01-01 00:00:00 +0000 UTC";
  std::tm parsed{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parsed);
  // Text in another form is shown as it came, so an odd time stamp does not cost the reader the
  // event.
  if (rest == nullptr) return text;
  // timegm takes the fields as UTC; mktime would apply the local zone here and shift the time
  // twice.
  std::time_t t = timegm(&parsed);
  // eventTime carries microseconds ("...:05.123456Z"); the text shows seconds.
  if (*rest == '.') {
    ++rest;
    while (std::isdigit(static_cast<unsigned char>(*rest))) ++rest;
  }
  // A zone offset instead of "Z" shifts the instant back to UTC.
  if (*rest == '+' || *rest == '-') {
    int hours = 0;
    int minutes = 0;
    // Scanning starts after the sign, so hours and minutes are both positive and the sign applies
    // to their sum. For example, 12:00:00+02:00 gives an offset of 7200 s, which is taken away to
    // reach 10:00:00 UTC, while -03:30 adds 12600 s.
    if (std::sscanf(rest + 1, "%d:%d", &hours, &minutes) == 2) {
      int offset = hours * 3600 + minutes * 60;
      t += *rest == '+' ? -offset : offset;
    }
  }
  std::tm local{};
  localtime_r(&t, &local);
  char out[64];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return out;
}

}  // namespace brev
