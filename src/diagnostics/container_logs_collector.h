#pragma once

#include <memory>

#include "diagnostics/collector.h"
#include "kube/kube_client.h"

namespace brev {

// "container-logs": for every pod of every namespace, named
// "<namespace>-<pod>": the current log and, when there is one, the previous
// container's log ("-previous") of a running or succeeded pod; the pod's
// events ("-events") for a pod in any other phase. Pods are visited one at
// a time. Fails when the namespaces or a namespace's pods cannot be listed
// (the entries gathered until then stay).
class ContainerLogsCollector : public Collector {
 public:
  explicit ContainerLogsCollector(std::shared_ptr<KubeClient> kubeClient)
      : kubeClient_(std::move(kubeClient)) {}

  Result<void> Collect() override;
  const CollectorData& GetData() const override { return data_; }
  std::string GetName() const override { return "container-logs"; }

 private:
  void collectPod(const std::string& nameSpace, const Json& pod);

  std::shared_ptr<KubeClient> kubeClient_;
  CollectorData data_;
};

}  // namespace brev
