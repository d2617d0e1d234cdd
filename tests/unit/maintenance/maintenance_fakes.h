#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/root_check.h"
#include "common/services.h"
#include "config/configuration.h"
#include "kube/kube_client.h"
#include "kube/kube_client_factory.h"
#include "kube/rest_transport.h"
#include "log/logger.h"
#include "term/config_utils.h"

// Fakes of the cluster, the API transport, the prompts and the logger for
// the maintenance commands' tests. Each records what it was asked.
namespace brev::testing::maint {

// An in-memory cluster behind the KubeClient interface: config maps and
// cluster roles by name, calls recorded as "Operation ns/name", and an
// error to return per operation name.
class FakeKubeClient : public KubeClient {
 public:
  std::map<std::string, Json> configMaps;  // "ns/name" -> object
  std::map<std::string, Json> clusterRoles;
  std::vector<std::string> calls;
  std::map<std::string, Error> failures;  // operation -> error

  void AddConfigMap(const std::string& ns, const std::string& name, Json data) {
    Json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", name}, {"namespace", ns}}}};
    if (!data.is_null()) cm["data"] = std::move(data);
    configMaps[ns + "/" + name] = cm;
  }
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call ? 1 : 0;
    return n;
  }

  Result<Json> GetConfigMap(const std::string& ns, const std::string& name) override {
    BREV_CHECK(record("GetConfigMap", ns + "/" + name));
    auto it = configMaps.find(ns + "/" + name);
    if (it == configMaps.end()) {
      return Fail(Error(fmt::format("configmaps \"{}\" not found", name)).WithKind("NotFound"));
    }
    return it->second;
  }
  Result<void> UpdateConfigMap(const Json& cm) override {
    std::string key = cm["metadata"]["namespace"].get<std::string>() + "/" +
                      cm["metadata"]["name"].get<std::string>();
    BREV_CHECK(record("UpdateConfigMap", key));
    configMaps[key] = cm;
    return {};
  }
  Result<std::vector<Json>> GetAllBrevinodeProxyConfigMap() override {
    BREV_CHECK(record("GetAllBrevinodeProxyConfigMap", ""));
    std::vector<Json> out;
    for (const auto& [key, cm] : configMaps) {
      if (cm["metadata"]["name"] == "brev-proxy-config") out.push_back(cm);
    }
    return out;
  }
  Result<Json> GetClusterRole(const Context&, const std::string& name) override {
    BREV_CHECK(record("GetClusterRole", name));
    auto it = clusterRoles.find(name);
    if (it == clusterRoles.end()) {
      return Fail(
          Error(fmt::format("clusterroles.rbac.authorization.k8s.io \"{}\" not found", name))
              .WithKind("NotFound"));
    }
    return it->second;
  }
  Result<void> UpdateClusterRole(const Context&, const Json& role) override {
    std::string name = role["metadata"]["name"].get<std::string>();
    BREV_CHECK(record("UpdateClusterRole", name));
    clusterRoles[name] = role;
    return {};
  }
  Result<void> RestartAllBrevinodeDeployments() override {
    return record("RestartAllBrevinodeDeployments", "");
  }
  Result<void> RestartDeployment(const Context&, const std::string& ns,
                                 const std::string& name) override {
    return record("RestartDeployment", ns + "/" + name);
  }

  // Each listing of all namespaces' deployments takes the next entry; the
  // last one repeats.
  std::deque<Result<std::vector<Json>>> deploymentListings;
  Result<std::vector<Json>> GetDeployments(const std::string& ns) override {
    calls.push_back("GetDeployments " + ns);
    if (deploymentListings.empty()) return std::vector<Json>{};
    auto listing = deploymentListings.front();
    if (deploymentListings.size() > 1) deploymentListings.pop_front();
    return listing;
  }

  // Not used by the maintenance commands.
  Result<void> ApplyDeployment(const Context&, const Json&, const std::string&) override {
    return unused();
  }
  Result<void> CreateNamespace(const Context&, const Json&) override { return unused(); }
  Result<void> DeleteNamespace(const Context&, const std::string&) override { return unused(); }
  Result<std::vector<Json>> GetAllNamespaces() override { return unused(); }
  Result<Json> GetJobStatus(const std::string&, const std::string&) override { return unused(); }
  Result<Json> GetNamespaceByName(const Context&, const std::string&) override { return unused(); }
  Result<std::string> GetPodEvents(const std::string&, const std::string&) override {
    return unused();
  }
  Result<std::string> GetPodForDeployment(const std::string&, const std::string&) override {
    return unused();
  }
  Result<std::string> GetPodForJob(const std::string&, const std::string&) override {
    return unused();
  }
  Result<std::string> GetPodLog(const std::string&, const std::string&) override {
    return unused();
  }
  Result<std::string> GetPodStatus(const std::string&, const std::string&) override {
    return unused();
  }
  Result<std::vector<Json>> GetPods(const std::string&) override { return unused(); }
  Result<std::optional<std::string>> GetPreviousPodLog(const std::string&,
                                                       const std::string&) override {
    return unused();
  }
  bool IsDeploymentReady(const Json&) override { return false; }
  Result<void> PodExecCommand(const Context&, const std::vector<std::string>&, const std::string&,
                              const std::string&, std::istream*, std::ostream&,
                              std::ostream&) override {
    return unused();
  }
  Result<std::string> SingleScaleDeployment(const Context&, const std::string&,
                                            const std::string&) override {
    return unused();
  }
  void TailPodLogs(const Context&, const std::string&, const std::string&, LogHandler&) override {}
  Result<bool> VerifyPodReady(const std::string&, const std::string&) override { return unused(); }
  bool WaitForClusterToBeReady() override {
    ADD_FAILURE() << "WaitForClusterToBeReady is not used by the maintenance commands";
    return false;
  }
  Result<PodWaitResult> WaitForDeploymentPodReady(const std::string&, const std::string&) override {
    return unused();
  }
  Result<bool> WaitForDeploymentToBeReady(const Context&, const std::string&,
                                          const std::string&) override {
    return unused();
  }
  Result<bool> WaitForDeploymentsToBeReady(const Context&, const std::string&) override {
    return unused();
  }
  Result<PodWaitResult> WaitForJobPodReady(const std::string&, const std::string&) override {
    return unused();
  }
  Result<void> WaitForNamespaceTermination(const Context&, const std::string&) override {
    return unused();
  }

 private:
  Result<void> record(const std::string& operation, const std::string& target) {
    calls.push_back(target.empty() ? operation : operation + " " + target);
    auto it = failures.find(operation);
    if (it != failures.end()) return Fail(it->second);
    return {};
  }
  tl::unexpected<Error> unused() {
    calls.push_back("unexpected call");
    return Fail("not used by this fake");
  }
};

// Answers API requests from a table of "METHOD path" and records them.
// Unknown requests get a 404 Status.
class FakeTransport : public RestTransport {
 public:
  std::map<std::string, RestResponse> answers;
  std::vector<RestRequest> requests;
  std::vector<std::string> refused;  // "METHOD path" that cannot be reached

  void Answer(const std::string& method, const std::string& path, long status, std::string body) {
    answers[method + " " + path] = RestResponse{status, std::move(body)};
  }
  Result<RestResponse> Do(const RestRequest& request) override {
    requests.push_back(request);
    requests.back().context = nullptr;
    std::string key = request.method + " " + request.path;
    for (const auto& r : refused) {
      if (r == key) return Fail(fmt::format("Get \"{}\": connection refused", request.path));
    }
    auto it = answers.find(request.method + " " + request.path);
    if (it == answers.end()) {
      return RestResponse{404, R"({"kind":"Status","reason":"NotFound","message":"not found"})"};
    }
    return it->second;
  }
  Result<RestResponse> Stream(const RestRequest& request, const StreamSink&) override {
    return Do(request);
  }
};

// The namespace list of a cluster whose "tarnwick" namespace is in `phase`
// (none when empty).
inline std::string NamespaceList(const std::string& tarnwickPhase) {
  Json items =
      Json::array({{{"metadata", {{"name", "default"}}}, {"status", {{"phase", "Active"}}}}});
  if (!tarnwickPhase.empty()) {
    items.push_back({{"metadata", {{"name", "tarnwick"}}}, {"status", {{"phase", tarnwickPhase}}}});
  }
  return Json{{"kind", "NamespaceList"}, {"items", items}}.dump();
}

// Hands out `client` and API clients over `transport`; records the
// kubeconfig paths asked for.
class FakeKubeClientFactory : public KubeClientFactory {
 public:
  FakeKubeClientFactory(std::shared_ptr<FakeKubeClient> client,
                        std::shared_ptr<FakeTransport> transport)
      : client_(std::move(client)), transport_(std::move(transport)) {}

  std::vector<std::string> kubeconfigs;
  bool failClientSet = false;

  Result<RestConfig> BuildConfigFromFlags(const std::string&, const std::string& path) override {
    kubeconfigs.push_back(path);
    RestConfig config;
    config.server = "https://127.0.0.1:6443";
    return config;
  }
  Result<std::shared_ptr<ApiClient>> NewClientsetForConfig(const RestConfig& config) override {
    return std::make_shared<ApiClient>(config, transport_);
  }
  Result<std::shared_ptr<KubeClient>> NewKubeClient(const std::string&) override {
    return std::shared_ptr<KubeClient>(client_);
  }
  Result<std::shared_ptr<KubeClient>> NewKubeClientFromClientSet(
      std::shared_ptr<ApiClient>) override {
    if (failClientSet) return Fail("no kubeconfig");
    return std::shared_ptr<KubeClient>(client_);
  }

 private:
  std::shared_ptr<FakeKubeClient> client_;
  std::shared_ptr<FakeTransport> transport_;
};

// Answers the yes/no question from a queue; records how often it was asked.
class FakeConfigUtils : public ConfigUtilsService {
 public:
  std::deque<Result<bool>> answers;
  int asked = 0;

  Result<OsInformation> GetOsInformation() override { return OsInformation{}; }
  Result<bool> GetResponse() override {
    ++asked;
    if (answers.empty()) return Fail("EOF");
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  Result<std::string> ReadPassword(int) override { return Fail("no terminal"); }
  Result<std::string> SetupSystemEnvironment(const std::string&) override { return ""; }
};

// Keeps every entry with its level.
class RecordingLogger : public Logger {
 public:
  std::vector<std::pair<LogLevel, std::string>> entries;
  void Log(LogLevel level, std::string_view message) override {
    entries.emplace_back(level, std::string(message));
  }
  std::FILE* GetLogFileHandler() override { return nullptr; }
  bool Has(LogLevel level, const std::string& message) const {
    for (const auto& [l, m] : entries) {
      if (l == level && m == message) return true;
    }
    return false;
  }
  std::string All() const {
    std::string out;
    for (const auto& entry : entries) out += entry.second + "\n";
    return out;
  }
};

// The fakes of one test: a cluster, a transport, the factory over both, the
// prompt, a recording logger and a fresh configuration record.
struct MaintenanceWorld {
  std::shared_ptr<FakeKubeClient> cluster = std::make_shared<FakeKubeClient>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  ScopedService<KubeClientFactory, FakeKubeClientFactory> factory{
      std::make_unique<FakeKubeClientFactory>(cluster, transport)};
  ScopedService<ConfigUtilsService, FakeConfigUtils> prompts{std::make_unique<FakeConfigUtils>()};
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();

  MaintenanceWorld() {
    Config() = Configuration{};
    Config().Setting.KubeConfig = "/etc/rancher/k3s/k3s.yaml";
    SetLogger(log);
  }
  ~MaintenanceWorld() {
    SetLogger(nullptr);
    Config() = Configuration{};
  }
  MaintenanceWorld(const MaintenanceWorld&) = delete;
  MaintenanceWorld& operator=(const MaintenanceWorld&) = delete;
};

}  // namespace brev::testing::maint
