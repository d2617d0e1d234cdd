/*
 * Applies the settings of "update config" to the appliance through its Kubernetes API.
 * UpdateBrevinodeConfig opens one client, writes each requested setting, rewrites the cluster role
 * and, if a setting was written, ends with the restart question. The websocket address and the
 * port live in one YAML document inside a config map, so each change reads the map, edits one key
 * and writes the whole document back; the trust store has a config map of its own. The first error
 * ends the run, and the steps after it are not carried out.
 */
#include "maintenance/update_config.h"

#include <charconv>
#include <vector>

#include "common/strings.h"
#include "config/appliance_names.h"
#include "config/configuration.h"
#include "kube/service_proxy.h"
#include "log/logger.h"
#include "maintenance/restart.h"
#include "maintenance/sorted_yaml.h"

namespace brev {
namespace {

const char* kApplicationYaml = "application.yaml";
const char* kTrustStateConfigMap = "trusted-ca-certificates-state";

// A value that is not an array counts as not containing the text, so a rule without the field is
// simply passed over. Items that are not strings are skipped, because get<std::string>() would
// throw on them.
bool hasSegment(const Json& list, const char* value) {
  if (!list.is_array()) return false;
  for (const auto& item : list) {
    if (item.is_string() && item.get<std::string>() == value) return true;
  }
  return false;
}

// Go's Atoi: an optional sign and decimal digits, nothing else.
std::optional<int64_t> parseDecimal(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // std::from_chars accepts a leading '-' but not a '+', so the plus is stepped over by hand.
  if (first != last && *first == '+') ++first;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // Refuses empty text and a lone "+" (first == last), numbers beyond int64_t (ec), and trailing
  // characters: "443x" stops at the 'x', so end != last.
  if (first == last || ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// Config map values are strings in Kubernetes, so the switch is stored as the text "true" or
// "false", not as a JSON boolean.
Result<void> setTrustStore(KubeClient& client, bool enabled) {
  auto configMap = client.GetConfigMap(appliance::kNamespace, kTrustStateConfigMap);
  if (!configMap) {
    // The doubled braces come out of fmt::format as a plain {}, the place where FailWrap puts the
    // underlying error.
    return FailWrap(fmt::format("failed to get {} ConfigMap: {{}}", kTrustStateConfigMap),
                    configMap.error());
  }
  if (!configMap->contains("data") || !(*configMap)["data"].is_object()) {
    (*configMap)["data"] = Json::object();
  }
  (*configMap)["data"]["enabled"] = enabled ? "true" : "false";
  return client.UpdateConfigMap(*configMap);
}

// The appliance creates knative services and patches them; older roles
// granted other verbs, so the rule is rewritten on every run.
Result<void> rewriteClusterRoleVerbs(KubeClient& client) {
  // One context serves both the read and the write, so the two calls share a single time limit.
  Context ctx = Context::WithTimeout(Context::Background(),
                                     std::chrono::seconds(Config().Setting.TimeoutSeconds));
  Json role = BREV_TRY(client.GetClusterRole(ctx, appliance::kName));
  if (role.contains("rules") && role["rules"].is_array()) {
    for (auto& rule : role["rules"]) {
      // A missing field yields a null Json, which hasSegment treats as no match. In a matching
      // rule the verb list is replaced whole, not merged; other rules go back as they were read.
      if (hasSegment(rule.value("apiGroups", Json()), "serving.knative.dev") &&
          hasSegment(rule.value("resources", Json()), "services")) {
        rule["verbs"] = Json::array({"create", "patch"});
      }
    }
  }
  return client.UpdateClusterRole(ctx, role);
}

}  // namespace

Result<std::string> WebsocketURLFor(const std::string& apiURL) {
  std::string url = apiURL;
  for (size_t at = url.find("https://"); at != std::string::npos;
       at = url.find("https://", at + 6)) {
    url.replace(at, 8, "wss://");
  }
  size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) {
    return Failf("parse \"{}\": missing protocol scheme", url);
  }
  size_t pathStart = url.find_first_of("/?#", scheme + 3);
  if (pathStart == std::string::npos) pathStart = url.size();
  size_t pathEnd = url.find_first_of("?#", pathStart);
  if (pathEnd == std::string::npos) pathEnd = url.size();
  std::string path = url.substr(pathStart, pathEnd - pathStart);
  return url.substr(0, pathStart) + CleanPath(path + "/system/socket2") + url.substr(pathEnd);
}

Result<void> updateKubeClientConfigMap(KubeClient& client, const std::string& dottedKey,
                                       const YAML::Node& value) {
  auto configMap = client.GetConfigMap(appliance::kNamespace, appliance::kName);
  if (!configMap) return Failf("failed to get ConfigMap: {}", configMap.error().message());
  std::string text;
  if (configMap->contains("data") && (*configMap)["data"].is_object()) {
    text = (*configMap)["data"].value(kApplicationYaml, "");
  }
  YAML::Node document;
  try {
    document = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  if (!SetDottedKey(document, dottedKey, value)) {
    // For a key without a dot, rfind gives npos and npos + 1 wraps to 0, so the whole key is
    // named.
    return Failf("failed to find '{}' in config", dottedKey.substr(dottedKey.rfind('.') + 1));
  }
  (*configMap)["data"][kApplicationYaml] = EmitSortedYaml(document, 4);
  return client.UpdateConfigMap(*configMap);
}

Result<void> UpdateBrevinodeConfig(const proxy::ApplianceTarget& target,
                                   const UpdateConfigRequest& request) {
  auto client = proxy::ApplianceKubeClient(target);
  if (!client) return Fail("unable to connect to Brevinode");
  // Set by the setting branches only. A run without options still rewrites the role verbs, then
  // returns without the restart question.
  bool restart = false;

  if (!request.apiURL.empty()) {
    restart = true;
    Config().Brev.CloudAPIBaseURL = request.apiURL;
    std::string websocketURL = BREV_TRY(WebsocketURLFor(request.apiURL));
    BREV_CHECK(
        updateKubeClientConfigMap(**client, "grpc.cloud.websocketURL", YAML::Node(websocketURL)));
  }
  if (!request.gRPCPort.empty()) {
    restart = true;
    auto port = parseDecimal(request.gRPCPort);
    if (!port) return Fail("invalid gRPC port specified");
    if (*port != 443 && *port != 9443) {
      return Fail("invalid gRPC port number specified, valid values are 443 and 9443 only");
    }
    // The parsed number is stored, not the text typed: "+443" ends up as 443.
    BREV_CHECK(updateKubeClientConfigMap(**client, "grpc.cloud.serverPort", YAML::Node(*port)));
  }
  if (request.enableTrustStore) {
    BREV_CHECK(setTrustStore(**client, *request.enableTrustStore));
    restart = true;
  }
  BREV_CHECK(rewriteClusterRoleVerbs(**client));
  CurrentLogger().Info("Successfully updated Brevinode configuration");

  if (!restart) return {};
  return OfferRestart(**client, target, "configuration", MissingAppliance::Fail);
}

}  // namespace brev
