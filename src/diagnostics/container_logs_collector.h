#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/collector.h"
#include "kube/kube_client.h"
#include "kube/rest_transport.h"

namespace brev {

class ApiClient;

// Streams one container's log (its previous instance's with `previous`)
// into `sink`, piece by piece; an error when the cluster refuses it.
using PodLogStreamer = std::function<Result<void>(
    const std::string& nameSpace, const std::string& pod, const std::string& container,
    bool previous, const StreamSink& sink)>;

// The log subresource of `client`, asked with the container's name; with
// `since`, only the lines the container wrote in that last stretch of time.
PodLogStreamer ApiPodLogStreamer(std::shared_ptr<ApiClient> client,
                                 std::optional<std::chrono::seconds> since = std::nullopt);

// "container-logs": for every pod of every namespace, named
// "<namespace>-<pod>" (with "-<container>" appended for each container of
// a pod that has several): the current log and, when there is one, the
// previous container's log ("-previous") of a running or succeeded pod;
// the pod's events ("-events") for a pod in any other phase. Logs are
// streamed into files under `spoolDir` (so memory stays small whatever
// their size) and become file entries. Pods are visited one at a time,
// each announced to `progress`. Fails when the namespaces or a
// namespace's pods cannot be listed (the entries gathered until then
// stay).
class ContainerLogsCollector : public Collector {
 public:
  ContainerLogsCollector(std::shared_ptr<KubeClient> kubeClient, PodLogStreamer logs,
                         std::string spoolDir, ProgressLine progress = nullptr)
      : kubeClient_(std::move(kubeClient)),
        logs_(std::move(logs)),
        spoolDir_(std::move(spoolDir)),
        progress_(std::move(progress)) {}

  Result<void> Collect() override;
  const CollectorData& GetData() const override { return data_; }
  std::string GetName() const override { return "container-logs"; }

 private:
  void collectPod(const std::string& nameSpace, const Json& pod);
  // Streams the log into a new spool file; its entry, or the error.
  Result<CollectorEntry> spool(const std::string& nameSpace, const std::string& pod,
                               const std::string& container, bool previous);

  std::shared_ptr<KubeClient> kubeClient_;
  PodLogStreamer logs_;
  std::string spoolDir_;
  ProgressLine progress_;
  CollectorData data_;
  int spooled_ = 0;
};

}  // namespace brev
