/*
 * Turns the bootstrap object array into cluster resources and waits until the appliance runs.
 * BootstrapBrevinode finds the appliance's namespace, adapts the decoded objects to this host,
 * creates them one by one in array order and then waits for the deployment and its pod. Creation
 * also accepts raw JSON text, split without decoding the whole array; both ways meet in
 * waitForConnaisseur and InstallBootstrapManifest. GetBootstrapObjects fetches the array
 * beforehand from the cloud or a file. The step display, progress bar, logger and configuration
 * are shared state reached through global accessors.
 */
#include "bootstrap/bootstrap_application.h"

#include <fmt/format.h>

#include "bootstrap/admission_policy.h"
#include "bootstrap/bootstrap_creation.h"
#include "bootstrap/bootstrap_objects.h"
#include "bootstrap/cloud_registration.h"
#include "bootstrap/object_edits.h"
#include "common/scope_guard.h"
#include "common/secure_memory.h"
#include "common/strings.h"
#include "config/appliance_names.h"
#include "config/configuration.h"
#include "host/file_operation.h"
#include "host/step_display.h"
#include "kube/context.h"
#include "kube/kube_client_factory.h"
#include "kube/not_ready_reasons.h"
#include "log/logger.h"
#include "term/progress_bar.h"

namespace brev {
namespace {

// A JSON null stands for no objects at all.
bool IsJsonNull(std::string_view text) {
  // Compares just the four characters after leading white space, which is enough to tell null from
  // an array, since that begins with '['.
  std::size_t at = 0;
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) {
    ++at;
  }
  return text.substr(at, 4) == "null";
}

constexpr const char* kWebhookKind = "MutatingWebhookConfiguration";
constexpr const char* kWebhookName = "connaisseur-webhook";
constexpr const char* kConnaisseur = "connaisseur";

// The deployment waits end within the configured time-out like the pod
// wait: an unattended installation whose images cannot be pulled must end
// and say why, not hang.
Context waitLimit() {
  // The time starts anew with each call, so the waits do not share one budget: with 300 seconds
  // set, the admission controller and the appliance may each take up to 300.
  return Context::WithTimeout(Context::Background(),
                              std::chrono::seconds(Config().Setting.TimeoutSeconds));
}

// Skips white space from `at`; returns the new position.
std::size_t skipSpace(std::string_view text, std::size_t at) {
  // The result may equal the text's size, so callers check it before they index.
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) {
    ++at;
  }
  return at;
}

// The end (one past) of the JSON value starting at `at`, found by
// following nesting and strings only; the value itself is parsed later.
Result<std::size_t> valueEnd(std::string_view text, std::size_t at) {
  // Depth counts both kinds of brackets together, without matching them in pairs; a mismatch is
  // left to the later parse. In {"a":"]"},{} the bracket inside the string is ignored, the first
  // closing brace brings the depth back to 0, and the result is 9.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        // At depth 0 the string is itself the element; deeper down it is part of an object or
        // array.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']':
        if (depth == 0) return i;  // the end of the enclosing array
        if (--depth == 0) return i + 1;
        break;
      case ',':
        // A bare value such as null or a number has no closing mark of its own; the comma after it
        // ends it and is not included.
        if (depth == 0) return i;
        break;
      default: break;
    }
  }
  return Fail("unexpected end of JSON input");
}

// The edits that adapt the objects to this host just before creation, in
// place: each logs its failure with the text of its step.
Result<void> adaptToHost(BootstrapObjects& objects, const std::string& appNamespace,
                         const std::string& imageRef) {
  // The steps stop at the first failure. Since they edit in place, the edits made before it remain
  // in the caller's objects.
  Logger& log = CurrentLogger();
  const Configuration& config = Config();
  auto step = [&](Result<void> edited, const char* failure) -> Result<void> {
    if (!edited) {
      // The text is chosen at run time, so fmt cannot check it when compiling; each `failure` must
      // hold exactly one {} for the error message.
      log.Errorf(fmt::runtime(failure), edited.error().message());
      return Fail(edited.error());
    }
    return {};
  };

  if (config.Brev.UseBundle) {
    BREV_CHECK(step(updateTarnwickDeploymentImage(objects, imageRef),
                    "failed to update tarnwick image into bootstrap objects, error: {}"));
  }
  const char* proxyFailure = "failed to set proxy variables into bootstrap objects, error: {}";
  // The proxy variables are added for two namespaces, the appliance's own and "plugins".
  BREV_CHECK(step(addConfigMapForHTTPProxyVariablesIfPresent(objects, appNamespace), proxyFailure));
  BREV_CHECK(step(addConfigMapForHTTPProxyVariablesIfPresent(objects, "plugins"), proxyFailure));
  BREV_CHECK(step(updateConfigMapWebsocketURL(objects),
                  "failed to update websocket url into bootstrap objects, error: {}"));
  if (config.Setting.HalvexRegistry) {
    BREV_CHECK(step(addConfigMapForHalvexRegistry(objects, appNamespace),
                    "failed to add Halvex registry configmap into bootstrap objects, error: {}"));
  }
  if (config.HSM.IsConfigured()) {
    BREV_CHECK(step(addHSMObjects(objects, appNamespace),
                    "failed to add HSM mounts into bootstrap objects, error: {}"));
  }
  if (config.Brev.UseBundle) {
    BREV_CHECK(step(addUseBundleMode(objects, appNamespace),
                    "failed to add use-bundle mode settings into bootstrap objects, error: {}"));
  }
  if (config.Setting.SkipImageVerification) {
    // Overrides the DETECTION_MODE the objects arrived with, whatever the admission policy set
    // before.
    auto edited = setConnaisseurDetectionMode(objects, DetectionMode::On);
    if (!edited) {
      log.Debugf("failed to set connaisseur enforcing mode, error: {}", edited.error().message());
      return Fail(edited.error());
    }
    log.Debug("Image verification is disabled");
  }
  return {};
}

}  // namespace

// The client is built on the first call and kept, so a whole array costs one construction. A
// failed attempt leaves nothing behind, and the next call tries again.
Result<ResourceBuilder> ClientConfigBuilder::New() {
  if (!client_) {
    auto& factory = GetKubeClientFactory();
    RestConfig config = BREV_TRY(factory.BuildConfigFromFlags("", kubeconfigPath_));
    client_ = BREV_TRY(factory.NewClientsetForConfig(config));
  }
  return ResourceBuilder(client_);
}

// Visits while it scans: an error late in the text shows up only after the earlier objects have
// been visited, and a failing visit ends the scan. Each view points into `objects`, so it must not
// outlive that buffer. Elements that are not objects, such as null, are passed over: [{"a":1},
// null] leads to one visit.
Result<void> ForEachBootstrapObject(std::string_view objects,
                                    const std::function<Result<void>(std::string_view)>& visit) {
  std::size_t at = skipSpace(objects, 0);
  if (at >= objects.size() || objects[at] != '[') {
    return Fail("failed to read bootstrap objects: not a JSON array");
  }
  at = skipSpace(objects, at + 1);
  // An empty array is a success without visits. It is handled here because a closing bracket
  // inside the loop would count as a missing element.
  if (at < objects.size() && objects[at] == ']') return {};
  while (true) {
    if (at >= objects.size()) return Fail("failed to read bootstrap objects: unexpected end");
    auto end = valueEnd(objects, at);
    if (!end) return FailWrap("failed to read bootstrap objects: {}", end.error());
    std::string_view element = objects.substr(at, *end - at);
    // A bare value reaches up to the next comma or bracket, so white space before that mark is
    // still attached to it.
    while (!element.empty() && (element.back() == ' ' || element.back() == '\n' ||
                                element.back() == '\r' || element.back() == '\t')) {
      element.remove_suffix(1);
    }
    // Catches [,{}] and also a trailing comma: in [{},] the object is visited first, then the
    // empty element fails.
    if (element.empty()) return Fail("failed to read bootstrap objects: missing element");
    if (element.front() == '{') BREV_CHECK(visit(element));
    at = skipSpace(objects, *end);
    if (at >= objects.size()) return Fail("failed to read bootstrap objects: unexpected end");
    if (objects[at] == ']') return {};
    if (objects[at] != ',') return Fail("failed to read bootstrap objects: expected ','");
    at = skipSpace(objects, at + 1);
  }
}

Result<void> InstallBootstrapManifest(BuilderFactory& factory, std::string_view objectJson) {
  Logger& log = CurrentLogger();
  ResourceBuilder builder = BREV_TRY(factory.New());
  // The last argument turns parse exceptions off; bad input gives a discarded value, which is
  // tested next.
  Json object = Json::parse(objectJson, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    return Fail("error parsing bootstrap: invalid JSON object");
  }
  log.Info("Configuring Halvex Brevinode");

  // Both serve the message for a failed Resolve, when there is no `info` to take them from. A
  // missing member gives an empty text.
  auto name = object.value(Json::json_pointer("/metadata/name"), std::string());
  auto nameSpace = object.value(Json::json_pointer("/metadata/namespace"), std::string());
  auto info = builder.Resolve(object);
  if (!info) {
    log.Debugf("{} resource creation failed in namespace {}", name, nameSpace);
    return Fail(info.error());
  }
  log.Debugf("Creating {} resource in namespace {}", info->name, info->nameSpace);
  auto& display = Services::Get<StepDisplay>();
  // The activity covers the create call alone and ends before the result is examined, so each
  // return below leaves it closed.
  display.ActivityStarted();
  auto created = builder.Create(*info);
  display.ActivityEnded();
  // Created and already existing objects both advance the bar by one, so a resumed installation
  // counts like a fresh one. Another failure clears the bar before the error is returned.
  auto& progress = Services::Get<ProgressBar>();
  // An installation that resumes finds the objects its earlier attempt
  // created: they stay as they are.
  if (!created && created.error().Is("AlreadyExists")) {
    (void)progress.Increment();
    log.Debugf("{} resource already exists in namespace {}; left as it is", info->name,
               info->nameSpace);
    return {};
  }
  if (!created) {
    (void)progress.Clear();
    log.Debugf("{} resource creation failed in namespace {}", info->name, info->nameSpace);
    return Fail(created.error());
  }
  (void)progress.Increment();
  // Cluster-wide resources have no namespace, so their message leaves it out.
  if (!info->nameSpace.empty()) {
    log.Debugf("{} resource created successfully in namespace {}", info->name, info->nameSpace);
  } else {
    log.Debugf("{} resource created successfully", info->name);
  }
  return {};
}

// Holds back only the admission webhook. Once it is registered, the API server sends matching
// requests to it, so the deployment behind it has to be ready first or later objects could be
// refused. The array must therefore list that deployment before the webhook; on a first
// installation the wait would otherwise run into its time limit.
Result<void> waitForConnaisseur(KubeClient& client, std::string_view objectJson) {
  Json object = Json::parse(objectJson, nullptr, false);
  // Invalid input passes without an error here, because InstallBootstrapManifest parses the same
  // text right afterwards and reports it.
  if (object.is_discarded() || !object.is_object()) return {};
  // The member is looked up only after contains(), since indexing a missing key of a mutable JSON
  // object would add it.
  const Json* kind = object.contains("kind") ? &object["kind"] : nullptr;
  const Json* name = object.contains("metadata") && object["metadata"].is_object() &&
                             object["metadata"].contains("name")
                         ? &object["metadata"]["name"]
                         : nullptr;
  if (kind == nullptr || !kind->is_string() || *kind != kWebhookKind) return {};
  if (name == nullptr || !name->is_string() || *name != kWebhookName) return {};
  CurrentLogger().Debug(
      "Waiting for Connaisseur deployment to be ready before creating image verification webhook");
  auto ready = client.WaitForDeploymentToBeReady(waitLimit(), kConnaisseur, kConnaisseur);
  if (!ready) return FailWrap("failed waiting for connaisseur deployment: {}", ready.error());
  // A wait that ends without an error can still say "not ready"; that must stop the installation
  // too, before the webhook is created.
  if (!*ready) return Fail("connaisseur deployment not ready");
  return {};
}

Result<void> CreateBootstrapObjects(BuilderFactory& factory, KubeClient& client,
                                    std::string_view objects) {
  // The wait and the creation alternate object by object, so all objects before the webhook exist
  // when its wait begins. The first failure ends the loop, and what was created by then stays in
  // the cluster.
  return ForEachBootstrapObject(objects, [&](std::string_view object) -> Result<void> {
    BREV_CHECK(waitForConnaisseur(client, object));
    return InstallBootstrapManifest(factory, object);
  });
}

Result<void> CreateBootstrapObjects(BuilderFactory& factory, KubeClient& client,
                                    const BootstrapObjects& objects) {
  for (const BootstrapJson& object : objects.items()) {
    if (!object.is_object()) continue;
    // Encodes one object at a time, right before use, so this loop never holds the text of the
    // whole array, which may contain secrets.
    std::string text = BREV_TRY(EncodeSecretBearingObjects(object));
    // Runs at the end of each turn, also when one of the checks below returns early.
    ScopeExit wipe([&text] { SecureZero(text); });
    BREV_CHECK(waitForConnaisseur(client, text));
    BREV_CHECK(InstallBootstrapManifest(factory, text));
  }
  return {};
}

Result<void> WaitForBootstrapToBeReady(KubeClient& client, const std::string& appNamespace) {
  Logger& log = CurrentLogger();
  auto& display = Services::Get<StepDisplay>();
  auto& progress = Services::Get<ProgressBar>();
  // Remembers whether this call opened the activity; one already running belongs to the caller and
  // must not be ended here.
  bool startedHere = display.ActivityStarted();
  // Covers each way out below, so the bar is cleared after success as well as after a failure.
  ScopeExit finally([&] {
    (void)progress.Clear();
    if (startedHere) display.ActivityEnded();
  });

  auto deployment = client.WaitForDeploymentToBeReady(waitLimit(), appNamespace, appliance::kName);
  if (!deployment) {
    log.Infof("failed to check deployment {} in namespace: {}", appliance::kName, appNamespace);
    return Fail(deployment.error());
  }
  // The wait can end without an error and still report a deployment that is not ready.
  if (!*deployment) return Fail("failed to configure Brevinode, deployment not ready");

  auto pod = client.WaitForDeploymentPodReady(appNamespace, appliance::kName);
  if (!pod) {
    log.Infof("failed to retrieve Brevinode deployment status, error: {}", pod.error().message());
    // The installation itself is not failed by a status query that broke;
    // only a failure to clear the display is reported.
    return progress.Clear();
  }
  if (pod->podName.empty()) return Fail("failed to configure Brevinode, deployment pod not found");

  // The log is fetched before readiness is judged, so that a pod which is not ready leaves its
  // output in the debug log. In return, an unreadable log fails the installation even if the pod
  // is ready.
  auto podLog = client.GetPodLog(appNamespace, pod->podName);
  if (!podLog) {
    log.Debugf("failed to retrieve deployment pod logs, error: {}", podLog.error().message());
    return Fail(podLog.error());
  }
  if (!podLog->empty()) log.Debugf("deployment pod log: {}", *podLog);
  if (!pod->ready) {
    return Fail("failed to configure Brevinode, deployment pod not ready" + NotReadyText(pod->why));
  }
  (void)progress.Increment();
  return {};
}

Result<std::string> getNamespaceOfApp(const std::string& objects) {
  BootstrapObjects decoded;
  // A null leaves the list empty, so the caller hears that the namespace object is missing, not
  // that decoding failed.
  if (!IsJsonNull(objects)) decoded = BREV_TRY(BootstrapObjects::Decode(objects));
  return getNamespaceOfApp(decoded);
}

// Takes the first namespace object whose "app" label is the appliance's name; the kind is compared
// without regard to case. Each level is checked with contains() and for its type before it is
// indexed, because reading a missing key from a constant JSON object is undefined behaviour.
Result<std::string> getNamespaceOfApp(const BootstrapObjects& objects) {
  for (const BootstrapJson& object : objects.items()) {
    if (!object.is_object()) continue;
    if (!object.contains("kind") || !object["kind"].is_string() ||
        ToLower(object["kind"].get<std::string>()) != "namespace") {
      continue;
    }
    if (!object.contains("metadata") || !object["metadata"].is_object()) continue;
    const BootstrapJson& metadata = object["metadata"];
    if (!metadata.contains("labels") || !metadata["labels"].is_object()) continue;
    const BootstrapJson& labels = metadata["labels"];
    if (labels.contains("app") && labels["app"] == appliance::kName && metadata.contains("name") &&
        metadata["name"].is_string()) {
      return metadata["name"].get<std::string>();
    }
  }
  return Fail("failed to find tarnwick namespace object");
}

// Recovery comes first, even if development mode and a file are given. The file is read only when
// development mode is on and a path is set; in all other cases the appliance is registered with
// the cloud. The code is not used for the file.
Result<std::string> GetBootstrapObjects(PairingKind kind, DevelopmentMode development,
                                        const std::string& inventoryPath, const std::string& apiUrl,
                                        std::string_view code) {
  std::string objects;
  if (kind == PairingKind::Recover) {
    objects = BREV_TRY(RecoverInCloud(code, apiUrl));
  } else if (development == DevelopmentMode::On && !inventoryPath.empty()) {
    objects = BREV_TRY(Services::Get<FileOperation>().ReadBootstrapObjectsFromFile(inventoryPath));
  } else {
    objects = BREV_TRY(RegisterWithCloud(code, apiUrl));
  }
  if (objects.empty()) return Fail("failed to retrieve valid bootstrap objects");
  return objects;
}

Result<std::size_t> GetBootstrapObjectsCount(const std::string& objects) {
  Json list = Json::parse(objects, nullptr, false);
  if (list.is_discarded()) return Fail("failed to decode bootstrap objects: invalid JSON");
  if (list.is_null()) return Fail("failed to get bootstrap objects");
  if (!list.is_array()) return Fail("failed to decode bootstrap objects: not a JSON array");
  // Null elements are accepted and counted: [{}, null] gives 2. Any other element that is not an
  // object is an error that names its index.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object() && !list[i].is_null()) {
      return Failf("failed to decode bootstrap objects: element {} is not an object", i);
    }
  }
  return list.size();
}

Result<void> BootstrapBrevinode(const std::string& kubeconfigPath, BootstrapObjects& objects,
                                const std::string& imageRef) {
  Logger& log = CurrentLogger();
  ClientConfigBuilder builders(kubeconfigPath);

  // Comes before anything touches the cluster, since both the host edits and the final wait need
  // the namespace.
  auto appNamespace = getNamespaceOfApp(objects);
  if (!appNamespace) {
    log.Errorf("failed to get namespace from bootstrap objects, error: {}",
               appNamespace.error().message());
    return Fail(appNamespace.error());
  }
  // Edits the caller's objects in place and has to precede creation: existing resources are left
  // as they are, so a later edit would not reach them.
  BREV_CHECK(adaptToHost(objects, *appNamespace, imageRef));

  // Serves the waits, while `builders` creates the resources; both use the same kubeconfig.
  auto client = GetKubeClientFactory().NewKubeClient(kubeconfigPath);
  if (!client) {
    log.Debugf("failed to init kubeclient, error: {}", client.error().message());
    return Fail(client.error());
  }
  KubeClient& kube = **client;

  BREV_CHECK(CreateBootstrapObjects(builders, kube, objects));

  // A server still silent is not yet a failure: the bootstrap's own wait
  // below has the last word.
  if (!kube.WaitForClusterToBeReady()) {
    log.Debug("the API server has not answered yet; waiting for the bootstrap anyway");
  }
  return WaitForBootstrapToBeReady(kube, *appNamespace);
}

Result<void> BootstrapBrevinode(const std::string& kubeconfigPath, const std::string& objects,
                                const std::string& imageRef) {
  BootstrapObjects decoded;
  if (!IsJsonNull(objects)) {
    auto parsed = BootstrapObjects::Decode(objects);
    if (!parsed) {
      // Decoding is the first step of finding the namespace, so its failure is logged with the
      // same text as a missing namespace.
      CurrentLogger().Errorf("failed to get namespace from bootstrap objects, error: {}",
                             parsed.error().message());
      return Fail(parsed.error());
    }
    decoded = std::move(*parsed);
  }
  // The host edits change the local decoded list; the caller's text stays as it was.
  return BootstrapBrevinode(kubeconfigPath, decoded, imageRef);
}

}  // namespace brev
