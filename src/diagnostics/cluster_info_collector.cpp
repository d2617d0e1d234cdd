/*
 * Gathers node, workload and disk facts by running a fixed list of host commands one after
 * another. The installation directory decides which kubectl is run and whether one more disk row
 * is added. Collect passes each argument vector and the shared time limit to the runner, then
 * files the output or the error text under the row's entry name. A command that fails therefore
 * still leaves a trace and does not stop the rows after it.
 */
#include "diagnostics/cluster_info_collector.h"

#include "common/strings.h"
#include "config/config_store.h"
#include "diagnostics/host_program.h"
#include "log/logger.h"

namespace brev {

std::vector<HostCommandRow> ClusterInfoCommands(const std::string& installDir) {
  // Fixed paths: as root, whatever "kubectl" comes first on PATH must not be
  // what the bundle runs.
  std::string kubectl = installDir.empty() ? "/usr/local/bin/kubectl" : installDir + "/bin/kubectl";
  std::vector<HostCommandRow> rows = {
      {"node-info", {kubectl, "describe", "nodes"}},
      {"resource-info", {kubectl, "get", "all", "-A"}},
      {"node-top-info", {kubectl, "top", "node"}},
      {"node-top-pod", {kubectl, "top", "pod", "-A"}},
      {"disk-info", {"df", "-h", "/"}},
      {"disk-info-var", {"df", "-h", "/var"}},
      {"disk-info-var-lib-rancher", {"df", "-h", "/var/lib/rancher"}},
      {"disk-info-var-lib-kubelet", {"df", "-h", "/var/lib/kubelet"}},
      {"disk-info-var-log-containers", {"df", "-h", "/var/log/containers"}},
      {"disk-info-usr-local-bin", {"df", "-h", "/usr/local/bin"}},
      {"disk-info-etc-rancher", {"df", "-h", "/etc/rancher"}},
  };
  // Without this guard, df would be given an empty path.
  if (!installDir.empty()) rows.push_back({"disk-info-install-dir", {"df", "-h", installDir}});
  return rows;
}

std::chrono::milliseconds HostCommandTimeout() {
  auto text = Store().GetString("HostCommandTimeout");
  if (!text) return kDefaultHostCommandTimeout;
  auto parsed = ParseDuration(TrimSpace(*text));
  // A limit of zero would stop every command before it starts, which would
  // empty the bundle for a typo; such values keep the default.
  if (!parsed || parsed->count() <= 0) {
    CurrentLogger().Warnf("invalid HostCommandTimeout {}, using {}s", Quote(*text),
                          kDefaultHostCommandTimeout.count() / 1000);
    return kDefaultHostCommandTimeout;
  }
  // A positive duration below one millisecond, such as 500us, is truncated to zero by the cast;
  // the lower bound makes it 1 ms.
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(*parsed));
}

ClusterInfoCollector::ClusterInfoCollector(std::string installDir, std::chrono::milliseconds limit,
                                           Runner run)
    : installDir_(std::move(installDir)), limit_(limit), run_(std::move(run)) {
  // Calling an empty std::function throws, so Collect relies on this fallback.
  if (!run_) run_ = RunProgramWithLimit;
}

Result<void> ClusterInfoCollector::Collect() {
  for (const auto& row : ClusterInfoCommands(installDir_)) {
    auto output = run_(row.argv, limit_);
    // Entry names are map keys: a repeated name, or a second Collect, overwrites the earlier text.
    data_[row.entry] = CollectorEntry::Text(output ? *output : output.error().message());
  }
  return {};
}

}  // namespace brev
