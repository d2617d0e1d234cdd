#include "kube/kubeclient.h"

#include <ctime>

#include "kube/api_error.h"
#include "log/logger.h"

namespace brev {
namespace {

constexpr const char* kFieldManager = "kubectl-rollout";
constexpr const char* kProxyConfigMap = "brev-proxy-config";
constexpr const char* kApplianceLabel = "tarnwick";

std::vector<Json> items(const Json& list) {
  std::vector<Json> out;
  if (list.is_object() && list.contains("items") && list["items"].is_array()) {
    for (const auto& item : list["items"]) out.push_back(item);
  }
  return out;
}

std::string stringAt(const Json& object, const Json::json_pointer& pointer) {
  if (!object.contains(pointer)) return "";
  const Json& value = object.at(pointer);
  return value.is_string() ? value.get<std::string>() : "";
}

// A label selector in the query syntax, from a LabelSelector object.
std::string selectorText(const Json& selector) {
  std::vector<std::string> terms;
  if (selector.contains("matchLabels") && selector["matchLabels"].is_object()) {
    for (const auto& [key, value] : selector["matchLabels"].items()) {
      terms.push_back(fmt::format("{}={}", key, value.is_string() ? value.get<std::string>() : ""));
    }
  }
  if (selector.contains("matchExpressions") && selector["matchExpressions"].is_array()) {
    for (const auto& e : selector["matchExpressions"]) {
      std::string key = e.value("key", "");
      std::string op = e.value("operator", "");
      std::vector<std::string> values;
      if (e.contains("values") && e["values"].is_array()) {
        for (const auto& v : e["values"])
          values.push_back(v.is_string() ? v.get<std::string>() : "");
      }
      if (op == "In") terms.push_back(fmt::format("{} in ({})", key, fmt::join(values, ",")));
      if (op == "NotIn") terms.push_back(fmt::format("{} notin ({})", key, fmt::join(values, ",")));
      if (op == "Exists") terms.push_back(key);
      if (op == "DoesNotExist") terms.push_back("!" + key);
    }
  }
  return fmt::format("{}", fmt::join(terms, ","));
}

// The first listed pod that is not on its way out, else the first pod.
std::string choosePod(const std::vector<Json>& pods) {
  for (const auto& pod : pods) {
    if (!pod.contains(Json::json_pointer("/metadata/deletionTimestamp"))) {
      return stringAt(pod, Json::json_pointer("/metadata/name"));
    }
  }
  return pods.empty() ? "" : stringAt(pods.front(), Json::json_pointer("/metadata/name"));
}

}  // namespace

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
  return items(BREV_TRY(ClientSet->Get("/api/v1/namespaces")));
}

Result<std::vector<Json>> Kubeclient::GetAllBrevinodeProxyConfigMap() {
  auto namespaces = BREV_TRY(GetAllNamespaces());
  std::vector<Json> found;
  for (const auto& ns : namespaces) {
    auto name = stringAt(ns, Json::json_pointer("/metadata/name"));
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
  return items(BREV_TRY(ClientSet->Get(ResourcePath("apps/v1", nameSpace, "deployments"))));
}

Result<Json> Kubeclient::GetJobStatus(const std::string& nameSpace, const std::string& jobName) {
  Json job = BREV_TRY(ClientSet->Get(ResourcePath("batch/v1", nameSpace, "jobs", jobName)));
  if (!job.is_object() || job.empty()) return Failf("failed to retrieve job {}", jobName);
  return job.contains("status") ? job["status"] : Json::object();
}

Result<Json> Kubeclient::GetNamespaceByName(const Context& ctx, const std::string& name) {
  return ClientSet->Get(ResourcePath("v1", "", "namespaces", name), &ctx);
}

Result<std::string> Kubeclient::GetPodEvents(const std::string& nameSpace,
                                             const std::string& podName) {
  auto events = items(BREV_TRY(ClientSet->Get(ResourcePath("v1", nameSpace, "events"))));
  std::string out;
  for (const auto& event : events) {
    if (stringAt(event, Json::json_pointer("/involvedObject/name")) != podName) continue;
    out += fmt::format("[{} - {}] {}: {}\n", EventTimestamp(event.value("firstTimestamp", Json())),
                       EventTimestamp(event.value("lastTimestamp", Json())),
                       event.value("reason", ""), event.value("message", ""));
  }
  return out;
}

Result<std::string> Kubeclient::GetPodForDeployment(const std::string& deploymentName,
                                                    const std::string& nameSpace) {
  Json deployment =
      BREV_TRY(ClientSet->Get(ResourcePath("apps/v1", nameSpace, "deployments", deploymentName)));
  Json selector = deployment.contains(Json::json_pointer("/spec/selector"))
                      ? deployment.at(Json::json_pointer("/spec/selector"))
                      : Json::object();
  std::string text = selectorText(selector);
  // A deployment without a selector selects nothing, never every pod.
  if (text.empty()) return std::string();
  auto pods = items(BREV_TRY(ClientSet->Get(ResourcePath("v1", nameSpace, "pods") +
                                            "?labelSelector=" + EscapeQuery(text))));
  return choosePod(pods);
}

Result<std::string> Kubeclient::GetPodForJob(const std::string& jobName,
                                             const std::string& nameSpace) {
  auto pods =
      items(BREV_TRY(ClientSet->Get(ResourcePath("v1", nameSpace, "pods") +
                                    "?labelSelector=" + EscapeQuery("job-name=" + jobName))));
  return choosePod(pods);
}

Result<std::string> Kubeclient::GetPodLog(const std::string& nameSpace,
                                          const std::string& podName) {
  return ClientSet->GetText(ResourcePath("v1", nameSpace, "pods", podName) + "/log");
}

Result<std::optional<std::string>> Kubeclient::GetPreviousPodLog(const std::string& nameSpace,
                                                                 const std::string& podName) {
  auto log =
      ClientSet->GetText(ResourcePath("v1", nameSpace, "pods", podName) + "/log?previous=true");
  if (!log) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*log));
}

Result<std::string> Kubeclient::GetPodStatus(const std::string& nameSpace,
                                             const std::string& podName) {
  Json pod = BREV_TRY(ClientSet->Get(ResourcePath("v1", nameSpace, "pods", podName)));
  return stringAt(pod, Json::json_pointer("/status/phase"));
}

Result<std::vector<Json>> Kubeclient::GetPods(const std::string& nameSpace) {
  auto list = ClientSet->Get(ResourcePath("v1", nameSpace, "pods"));
  if (!list) return FailWrap("getting pods failed: {}", list.error());
  return items(*list);
}

bool Kubeclient::IsDeploymentReady(const Json& deployment) {
  auto count = [&](const char* field) -> int64_t {
    Json::json_pointer p(std::string("/status/") + field);
    if (!deployment.contains(p) || !deployment.at(p).is_number_integer()) return 0;
    return deployment.at(p).get<int64_t>();
  };
  int64_t replicas = count("replicas");
  return replicas == count("readyReplicas") && replicas == count("availableReplicas");
}

Result<void> Kubeclient::RestartDeployment(const Context& ctx, const std::string& nameSpace,
                                           const std::string& deploymentName) {
  std::string body = fmt::format(
      "{{\"spec\":{{\"template\":{{\"metadata\":{{\"annotations\":{{\"kubectl.kubernetes.io/"
      "restartedAt\":\"{}\"}}}}}}}}}}",
      RestartTimestamp(std::chrono::system_clock::now()));
  BREV_TRY(ClientSet->Patch(ResourcePath("apps/v1", nameSpace, "deployments", deploymentName) +
                                "?fieldManager=" + kFieldManager,
                            "application/strategic-merge-patch+json", body, &ctx));
  return {};
}

Result<void> Kubeclient::RestartAllBrevinodeDeployments() {
  auto deployments = items(BREV_TRY(ClientSet->Get("/apis/apps/v1/deployments")));
  std::string body = fmt::format(
      "{{\"spec\":{{\"template\":{{\"metadata\":{{\"annotations\":{{\"kubectl.kubernetes.io/"
      "restartedAt\":\"{}\"}}}}}}}}}}",
      RestartTimestamp(std::chrono::system_clock::now()));
  // One after another in list order, over one kept-alive connection: a
  // failure stops the restart with nothing after the failing deployment
  // touched, so the operator knows exactly which services were restarted.
  for (const auto& d : deployments) {
    if (stringAt(d, Json::json_pointer("/metadata/labels/app")) != kApplianceLabel) continue;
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

Result<void> Kubeclient::UpdateClusterRole(const Context& ctx, const Json& clusterRole) {
  std::string name = stringAt(clusterRole, Json::json_pointer("/metadata/name"));
  BREV_TRY(ClientSet->Put(ResourcePath("rbac.authorization.k8s.io/v1", "", "clusterroles", name),
                          WithTypeMeta(clusterRole, "rbac.authorization.k8s.io/v1", "ClusterRole"),
                          &ctx));
  return {};
}

Result<void> Kubeclient::UpdateConfigMap(const Json& configMap) {
  BREV_TRY(ClientSet->Put(
      ResourcePath("v1", stringAt(configMap, Json::json_pointer("/metadata/namespace")),
                   "configmaps", stringAt(configMap, Json::json_pointer("/metadata/name"))),
      WithTypeMeta(configMap, "v1", "ConfigMap")));
  return {};
}

Result<bool> Kubeclient::VerifyPodReady(const std::string& podName, const std::string& nameSpace) {
  std::string phase = BREV_TRY(GetPodStatus(nameSpace, podName));
  return phase == "Running" || phase == "Succeeded";
}

std::string RestartTimestamp(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char base[32];
  char zone[32];
  std::strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  std::string fraction;
  if (nanos != 0) {
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}{} {}", base, fraction, zone);
}

std::string EventTimestamp(const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) {
    return "0001-01-01 00:00:00 +0000 UTC";
  }
  std::tm parsed{};
  std::string text = value.get<std::string>();
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parsed);
  if (rest == nullptr) return text;
  std::time_t t = timegm(&parsed);
  // A zone offset instead of "Z" shifts the instant back to UTC.
  if (*rest == '+' || *rest == '-') {
    int hours = 0;
    int minutes = 0;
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
