#include "diagnostics/container_logs_collector.h"

#include "log/logger.h"

namespace brev {
namespace {

std::string textAt(const Json& object, const char* pointer) {
  auto p = Json::json_pointer(pointer);
  if (!object.contains(p) || !object.at(p).is_string()) return "";
  return object.at(p).get<std::string>();
}

}  // namespace

Result<void> ContainerLogsCollector::Collect() {
  auto namespaces = kubeClient_->GetAllNamespaces();
  if (!namespaces) {
    CurrentLogger().Debugf("Error: {}", namespaces.error().message());
    return Fail("unable to get namespaces from Brevinode");
  }
  for (const auto& ns : *namespaces) {
    std::string nameSpace = textAt(ns, "/metadata/name");
    auto pods = kubeClient_->GetPods(nameSpace);
    if (!pods) {
      CurrentLogger().Debugf("Error: {}", pods.error().message());
      return Fail("unable to get list of pods from Brevinode");
    }
    for (const auto& pod : *pods) collectPod(nameSpace, pod);
  }
  return {};
}

void ContainerLogsCollector::collectPod(const std::string& nameSpace, const Json& pod) {
  std::string podName = textAt(pod, "/metadata/name");
  std::string phase = textAt(pod, "/status/phase");
  std::string base = nameSpace + "-" + podName;
  if (phase != "Running" && phase != "Succeeded") {
    auto events = kubeClient_->GetPodEvents(nameSpace, podName);
    if (!events)
      CurrentLogger().Debugf("getting container events failed: {}", events.error().message());
    data_[base + "-events"] = events ? *events : "";
    return;
  }
  auto log = kubeClient_->GetPodLog(nameSpace, podName);
  if (!log) {
    CurrentLogger().Debugf("getting container logs failed: {}", log.error().message());
    return;
  }
  data_[base] = std::move(*log);
  auto previous = kubeClient_->GetPreviousPodLog(nameSpace, podName);
  if (!previous) {
    CurrentLogger().Debugf("getting previous container logs failed: {}",
                           previous.error().message());
  } else if (*previous) {
    data_[base + "-previous"] = std::move(**previous);
  }
}

}  // namespace brev
