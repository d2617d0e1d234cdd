/*
 * Adapts a list of Kubernetes objects to one host by setting fields in existing config maps and
 * the deployment and by inserting new objects. Several edits come in pairs, where the text form
 * passes its list through EditEncoded to the in-place form of the same name. New objects go in
 * through InsertBeforeLast, while existing ones are changed where they stand. Several edits read
 * Config(), so it must be filled first, and the proxy edit also writes back to it. The functions
 * that handle the PIN work on a local list and wipe its strings after encoding.
 */
#include "bootstrap/object_edits.h"

#include <utility>

#include "bootstrap/bootstrap_objects.h"
#include "bootstrap/yaml_text.h"
#include "common/strings.h"
#include "config/appliance_names.h"
#include "config/configuration.h"
#include "host/file_operation.h"
#include "log/logger.h"

namespace brev {
namespace {

constexpr std::string_view kTrustedCAConfigMap = "trusted-ca-certificates";
constexpr std::string_view kTrustedCAStateConfigMap = "trusted-ca-certificates-state";
// This name and the next join a container's mount to its pod volume, so both sides must use the
// same constant; Kubernetes rejects a pod whose mount names no volume.
constexpr std::string_view kHsmClientVolume = "hsm-client-volume";
constexpr std::string_view kHsmConfigVolume = "hsm-config-volume";
constexpr std::string_view kHsmClientFiles = "hsm-client-files";
// Created as a config map by addHSMObjects and mounted by mountHsmClient, which must agree on the
// name.
constexpr std::string_view kHsmClientConfig = "hsm-client-config";
// Shared by the storage class, the volume and the claim, since a claim binds only to a volume of
// its own class.
constexpr std::string_view kLocalStorage = "local-storage";
constexpr std::string_view kHsmClaim = "pvc-hsm-client";
// Used for the volume's capacity and the claim's request alike; a claim does not bind to a volume
// smaller than it asks for.
constexpr std::string_view kHsmVolumeSize = "150Mi";

// at() throws on a missing key, so this is for objects already known to have metadata.name, such
// as those just matched by name.
const std::string& nameOf(const BootstrapJson& object) {
  return object.at("metadata").at("name").get_ref<const std::string&>();
}

// The object's "data" mapping, or null when it has none or another shape.
BootstrapJson* dataOf(BootstrapJson& object) {
  auto data = object.find("data");
  return data != object.end() && data->is_object() ? &*data : nullptr;
}

// The last path element, as the host's file name ("a/b.conf" → "b.conf").
std::string fileNamePart(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  // Trailing slashes are gone by now, so "a/b/" gives "b", and a path without a slash is returned
  // whole.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Everything before the last path element, cleaned ("/etc/x.conf" → "/etc").
std::string directoryPart(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the text to be cleaned, so that "/x.conf" passes on "/" and not an empty
  // path.
  return CleanPath(path.substr(0, slash + 1));
}

// The websocket address for an API base address: "https://" becomes
// "wss://" and "system/socket2" is joined onto its path.
Result<std::string> websocketAddress(const std::string& cloudAPIBaseURL) {
  std::string url = cloudAPIBaseURL;
  // Replaces each occurrence, wherever it stands in the text, and resumes after the six characters
  // just written. An address with another scheme keeps it.
  for (size_t at = url.find("https://"); at != std::string::npos; at = url.find("https://", at)) {
    url.replace(at, 8, "wss://");
    at += 6;
  }
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
  // the test as if they were control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Failf("failed to build the websocket address from {}: invalid control character",
                   Quote(cloudAPIBaseURL));
    }
  }
  size_t pathStart = 0;
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    // The search starts behind "://", or the scheme's own slashes would pass for the start of the
    // path. When nothing follows the host, the path is empty and begins at the end of the text.
    pathStart = url.find_first_of("/?#", scheme + 3);
    if (pathStart == std::string::npos) pathStart = url.size();
  }
  // A query or fragment is cut off here and put back last, so path "/v1" with query "?x=1" ends as
  // "/v1/system/socket2?x=1".
  size_t pathEnd = url.find_first_of("?#", pathStart);
  if (pathEnd == std::string::npos) pathEnd = url.size();
  std::string path = url.substr(pathStart, pathEnd - pathStart);
  std::string joined = CleanPath(path + "/system/socket2");
  if (scheme == std::string::npos && !HasPrefix(path, "/")) joined.erase(0, 1);
  return url.substr(0, pathStart) + joined + url.substr(pathEnd);
}

// The node at `keys` below `root` (mappings only), or an undefined node.
// Const lookups, so that a missing key adds nothing.
YAML::Node lookup(const YAML::Node& root, const std::vector<std::string>& keys) {
  YAML::Node node = root;
  for (const std::string& key : keys) {
    // A scalar or list met on the way counts as a missing key, so callers have a single failure to
    // test for.
    if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    YAML::Node child = std::as_const(node)[key];
    // yaml-cpp's answer for a missing key throws on every question but this.
    if (!child.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
    // reset() points the local handle at the child. Plain assignment would instead change the node
    // it refers to, and so the document being searched.
    node.reset(child);
  }
  return node;
}

void insertConfigMap(BootstrapObjects& objects, std::string_view name, std::string_view ns,
                     const std::vector<std::pair<std::string, std::string>>& data) {
  std::vector<BootstrapJson> one;
  one.push_back(NewConfigMap(name, ns, data));
  InsertBeforeLast(objects.items(), std::move(one));
}

// The HSM client's volume mounts, environment and volumes on every
// container of `deployment`, keeping every field it does not touch.
Result<void> mountHsmClient(BootstrapJson& deployment, const HSMConfiguration& hsm) {
  // The shape of the whole path down to the containers is checked before the first append, so
  // these errors leave the deployment as it was.
  auto spec = deployment.find("spec");
  if (spec == deployment.end() || !spec->is_object()) return Fail("deployment has no spec");
  auto tmpl = spec->find("template");
  if (tmpl == spec->end() || !tmpl->is_object()) return Fail("deployment has no pod template");
  auto pod = tmpl->find("spec");
  if (pod == tmpl->end() || !pod->is_object()) return Fail("deployment has no pod template spec");
  auto containers = pod->find("containers");
  // A missing or null container list is accepted: no mounts are made, but the pod still gets its
  // volumes.
  if (containers != pod->end() && !containers->is_array() && !containers->is_null()) {
    return Fail("deployment containers are not a list");
  }
  const std::string configFileName = fileNamePart(hsm.ConfigFile);
  auto appendTo = [](BootstrapJson& owner, const char* key, BootstrapJson item) -> Result<void> {
    // operator[] creates a missing key as null, which the next line turns into an empty list; an
    // existing list is extended, with no check for an equal entry.
    BootstrapJson& list = owner[key];
    if (list.is_null()) list = BootstrapJson::array();
    if (!list.is_array()) return Failf("{} is not a list", Quote(key));
    list.push_back(std::move(item));
    return {};
  };
  if (containers != pod->end() && containers->is_array()) {
    for (BootstrapJson& container : *containers) {
      if (!container.is_object()) return Fail("a deployment container is not a mapping");
      BREV_CHECK(appendTo(container, "volumeMounts",
                          {{"name", kHsmClientVolume}, {"mountPath", hsm.ClientPath}}));
      // subPath mounts the single file over its path, leaving the rest of that directory visible.
      // It must equal the key under which addHSMObjects stores the file in the config map.
      BREV_CHECK(appendTo(container, "volumeMounts",
                          {{"name", kHsmConfigVolume},
                           {"readOnly", true},
                           {"mountPath", hsm.ConfigFile},
                           {"subPath", configFileName}}));
      // A path such as "/etc/softhsm2.conf" passes this test and the next one, so the container
      // gets three variables: the full path here, then "/etc" and "softhsm2.conf".
      if (hsm.ConfigFile.find("softhsm") != std::string::npos) {
        BREV_CHECK(
            appendTo(container, "env", {{"name", "SOFTHSM2_CONF"}, {"value", hsm.ConfigFile}}));
      }
      // The two variables are needed only when the file is somewhere other than this path.
      if (hsm.ConfigFile != "/etc/Chrystoki.conf") {
        BREV_CHECK(appendTo(
            container, "env",
            {{"name", "ChrystokiConfigurationPath"}, {"value", directoryPart(hsm.ConfigFile)}}));
        BREV_CHECK(appendTo(container, "env",
                            {{"name", "ChrystokiConfigurationFile"}, {"value", configFileName}}));
      }
    }
  }
  // Volumes belong to the pod, so they are added once, outside the container loop. The claim is
  // the one addHSMObjects creates.
  BREV_CHECK(appendTo(
      *pod, "volumes",
      {{"name", kHsmClientVolume}, {"persistentVolumeClaim", {{"claimName", kHsmClaim}}}}));
  BREV_CHECK(appendTo(*pod, "volumes",
                      {{"name", kHsmConfigVolume}, {"configMap", {{"name", kHsmClientConfig}}}}));
  return {};
}

// The HSM configuration secret; built directly rather than parsed from
// text, so that no parser buffer holds a copy of the PIN.
BootstrapJson hsmConfigSecret(const std::string& partitionLabel,
                              const std::string& partitionSerialNumber, const SecureBytes& pin) {
  // Kubernetes expects the values under a Secret's "data" in base64, so a serial number "1234" is
  // stored as "MTIzNA==". The namespace is fixed here, unlike the edits that take `ns`.
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata",
           {{"name", "hsm-config"},
            {"namespace", appliance::kNamespace},
            {"labels",
             {{std::string(appliance::kLabelPrefix) + "/owner", appliance::kName},
              {std::string(appliance::kLabelPrefix) + "/secret-id", "hsm-config"}}}}},
          {"type", "Opaque"},
          {"data",
           {{"partitionLabel", Base64Standard(partitionLabel)},
            {"partitionSerialNumber", Base64Standard(partitionSerialNumber)},
            {"pin", Base64Standard(pin.view())}}}};
}

}  // namespace

Result<std::string> updateConfigMapTrustedCACertificates(
    const std::string& objects, const std::vector<std::string>& certificates,
    const std::string& timestamp) {
  BootstrapJson list = BREV_TRY(DecodeBootstrapObjects(objects));
  // The changes go to a local list that is encoded only after the loop, so an error part way
  // returns no half-edited text.
  for (BootstrapJson& object : list) {
    if (isTargetConfigMap(object, kTrustedCAConfigMap)) {
      BootstrapJson* data = dataOf(object);
      if (data == nullptr) return Fail("failed to get trusted-ca-certificates config data");
      (*data)["ca-bundle.crt"] = Join(certificates, "\n");
      CurrentLogger().Infof("updated configMap '{}' with trusted CA certificates", nameOf(object));
    } else if (isTargetConfigMap(object, kTrustedCAStateConfigMap)) {
      BootstrapJson* data = dataOf(object);
      if (data == nullptr) return Fail("failed to get trusted-ca-certificates-state config data");
      (*data)["lastModificationDate"] = timestamp;
      CurrentLogger().Infof(
          "updated configMap '{}' with trusted CA certificates last modification date",
          nameOf(object));
    }
  }
  return EncodeBootstrapObjects(list);
}

Result<std::string> updateAppYaml(const std::string& appYaml, const std::string& cloudAPIBaseURL) {
  YAML::Node document = BREV_TRY(ParseYamlText(appYaml));
  std::string expected = BREV_TRY(websocketAddress(cloudAPIBaseURL));
  YAML::Node current = lookup(document, {"grpc", "cloud", "websocketURL"});
  // Only an existing key is replaced; a configuration without it is an error and does not gain
  // one.
  if (!current.IsDefined()) return Fail("failed to find old API URL in config");
  if (current.IsScalar() && current.Scalar() == expected) {
    CurrentLogger().Debugf("skipping Websocket URL update - current: {}, expected: {}",
                           current.Scalar(), expected);
    // Returning the input skips the emitter, which would drop comments and change the layout.
    return appYaml;
  }
  // The handle shares its node with `document`, so the assignment below changes the tree that is
  // then emitted. It is a mapping, since the lookup above found a key in it.
  YAML::Node cloud = lookup(document, {"grpc", "cloud"});
  cloud["websocketURL"] = expected;
  return EmitYamlText(document);
}

Result<void> updateConfigMapWebsocketURL(BootstrapObjects& objects) {
  for (BootstrapJson& object : objects.items()) {
    if (!isTargetConfigMap(object, appliance::kName)) continue;
    BootstrapJson* data = dataOf(object);
    if (data == nullptr) return Fail("failed to find config");
    auto appYaml = data->find("application.yaml");
    if (appYaml == data->end() || !appYaml->is_string()) return Fail("failed to find config");
    *appYaml = BREV_TRY(
        updateAppYaml(appYaml->get_ref<const std::string&>(), Config().Brev.CloudAPIBaseURL));
    return {};
  }
  // A list without the config map is left as it is and counts as success.
  return {};
}

Result<std::string> updateConfigMapWebsocketURL(const std::string& objects) {
  // The argument's type selects the in-place overload, so this does not call itself.
  return EditEncoded(objects,
                     [](BootstrapObjects& list) { return updateConfigMapWebsocketURL(list); });
}

Result<void> addConfigMapForHalvexRegistry(BootstrapObjects& objects, const std::string& ns) {
  // The setting is read at the time of the call and is not tested for being empty, so it has to be
  // rendered beforehand.
  insertConfigMap(objects, "halvex-registries-config", ns,
                  {{"registries.yaml", Config().Setting.HalvexRegistryData}});
  return {};
}

Result<std::string> addConfigMapForHalvexRegistry(const std::string& objects,
                                                  const std::string& ns) {
  return EditEncoded(
      objects, [&](BootstrapObjects& list) { return addConfigMapForHalvexRegistry(list, ns); });
}

Result<void> addConfigMapForHTTPProxyVariablesIfPresent(BootstrapObjects& objects,
                                                        const std::string& ns) {
  // Taken by mutable reference because the configuration itself is changed below.
  auto& proxyValues = Config().Brev.ProxyValues;
  if (proxyValues.empty()) return {};
  const auto& kube = Config().Kubernetes;
  std::string suffix = kube.ClusterCIDR + "," + kube.ServiceCIDR + "," + ".cluster.local";
  // The configured map itself is extended, so every later reader (and
  // every later call) sees the cluster ranges too.
  std::string& noProxy = proxyValues["no_proxy"];
  // With ranges A and B, a value "x" becomes "x,A,B,.cluster.local" and an empty or missing one
  // "A,B,.cluster.local", without a leading comma.
  noProxy = noProxy.empty() ? suffix : noProxy + "," + suffix;
  // Copied only after the extension, so that the config map carries the longer no_proxy.
  std::vector<std::pair<std::string, std::string>> data(proxyValues.begin(), proxyValues.end());
  insertConfigMap(objects, "brev-proxy-config", ns, data);
  return {};
}

Result<std::string> addConfigMapForHTTPProxyVariablesIfPresent(const std::string& objects,
                                                               const std::string& ns) {
  // Tested here as well, so that without proxy values the text comes back byte for byte, without
  // being decoded or encoded again.
  if (Config().Brev.ProxyValues.empty()) return objects;
  return EditEncoded(objects, [&](BootstrapObjects& list) {
    return addConfigMapForHTTPProxyVariablesIfPresent(list, ns);
  });
}

Result<void> addUseBundleMode(BootstrapObjects& objects, const std::string& ns) {
  // The value is the text "true", as the data of a config map holds strings, not booleans.
  insertConfigMap(objects, "use-bundle-mode", ns, {{"useBundleMode", "true"}});
  return {};
}

Result<std::string> addUseBundleMode(const std::string& objects, const std::string& ns) {
  return EditEncoded(objects, [&](BootstrapObjects& list) { return addUseBundleMode(list, ns); });
}

Result<std::string> updateTarnwickDeploymentImage(const std::string& objects,
                                                  const std::string& imageRef) {
  return EditEncoded(objects, [&](BootstrapObjects& list) {
    return updateTarnwickDeploymentImage(list, imageRef);
  });
}

// Every check comes before the first write, so an error leaves the deployment unchanged.
Result<void> updateTarnwickDeploymentImage(BootstrapObjects& objects, const std::string& imageRef) {
  for (BootstrapJson& object : objects.items()) {
    if (!isTargetDeployment(object, appliance::kName)) continue;
    auto spec = object.find("spec");
    if (spec == object.end() || !spec->is_object()) {
      return Fail("failed to update tarnwick deployment - no spec found");
    }
    auto tmpl = spec->find("template");
    if (tmpl == spec->end() || !tmpl->is_object()) {
      return Fail("failed to update tarnwick deployment - no template found");
    }
    auto pod = tmpl->find("spec");
    if (pod == tmpl->end() || !pod->is_object()) {
      return Fail("failed to update tarnwick deployment - no template spec found");
    }
    auto containers = pod->find("containers");
    if (containers == pod->end() || !containers->is_array() || containers->empty()) {
      return Fail("failed to update tarnwick deployment - no containers found");
    }
    BootstrapJson& first = containers->front();
    if (!first.is_object()) {
      return Fail("failed to update tarnwick deployment - first container is not a mapping");
    }
    first["image"] = imageRef;
    // With this policy the kubelet never contacts a registry, so the image must already be on the
    // node or the container cannot start.
    first["imagePullPolicy"] = "Never";
    return {};
  }
  // Having no such deployment is no error here, whereas addHSMObjects fails without one.
  return {};
}

Result<SecureBytes> GenerateHsmConfigSecretObject(const std::string& partitionLabel,
                                                  const std::string& partitionSerialNumber,
                                                  const SecureBytes& pin) {
  BootstrapJson list = BootstrapJson::array();
  list.push_back(hsmConfigSecret(partitionLabel, partitionSerialNumber, pin));
  // The result is held without BREV_TRY, because an early return on an encoding error would skip
  // the wipe below.
  auto encoded = EncodeToSecureBytes(list);
  ZeroJsonStrings(list);
  return encoded;
}

Result<std::string> addHsmConfigSecretToBootstrapObjects(const std::string& objects,
                                                         const std::string& partitionLabel,
                                                         const std::string& partitionSerialNumber,
                                                         const SecureBytes& pin) {
  // Decoding comes first, so malformed input is refused before any object with the PIN exists.
  BootstrapJson list = BREV_TRY(DecodeBootstrapObjects(objects));
  std::vector<BootstrapJson> added;
  added.push_back(hsmConfigSecret(partitionLabel, partitionSerialNumber, pin));
  InsertBeforeLast(list, std::move(added));
  auto encoded = EncodeSecretBearingObjects(list);
  // Wipes the strings of every object in the local list, not just the Secret's, so it has to
  // follow the encoding; it runs on an encoding error too.
  ZeroJsonStrings(list);
  return encoded;
}

Result<std::string> addHSMObjects(const std::string& objects, const std::string& ns) {
  return EditEncoded(objects, [&](BootstrapObjects& list) { return addHSMObjects(list, ns); });
}

Result<void> addHSMObjects(BootstrapObjects& objects, const std::string& ns) {
  const HSMConfiguration& hsm = Config().HSM;
  BootstrapJson& list = objects.items();
  // Read before anything is changed, so an unreadable file leaves the objects untouched.
  std::string configFile = BREV_TRY(Services::Get<FileOperation>().ReadFile(hsm.ConfigFile));

  std::vector<BootstrapJson> added;
  // The new objects are gathered here and join the list only once the mounts have succeeded.
  added.push_back(NewConfigMap(kHsmClientFiles, ns,
                               {{"clientPath", hsm.ClientPath},
                                {"configFilePath", hsm.ConfigFile},
                                {"libPath", hsm.LibPath}}));
  // The key is the bare file name, which the subPath of the mount refers to: "/etc/Chrystoki.conf"
  // is stored as "Chrystoki.conf".
  added.push_back(NewConfigMap(kHsmClientConfig, ns, {{fileNamePart(hsm.ConfigFile), configFile}}));
  // No provisioner creates volumes for this class, so the one below is made by hand; binding waits
  // until a pod that uses the claim is scheduled.
  added.push_back({{"apiVersion", "storage.k8s.io/v1"},
                   {"kind", "StorageClass"},
                   {"metadata", {{"name", kLocalStorage}}},
                   {"provisioner", "kubernetes.io/no-provisioner"},
                   {"volumeBindingMode", "WaitForFirstConsumer"}});
  // A local volume exists on one machine, and Kubernetes requires a node affinity for it. This one
  // matches the node whose hostname label is "tarnwick-node".
  BootstrapJson hostnameIsNode = {{"key", "kubernetes.io/hostname"},
                                  {"operator", "In"},
                                  {"values", BootstrapJson::array({"tarnwick-node"})}};
  added.push_back(
      {{"apiVersion", "v1"},
       {"kind", "PersistentVolume"},
       {"metadata", {{"name", "pv-hsm-client"}}},
       {"spec",
        {{"capacity", {{"storage", kHsmVolumeSize}}},
         {"accessModes", BootstrapJson::array({"ReadWriteOnce"})},
         {"persistentVolumeReclaimPolicy", "Delete"},
         {"storageClassName", kLocalStorage},
         {"volumeMode", "Filesystem"},
         {"local", {{"path", hsm.ClientPath}}},
         {"nodeAffinity",
          {{"required",
            {{"nodeSelectorTerms",
              BootstrapJson::array(
                  {{{"matchExpressions", BootstrapJson::array({hostnameIsNode})}}})}}}}}}}});
  // A pod finds claims and config maps only in its own namespace, so `ns` must be the
  // deployment's. The volume and the class above belong to the cluster and have none.
  added.push_back({{"apiVersion", "v1"},
                   {"kind", "PersistentVolumeClaim"},
                   {"metadata", {{"name", kHsmClaim}, {"namespace", ns}}},
                   {"spec",
                    {{"accessModes", BootstrapJson::array({"ReadWriteOnce"})},
                     {"resources", {{"requests", {{"storage", kHsmVolumeSize}}}}},
                     {"storageClassName", kLocalStorage}}}});

  // Edited in place as JSON: a round trip through a typed deployment model
  // would drop every field that model does not know.
  BootstrapJson* deployment = nullptr;
  for (BootstrapJson& object : list) {
    // The test for an object guards at(), which throws on other types and also on a mapping
    // without "kind".
    if (object.is_object() && object.at("kind") == "Deployment" &&
        isTargetDeployment(object, appliance::kName)) {
      deployment = &object;
      break;
    }
  }
  if (deployment == nullptr) {
    return Fail("failed to create volume mounts deployment \"tarnwick\" not found");
  }
  if (auto mounted = mountHsmClient(*deployment, hsm); !mounted) {
    return FailWrap("failed to create volume mounts {}", mounted.error());
  }
  // Comes last because `deployment` points into this list, and inserting may move its elements.
  InsertBeforeLast(list, std::move(added));
  return {};
}

}  // namespace brev
