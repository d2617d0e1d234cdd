/*
 * Answers how the installation on this host, or the cluster in the configured kubeconfig, is
 * doing, in three stages. GatherStatus asks the host and the Kubernetes API and stores each answer
 * or its error in StatusFacts, so one failed query does not stop the others. JudgeStatus turns
 * those facts into rows with a verdict and asks nothing itself. StatusExitStatus reduces the rows
 * to one number, which StatusText and StatusDocument also use, so the text, the JSON and the exit
 * status agree. A row with verdict None informs the reader without affecting that number.
 */
#include "maintenance/status.h"

#include <sys/stat.h>

#include <ctime>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/regular_file.h"
#include "common/strings.h"
#include "config/appliance_names.h"
#include "config/configuration.h"
#include "config/install_record.h"
#include "host/command_runner.h"
#include "k3s/k3s_install.h"
#include "k3s/os_worker.h"
#include "kube/api_client.h"
#include "kube/api_error.h"
#include "kube/service_proxy.h"
#include "lifecycle/state_retriever.h"

namespace brev {
namespace {

// Kubernetes's own namespaces; every other namespace's deployments came
// with the appliance (or with brevctl's diagnostic tools).
const std::set<std::string> kSystemNamespaces = {"default", "kube-system", "kube-public",
                                                 "kube-node-lease"};
// Where the admission controller keeps its settings; detectionMode reads one key of this config
// map.
constexpr const char* kControllerNamespace = "connaisseur";
constexpr const char* kControllerConfigMap = "connaisseur-env";
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The words of the JSON document's "verdict" field, so scripts depend on them. There is no default
// label, which lets a compiler warn when a new verdict is not handled here.
const char* verdictWord(StatusVerdict verdict) {
  switch (verdict) {
    case StatusVerdict::Pass: return "pass";
    case StatusVerdict::Warn: return "warn";
    case StatusVerdict::Fail: return "fail";
    case StatusVerdict::None: break;
  }
  return "none";
}

// The marks of the text report, where StatusText gives them six columns. Capitals make the rows
// that need attention stand out from "ok" and "-".
const char* textMark(StatusVerdict verdict) {
  switch (verdict) {
    case StatusVerdict::Pass: return "ok";
    case StatusVerdict::Warn: return "WARN";
    case StatusVerdict::Fail: return "FAIL";
    case StatusVerdict::None: break;
  }
  return "-";
}

// Uses gmtime_r with a buffer of its own, so no static storage is shared between threads. A tm
// counts years from 1900 and months from 0: December 2026 is held as 126 and 11 and printed as
// 2026-12.
std::string utcTime(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// ---- the queries -------------------------------------------------------

void readRecord(StatusFacts& facts) {
  // Leaves the facts in one of three states: recordError set when the record cannot be used,
  // recordPath set when it was read and parsed, or neither when there is no record. The path is
  // filled in only after parsing succeeds, so later code can take a non-empty recordPath as proof
  // that the other record fields hold real values.
  auto path = InstallFilePath();
  if (!path) {
    facts.recordError = path.error().message();
    return;
  }
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return;  // no record
  auto text = ReadRegularFile(*path, kMaxRecordBytes);
  if (!text) {
    facts.recordError = text.error().message();
    return;
  }
  auto parsed = ParseInstallRecord(*text);
  if (!parsed) {
    facts.recordError = parsed.error().message();
    return;
  }
  if (!*parsed) return;  // an empty record is as good as none
  facts.recordPath = *path;
  facts.recordedAt = utcTime(info.st_mtime);
  facts.installDir = (*parsed)->InstallDir;
  facts.logDir = (*parsed)->LogDir;
  facts.layoutVersion = (*parsed)->Version;
}

// systemd's one word for the unit; `systemctl is-active` ends with a
// non-zero status for every state but "active" and still prints it.
Probed<std::string> k3sServiceState(SteadyClock::time_point deadline) {
  Probed<std::string> state;
  // The callback tells the runner when to give up, so a hanging systemctl does not hold the report
  // beyond the deadline.
  auto ran = Services::Get<CommandRunner>().Output(
      [deadline] { return SteadyClock::now() >= deadline; }, {"systemctl", "is-active", "k3s"});
  std::string printed;
  if (ran) {
    printed = *ran;
  } else if (const CommandRes* result = FailedCommandResult(ran.error())) {
    printed = result->StdOut;
  }
  printed = TrimSpace(printed);
  // Only a single word counts as a state: "inactive\n" is trimmed to "inactive" and accepted,
  // while empty output or a sentence with spaces becomes an error instead of being shown as a
  // state.
  if (!printed.empty() && printed.find_first_of(" \n") == std::string::npos) {
    state.value = printed;
  } else {
    state.error = ran ? "systemctl printed no state" : ran.error().message();
  }
  return state;
}

// Turns a Result into a Probed, so that a failure becomes data for a row instead of ending the
// whole command. T has to be named by the caller because it cannot be deduced from the query. A
// Probed that never went through here keeps both members empty, which means not asked.
template <class T, class F>
Probed<T> probe(F&& query) {
  Probed<T> out;
  Result<T> answer = query();
  if (answer) {
    out.value = std::move(*answer);
  } else {
    out.error = answer.error().message();
  }
  return out;
}

// A node without a name fails the whole listing, but a missing or odd condition does not: the node
// just stays not ready, as the state starts with false.
Result<std::vector<NodeState>> listNodes(ApiClient& api, const Context& ctx) {
  Json list = BREV_TRY(api.Get("/api/v1/nodes", &ctx));
  std::vector<Json> items = BREV_TRY(ListItems(list, "the node list", {"/metadata/name"}));
  std::vector<NodeState> nodes;
  for (const Json& node : items) {
    NodeState state{BREV_TRY(TextField(node, "/metadata/name", "a node")), false};
    const Json* conditions = FieldAt(node, "/status/conditions");
    if (conditions != nullptr && conditions->is_array()) {
      for (const Json& condition : *conditions) {
        if (!condition.is_object()) continue;
        if (TextField(condition, "/type", "").value_or("") == "Ready") {
          // Kubernetes reports "True", "False" or "Unknown" here. Only "True" counts as ready, so
          // a node whose kubelet has gone silent ("Unknown") is shown as NotReady.
          state.ready = TextField(condition, "/status", "").value_or("") == "True";
        }
      }
    }
    nodes.push_back(std::move(state));
  }
  return nodes;
}

// Rolled out, as `kubectl rollout status` waits for it: the controller has
// seen the latest template, every wanted replica is updated and available,
// and no replica of an older template is left.
bool rolledOut(const Json& deployment) {
  // Kubernetes runs one replica when the field is absent, hence the default of 1. The status
  // counters default to 0 because the API leaves out zero counts; a deployment scaled to 0
  // therefore compares 0 with 0 and is rolled out. With 3 wanted, 3 updated and 3 available but 4
  // in total, one old replica is still there and the answer is false.
  int64_t wanted = IntegerAt(deployment, "/spec/replicas", 1);
  return IntegerAt(deployment, "/status/observedGeneration", 0) >=
             IntegerAt(deployment, "/metadata/generation", 0) &&
         IntegerAt(deployment, "/status/updatedReplicas", 0) == wanted &&
         IntegerAt(deployment, "/status/availableReplicas", 0) == wanted &&
         IntegerAt(deployment, "/status/replicas", 0) == wanted;
}

// Groups the deployments of the whole cluster by namespace. An entry exists only once a deployment
// was counted in it, so total is at least 1, and ready plus the size of notReady equals total. One
// deployment without a namespace, or one not rolled out and without a name, fails the whole query
// rather than giving a wrong count.
Result<std::vector<NamespaceDeployments>> listDeployments(ApiClient& api, const Context& ctx) {
  Json list = BREV_TRY(api.Get("/apis/apps/v1/deployments", &ctx));
  std::vector<Json> items = BREV_TRY(ListItems(list, "the deployment list"));
  // An ordered map, so the namespaces come out sorted by name and repeated runs list them in the
  // same order.
  std::map<std::string, NamespaceDeployments> byNamespace;
  for (const Json& deployment : items) {
    std::string nameSpace = BREV_TRY(TextField(deployment, "/metadata/namespace", "a deployment"));
    if (kSystemNamespaces.count(nameSpace) != 0) continue;
    NamespaceDeployments& counted = byNamespace[nameSpace];
    counted.nameSpace = nameSpace;
    ++counted.total;
    if (rolledOut(deployment)) {
      ++counted.ready;
    } else {
      counted.notReady.push_back(BREV_TRY(TextField(deployment, "/metadata/name", "a deployment")));
    }
  }
  std::vector<NamespaceDeployments> out;
  for (auto& [name, counted] : byNamespace) out.push_back(std::move(counted));
  return out;
}

// The appliance's namespace when it is there and active; "" otherwise.
Result<std::string> applianceNamespace(ApiClient& api, const Context& ctx) {
  auto found = api.Get(std::string("/api/v1/namespaces/") + appliance::kNamespace, &ctx);
  if (!found) {
    // A missing namespace is an answer, not an error: JudgeStatus may conclude from the empty
    // string that nothing is installed, which it must not do when the request merely failed.
    if (IsNotFound(found.error())) return std::string();
    return Fail(found.error());
  }
  std::string phase = BREV_TRY(TextField(*found, "/status/phase", "the appliance's namespace"));
  // A namespace that is being deleted has the phase "Terminating" and counts as not there.
  return phase == "Active" ? std::string(appliance::kNamespace) : std::string();
}

// Config map values are text, so the setting is compared with the word "true"; any other text
// gives false, which is reported as enforcing. A missing map or key is an error, and the row then
// says unknown.
Result<bool> detectionMode(ApiClient& api, const Context& ctx) {
  Json map = BREV_TRY(
      api.Get(ResourcePath("v1", kControllerNamespace, "configmaps", kControllerConfigMap), &ctx));
  return BREV_TRY(TextField(map, "/data/DETECTION_MODE", "the admission controller's settings")) ==
         "true";
}

// The config map holds a whole YAML file as the text of one key, so the answer is parsed twice: as
// JSON by the client and as YAML here. The websocket URL is required; the port may be missing and
// then stays empty.
Result<CloudAddress> cloudAddress(ApiClient& api, const Context& ctx) {
  Json map = BREV_TRY(
      api.Get(ResourcePath("v1", appliance::kNamespace, "configmaps", appliance::kName), &ctx));
  std::string text =
      BREV_TRY(TextField(map, "/data/application.yaml", "the appliance's configuration"));
  try {
    YAML::Node cloud = YAML::Load(text)["grpc"]["cloud"];
    CloudAddress address;
    if (cloud["websocketURL"]) address.websocketURL = cloud["websocketURL"].as<std::string>();
    // Read as text, so that 443 and "443" in the configuration both give "443".
    if (cloud["serverPort"]) address.grpcPort = cloud["serverPort"].as<std::string>();
    if (address.websocketURL.empty()) {
      return Fail("the appliance's configuration has no grpc.cloud.websocketURL");
    }
    // yaml-cpp reports bad syntax, and a lookup inside a plain scalar, by throwing. The handler
    // below turns that into an ordinary error, since probe handles Results and does not catch
    // exceptions.
    return address;
  } catch (const YAML::Exception& e) {
    return Failf("the appliance's configuration is not readable YAML: {}", e.what());
  }
}

// ---- judging -----------------------------------------------------------

StatusRow installationRow(const StatusFacts& facts) {
  // The verdict stays None in every branch: a missing or unreadable record is told to the reader
  // but does not by itself change the exit status.
  StatusRow row{"installation", "Installation", StatusVerdict::None, ""};
  if (!facts.recordError.empty()) {
    row.message = "the installation record cannot be read: " + facts.recordError;
  } else if (facts.recordPath.empty()) {
    row.message = "no installation record";
  } else {
    row.message =
        fmt::format("record {} (saved {}), {}", facts.recordPath, facts.recordedAt,
                    facts.installDir.empty() ? std::string("k3s in its default places")
                                             : "installation directory " + facts.installDir);
  }
  return row;
}

// A warning here makes an otherwise healthy host end with status 4. JudgeStatus also looks at the
// same flag, so leftovers of an unfinished installation are never reported as not installed.
StatusRow unfinishedRow(const StatusFacts& facts) {
  if (!facts.unfinished) {
    return {"unfinished-installation", "Unfinished install", StatusVerdict::Pass, "none"};
  }
  return {"unfinished-installation", "Unfinished install", StatusVerdict::Warn,
          "an installation did not finish: run the same install or recover again to resume it, "
          "or 'brevctl uninstall --force' to remove it"};
}

// The branches follow the order of the queries. The service is asked about only when k3s was
// found, so the installed checks have to come first; otherwise an unasked service would be shown
// as an error with an empty reason.
StatusRow k3sRow(const StatusFacts& facts) {
  StatusRow row{"k3s-service", "k3s service", StatusVerdict::None, ""};
  if (!facts.hostCluster) {
    row.message =
        fmt::format("not judged: the cluster is {}, not this host's k3s", facts.kubeconfig);
    return row;
  }
  // Failure is the starting point for everything below, and only the last branch, an active
  // service, changes it to a pass.
  row.verdict = StatusVerdict::Fail;
  if (!facts.k3sInstalled.error.empty()) {
    row.message = "cannot tell whether k3s is installed: " + facts.k3sInstalled.error;
  } else if (!facts.k3sInstalled.value.value_or(false)) {
    row.message = "k3s is not installed";
  } else if (!facts.k3sService.value) {
    row.message = "cannot tell whether the k3s service runs: " + facts.k3sService.error;
  } else if (*facts.k3sService.value != "active") {
    row.message = fmt::format("{}: see 'systemctl status k3s' and 'journalctl -u k3s'",
                              *facts.k3sService.value);
  } else {
    row.verdict = StatusVerdict::Pass;
    row.message = facts.apiServer.value ? "active, " + *facts.apiServer.value : "active";
  }
  return row;
}

// When the server does not answer, this row carries the failure and the rows that depend on it get
// None. One outage is thus counted once here instead of once more for nodes, deployments and the
// appliance.
StatusRow apiRow(const StatusFacts& facts) {
  if (facts.apiServer.value) {
    return {"api-server", "API server", StatusVerdict::Pass,
            "reachable, version " + *facts.apiServer.value};
  }
  return {"api-server", "API server", StatusVerdict::Fail,
          "not reachable: " + facts.apiServer.error};
}

// Shared by the rows that need the API server. They show it whenever the version query failed,
// whatever their own queries found.
const char* kNotAsked = "unknown: the API server does not answer";

// Passes only when every listed node is ready. An empty list is handled before the loop, because
// allReady starts as true and would otherwise turn a cluster without nodes into a pass.
StatusRow nodeRow(const StatusFacts& facts) {
  StatusRow row{"node", "Node", StatusVerdict::Fail, ""};
  if (!facts.apiServer.value) {
    row.verdict = StatusVerdict::None;
    row.message = kNotAsked;
  } else if (!facts.nodes.value) {
    row.message = "the nodes cannot be listed: " + facts.nodes.error;
  } else if (facts.nodes.value->empty()) {
    row.message = "no node has registered";
  } else {
    std::vector<std::string> shown;
    bool allReady = true;
    for (const NodeState& node : *facts.nodes.value) {
      shown.push_back(node.name + (node.ready ? " Ready" : " NotReady"));
      allReady = allReady && node.ready;
    }
    row.verdict = allReady ? StatusVerdict::Pass : StatusVerdict::Fail;
    row.message = Join(shown, ", ");
  }
  return row;
}

// A namespace is shown as ready/total with the laggards named, for example "app 2/3 (not ready:
// web)". Failing to list the deployments, or finding none, is a failure; some that are not ready
// are only a warning.
StatusRow deploymentsRow(const StatusFacts& facts) {
  StatusRow row{"deployments", "Deployments", StatusVerdict::Fail, ""};
  if (!facts.apiServer.value) {
    row.verdict = StatusVerdict::None;
    row.message = kNotAsked;
  } else if (!facts.deployments.value) {
    row.message = "the deployments cannot be listed: " + facts.deployments.error;
  } else if (facts.deployments.value->empty()) {
    row.message = "no deployment of the appliance";
  } else {
    std::vector<std::string> shown;
    bool allReady = true;
    for (const NamespaceDeployments& ns : *facts.deployments.value) {
      std::string line = fmt::format("{} {}/{}", ns.nameSpace, ns.ready, ns.total);
      if (!ns.notReady.empty()) line += " (not ready: " + Join(ns.notReady, ", ") + ")";
      shown.push_back(line);
      allReady = allReady && ns.notReady.empty();
    }
    // Not ready yet is what a rollout looks like; the appliance row says
    // whether the appliance itself is in trouble.
    row.verdict = allReady ? StatusVerdict::Pass : StatusVerdict::Warn;
    row.message = Join(shown, ", ");
  }
  return row;
}

// Each branch relies on the ones before it: the status service is asked only when an active
// namespace was found, so activeState has a meaning only after both namespace checks.
StatusRow applianceRow(const StatusFacts& facts) {
  StatusRow row{"appliance", "Appliance", StatusVerdict::Fail, ""};
  if (!facts.apiServer.value) {
    row.verdict = StatusVerdict::None;
    row.message = kNotAsked;
  } else if (!facts.applianceNamespace.value) {
    row.message = "its namespace cannot be read: " + facts.applianceNamespace.error;
  } else if (facts.applianceNamespace.value->empty()) {
    row.message = fmt::format("not found: no active namespace \"{}\"", appliance::kNamespace);
  } else if (!facts.activeState.value) {
    row.message = fmt::format("its status service does not answer: {}", facts.activeState.error);
  } else {
    // The answer is trimmed before the comparison, so "ACTIVE\n" still passes. Any other word is a
    // failure and is shown as it came.
    std::string state = TrimSpace(*facts.activeState.value);
    bool active = state == "ACTIVE";
    row.verdict = active ? StatusVerdict::Pass : StatusVerdict::Fail;
    row.message = fmt::format("{} (namespace {}){}", state, *facts.applianceNamespace.value,
                              active ? "" : ": the appliance is not active");
  }
  return row;
}

// Both modes are legitimate settings, so the row reports which one is in force and keeps the
// verdict None. An unreadable setting does not change the exit status either.
StatusRow imageVerificationRow(const StatusFacts& facts) {
  StatusRow row{"image-verification", "Image verification", StatusVerdict::None, ""};
  if (!facts.apiServer.value) {
    row.message = kNotAsked;
  } else if (!facts.detectionMode.value) {
    row.message = "unknown: " + facts.detectionMode.error;
  } else if (*facts.detectionMode.value) {
    row.message = "detecting (unsigned images are admitted and reported)";
  } else {
    row.message = "enforcing";
  }
  return row;
}

// Purely informative, like the row above: an unreadable address is shown as unknown and leaves the
// exit status alone. The port is added only when the configuration names one.
StatusRow cloudAddressRow(const StatusFacts& facts) {
  StatusRow row{"cloud-address", "Cloud address", StatusVerdict::None, ""};
  if (!facts.apiServer.value) {
    row.message = kNotAsked;
  } else if (!facts.cloudAddress.value) {
    row.message = "unknown: " + facts.cloudAddress.error;
  } else {
    row.message = facts.cloudAddress.value->websocketURL;
    if (!facts.cloudAddress.value->grpcPort.empty()) {
      row.message += ", gRPC port " + facts.cloudAddress.value->grpcPort;
    }
  }
  return row;
}

// Null stands both for a failed query and for one that was not made; the error field written
// beside it tells the two apart.
template <class T>
nlohmann::ordered_json valueOrNull(const Probed<T>& probed) {
  if (!probed.value) return nullptr;
  return *probed.value;
}

nlohmann::ordered_json errorOrNull(const std::string& error) {
  if (error.empty()) return nullptr;
  return error;
}

// Failures have no case of their own and take the return at the end, so an exit status added later
// reads as "failures" until it gets a case here.
const char* stateWord(int exitStatus) {
  switch (exitStatus) {
    case kStatusHealthy: return "healthy";
    case kStatusWarnings: return "warnings";
    case kStatusNotInstalled: return "not-installed";
    default: break;
  }
  return "failures";
}

}  // namespace

// Not installed needs a definite answer. If the check for k3s itself failed, k3sInstalled has no
// value, notInstalled stays false and the k3s row's failure gives status 3 instead of 5. For
// another cluster the empty namespace plays the same part, since this host's k3s says nothing
// about it.
StatusReport JudgeStatus(const StatusFacts& facts) {
  StatusReport report;
  report.rows = {installationRow(facts), unfinishedRow(facts),
                 k3sRow(facts),          apiRow(facts),
                 nodeRow(facts),         deploymentsRow(facts),
                 applianceRow(facts),    imageVerificationRow(facts),
                 cloudAddressRow(facts)};
  if (!facts.unfinished) {
    if (facts.hostCluster) {
      report.notInstalled = facts.k3sInstalled.value && !*facts.k3sInstalled.value;
    } else {
      report.notInstalled =
          facts.applianceNamespace.value && facts.applianceNamespace.value->empty();
    }
  }
  return report;
}

// notInstalled goes first because a host without k3s also has failed rows, which would otherwise
// give 3. A failure ends the loop at once, while a warning is only remembered, as a later row may
// still fail.
int StatusExitStatus(const StatusReport& report) {
  if (report.notInstalled) return kStatusNotInstalled;
  bool warned = false;
  for (const StatusRow& row : report.rows) {
    if (row.verdict == StatusVerdict::Fail) return kStatusFailures;
    warned = warned || row.verdict == StatusVerdict::Warn;
  }
  return warned ? kStatusWarnings : kStatusHealthy;
}

// The longest labels have 18 characters and so fit the 20 columns; a longer one would push its
// mark out of line.
std::string StatusText(const StatusReport& report) {
  std::string text;
  int failures = 0;
  int warnings = 0;
  for (const StatusRow& row : report.rows) {
    text += fmt::format("{:<20}{:<6}{}\n", row.label, textMark(row.verdict), row.message);
    failures += row.verdict == StatusVerdict::Fail ? 1 : 0;
    warnings += row.verdict == StatusVerdict::Warn ? 1 : 0;
  }
  text += "\n";
  // The closing sentence follows the exit status rather than the counters, so it cannot contradict
  // what a script sees. On a host without k3s the rows may show FAIL while the sentence says not
  // installed.
  switch (StatusExitStatus(report)) {
    case kStatusNotInstalled: text += "Brevinode is not installed on this host.\n"; break;
    case kStatusFailures:
      text += fmt::format("Brevinode is not healthy: {} failed, {} with a warning.\n", failures,
                          warnings);
      break;
    case kStatusWarnings:
      text += fmt::format("Brevinode is running, {} with a warning.\n", warnings);
      break;
    default: text += "Brevinode is healthy.\n"; break;
  }
  return text;
}

// Every top-level key is written on every run, with null or an empty array where nothing is known,
// so scripts need not test for its presence. ordered_json keeps the keys in the order of the
// assignments.
nlohmann::ordered_json StatusDocument(const StatusFacts& facts, const StatusReport& report,
                                      std::string_view version) {
  using ojson = nlohmann::ordered_json;
  ojson doc;
  doc["version"] = version.empty() ? std::string("dev") : std::string(version);
  doc["state"] = stateWord(StatusExitStatus(report));

  ojson installation;
  installation["record"] = facts.recordPath.empty() ? ojson(nullptr) : ojson(facts.recordPath);
  installation["recordedAt"] = facts.recordedAt.empty() ? ojson(nullptr) : ojson(facts.recordedAt);
  installation["installDir"] = facts.installDir;
  installation["logDir"] = facts.logDir;
  // Null without a record, because the field's initial 0 would look like a real layout version.
  installation["layoutVersion"] =
      facts.recordPath.empty() ? ojson(nullptr) : ojson(facts.layoutVersion);
  installation["unfinished"] = facts.unfinished;
  installation["error"] = errorOrNull(facts.recordError);
  doc["installation"] = std::move(installation);

  ojson k3s;
  k3s["judged"] = facts.hostCluster;
  k3s["installed"] = valueOrNull(facts.k3sInstalled);
  k3s["service"] = valueOrNull(facts.k3sService);
  // At most one of the two can be set, as the service is asked about only after k3s was found.
  k3s["error"] = errorOrNull(facts.k3sInstalled.error.empty() ? facts.k3sService.error
                                                              : facts.k3sInstalled.error);
  doc["k3s"] = std::move(k3s);

  doc["apiServer"] = {{"kubeconfig", facts.kubeconfig},
                      {"reachable", facts.apiServer.value.has_value()},
                      {"version", valueOrNull(facts.apiServer)},
                      {"error", errorOrNull(facts.apiServer.error)}};

  ojson nodes = ojson::array();
  // A failed query gives an empty array, the same as a cluster without nodes. The message of the
  // "node" entry in "checks" tells which it was; the deployments below work the same way.
  for (const NodeState& node : facts.nodes.value.value_or(std::vector<NodeState>{})) {
    nodes.push_back({{"name", node.name}, {"ready", node.ready}});
  }
  doc["nodes"] = std::move(nodes);

  ojson deployments = ojson::array();
  for (const NamespaceDeployments& ns :
       facts.deployments.value.value_or(std::vector<NamespaceDeployments>{})) {
    deployments.push_back({{"namespace", ns.nameSpace},
                           {"ready", ns.ready},
                           {"total", ns.total},
                           {"notReady", ns.notReady}});
  }
  doc["deployments"] = std::move(deployments);

  // The state is asked for only after the namespace was read, so a namespace error is the one that
  // explains a missing state.
  std::string applianceError = facts.applianceNamespace.error.empty()
                                   ? facts.activeState.error
                                   : facts.applianceNamespace.error;
  doc["appliance"] = {
      {"namespace", facts.applianceNamespace.value && !facts.applianceNamespace.value->empty()
                        ? ojson(*facts.applianceNamespace.value)
                        : ojson(nullptr)},
      {"activeState",
       facts.activeState.value ? ojson(TrimSpace(*facts.activeState.value)) : ojson(nullptr)},
      {"error", errorOrNull(applianceError)}};

  if (facts.detectionMode.value) {
    doc["imageVerification"] = *facts.detectionMode.value ? "detecting" : "enforcing";
  } else {
    doc["imageVerification"] = nullptr;
  }
  if (facts.cloudAddress.value) {
    doc["cloudAddress"] = {{"websocketURL", facts.cloudAddress.value->websocketURL},
                           {"grpcPort", facts.cloudAddress.value->grpcPort}};
  } else {
    doc["cloudAddress"] = nullptr;
  }

  ojson checks = ojson::array();
  int failures = 0;
  int warnings = 0;
  int passes = 0;
  // Rows with verdict None are listed but not counted, so the three sums can add up to less than
  // the number of checks.
  for (const StatusRow& row : report.rows) {
    checks.push_back(
        {{"name", row.name}, {"verdict", verdictWord(row.verdict)}, {"message", row.message}});
    failures += row.verdict == StatusVerdict::Fail ? 1 : 0;
    warnings += row.verdict == StatusVerdict::Warn ? 1 : 0;
    passes += row.verdict == StatusVerdict::Pass ? 1 : 0;
  }
  doc["checks"] = std::move(checks);
  doc["summary"] = {{"failures", failures}, {"warnings", warnings}, {"passes", passes}};
  return doc;
}

// The order at the start matters: the record is read first because its installation directory is
// put into the shared Config(), which has to happen before k3s is looked for. A directory already
// set there is kept.
StatusFacts GatherStatus(std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  StatusFacts facts;
  const Configuration& config = Config();
  facts.kubeconfig = config.Setting.KubeConfig;
  facts.hostCluster = config.Setting.KubeConfig == kK3sKubeconfig;
  readRecord(facts);
  facts.unfinished = UnfinishedInstallationKept();
  // k3s's executables lie under the recorded installation directory when
  // there is one; the configuration names none for this command.
  if (Config().InstallInfo.InstallDir.empty()) Config().InstallInfo.InstallDir = facts.installDir;

  // Every query runs on its own thread and ends by the deadline, so the
  // whole answer takes as long as the slowest of them.
  std::future<Probed<std::string>> service;
  // k3s is looked for on the calling thread, since the answer decides whether the service query is
  // started at all. For another cluster both stay unasked.
  if (facts.hostCluster) {
    facts.k3sInstalled = probe<bool>([] { return NewOsWorker()->IsK3sInstalled(); });
    if (facts.k3sInstalled.value.value_or(false)) {
      service = std::async(std::launch::async, [deadline] { return k3sServiceState(deadline); });
    }
  }

  // Without a client no cluster query starts. Only apiServer gets an error, and that is enough for
  // the dependent rows to report unknown.
  auto client = proxy::ApplianceApiClient(proxy::SettingsTarget());
  if (!client) {
    facts.apiServer.error = client.error().message();
  } else {
    std::shared_ptr<ApiClient> api = *client;
    // One context serves all the requests below, so they share a single time limit instead of
    // getting one each. The lambdas hold api and ctx by reference; that works because the futures
    // are declared after them and a future from std::async waits for its thread when destroyed.
    Context ctx = Context::WithTimeout(Context::Background(), limit);
    // std::launch::async forces a thread. Under the default policy a query might not start before
    // get(), and the queries would then run one after the other.
    auto version = std::async(std::launch::async, [&] {
      return probe<std::string>([&]() -> Result<std::string> {
        Json answer = BREV_TRY(api->Get("/version", &ctx));
        return BREV_TRY(TextField(answer, "/gitVersion", "the API server's version"));
      });
    });
    auto nodes = std::async(std::launch::async, [&] {
      return probe<std::vector<NodeState>>([&] { return listNodes(*api, ctx); });
    });
    auto deployments = std::async(std::launch::async, [&] {
      return probe<std::vector<NamespaceDeployments>>([&] { return listDeployments(*api, ctx); });
    });
    // Two requests in sequence on one thread, since the second needs the namespace found by the
    // first. If there is none, state stays empty and counts as not asked.
    auto applianceState = std::async(std::launch::async, [&] {
      auto nameSpace = probe<std::string>([&] { return applianceNamespace(*api, ctx); });
      Probed<std::string> state;
      if (nameSpace.value && !nameSpace.value->empty()) {
        state = probe<std::string>(
            [&] { return AskActiveState(api, *nameSpace.value, appliance::kStatusService, &ctx); });
      }
      return std::make_pair(std::move(nameSpace), std::move(state));
    });
    auto detection = std::async(
        std::launch::async, [&] { return probe<bool>([&] { return detectionMode(*api, ctx); }); });
    auto address = std::async(std::launch::async, [&] {
      return probe<CloudAddress>([&] { return cloudAddress(*api, ctx); });
    });
    // All the threads are already running, so the order of these calls does not affect the total
    // time.
    facts.apiServer = version.get();
    facts.nodes = nodes.get();
    facts.deployments = deployments.get();
    std::tie(facts.applianceNamespace, facts.activeState) = applianceState.get();
    facts.detectionMode = detection.get();
    facts.cloudAddress = address.get();
  }
  // The future is valid only if the service query was started; calling get() on an empty one is
  // undefined behaviour.
  if (service.valid()) facts.k3sService = service.get();
  return facts;
}

}  // namespace brev
