#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/collector.h"

namespace brev {

// One host command of the cluster-information collector: the entry it
// fills and the argument vector it runs (no shell).
struct HostCommandRow {
  std::string entry;
  std::vector<std::string> argv;
};

// The host commands, in order, for installation directory `installDir`
// (D, empty when none is set): with D the kubectl rows run D/bin/kubectl
// and a "disk-info-install-dir" row is added; without it they run
// /usr/local/bin/kubectl.
std::vector<HostCommandRow> ClusterInfoCommands(const std::string& installDir);

// How long one host command of the bundle may run unless configured.
inline constexpr std::chrono::milliseconds kDefaultHostCommandTimeout{5000};

// The command time limit from the store key "HostCommandTimeout" (a
// duration such as "5s"); kDefaultHostCommandTimeout when unset, unreadable
// or not positive.
std::chrono::milliseconds HostCommandTimeout();

// "cluster-info": node, resource and disk facts from host commands, each
// stored under its row's entry as its standard output or its error text.
// Collect never fails.
class ClusterInfoCollector : public Collector {
 public:
  using Runner = std::function<Result<std::string>(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit)>;

  // `run` defaults to RunProgramWithLimit.
  ClusterInfoCollector(std::string installDir, std::chrono::milliseconds limit,
                       Runner run = nullptr);

  Result<void> Collect() override;
  const CollectorData& GetData() const override { return data_; }
  std::string GetName() const override { return "cluster-info"; }

 private:
  std::string installDir_;
  std::chrono::milliseconds limit_;
  Runner run_;
  CollectorData data_;
};

}  // namespace brev
