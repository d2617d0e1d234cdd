#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "preflight/preflight_json.h"

// `brevctl status`: one look at the installation, k3s, the cluster and the
// appliance, judged row by row, for an operator (text) or a script (JSON
// and the exit status).
namespace brev {

// Exit statuses of `status`, those of `preflight --output json` (a failed
// command ends with 1, a refused command line with 2) and one of its own.
inline constexpr int kStatusHealthy = kPreflightAllPassed;
inline constexpr int kStatusFailures = kPreflightFailures;
inline constexpr int kStatusWarnings = kPreflightWarningsOnly;
inline constexpr int kStatusNotInstalled = 5;

// One answer of a query: the value, or the reason there is none. Neither
// means the query was not made (there was nothing to ask).
template <class T>
struct Probed {
  std::optional<T> value;
  std::string error;
  bool Asked() const { return value.has_value() || !error.empty(); }
};

struct NodeState {
  std::string name;
  bool ready = false;
};

// The deployments of one namespace: how many of them have rolled out
// (every replica updated, ready and available) and the names of the others.
struct NamespaceDeployments {
  std::string nameSpace;
  int ready = 0;
  int total = 0;
  std::vector<std::string> notReady;
};

struct CloudAddress {
  std::string websocketURL;
  std::string grpcPort;
};

// What the queries found.
struct StatusFacts {
  // The installation record; no path when there is none.
  std::string recordPath;
  std::string recordedAt;  // its modification time, "2026-12-18T04:10:00Z"
  std::string installDir;
  std::string logDir;
  int64_t layoutVersion = 0;
  std::string recordError;
  // The kept answer of an unfinished installation is on the host.
  bool unfinished = false;

  // The cluster asked: Setting.KubeConfig, and whether that is this host's
  // k3s (only then are k3s's executables and service judged).
  std::string kubeconfig;
  bool hostCluster = true;
  Probed<bool> k3sInstalled;
  Probed<std::string> k3sService;  // systemd's word: "active", "inactive", ...

  Probed<std::string> apiServer;  // the server's version
  Probed<std::vector<NodeState>> nodes;
  Probed<std::vector<NamespaceDeployments>> deployments;
  // The appliance's namespace: "" when it is not there (or not active).
  Probed<std::string> applianceNamespace;
  Probed<std::string> activeState;
  Probed<bool> detectionMode;
  Probed<CloudAddress> cloudAddress;
};

enum class StatusVerdict { None, Pass, Warn, Fail };

// One judged line: a stable name for scripts, a label for people.
struct StatusRow {
  std::string name;
  std::string label;
  StatusVerdict verdict = StatusVerdict::None;
  std::string message;
};

struct StatusReport {
  std::vector<StatusRow> rows;
  // Neither k3s (for this host's cluster) nor the appliance (for another
  // cluster) is there, and no unfinished installation either.
  bool notInstalled = false;
};

// The rows, in this order: installation, unfinished-installation,
// k3s-service, api-server, node, deployments, appliance,
// image-verification, cloud-address.
StatusReport JudgeStatus(const StatusFacts& facts);

// 5 when not installed, else 3 with any failed row, else 4 with any
// warning, else 0.
int StatusExitStatus(const StatusReport& report);

// The report for people: one line per row (label, verdict, message), a
// blank line and a sentence that sums it up.
std::string StatusText(const StatusReport& report);

// {"version", "state" ("healthy", "warnings", "failures", "not-installed"),
// "installation", "k3s", "apiServer", "nodes", "deployments", "appliance",
// "imageVerification", "cloudAddress", "checks": [{"name", "verdict",
// "message"}], "summary": {"failures", "warnings", "passes"}}.
nlohmann::ordered_json StatusDocument(const StatusFacts& facts, const StatusReport& report,
                                      std::string_view version);

// Runs every query of the host and of the cluster in
// Setting.KubeConfig at once, each ending within `limit`.
StatusFacts GatherStatus(std::chrono::milliseconds limit);

}  // namespace brev
