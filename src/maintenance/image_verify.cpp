/*
 * Reports or changes whether the admission controller enforces image signatures. The state is one
 * config map entry whose sense is inverted: detection mode "true" means verification is off. A
 * change runs in a fixed order: read the map, edit the entry, write the map back, restart the
 * deployment. If the restart fails, the new value is already stored, and running the same command
 * again repeats both steps.
 */
#include "maintenance/image_verify.h"

#include "common/strings.h"
#include "config/configuration.h"
#include "kube/service_proxy.h"
#include "log/logger.h"

namespace brev {
namespace {

const char* kControllerNamespace = "connaisseur";
const char* kEnvConfigMap = "connaisseur-env";
const char* kControllerDeployment = "connaisseur";
const char* kDetectionMode = "DETECTION_MODE";

// A client set in the configuration wins; otherwise one is built from the settings' target.
Result<std::shared_ptr<KubeClient>> controllerClient() {
  if (Config().Setting.ClientSet) return Config().Setting.ClientSet;
  auto apiClient = BREV_TRY(proxy::ApplianceApiClient(proxy::SettingsTarget()));
  auto client = proxy::ApplianceKubeClient(proxy::SettingsTarget(), std::move(apiClient));
  if (!client) return Fail("unable to connect to k3s cluster");
  return *client;
}

}  // namespace

Result<void> ConfigureImageVerification(const std::vector<std::string>& args) {
  auto client = BREV_TRY(controllerClient());
  auto configMap = client->GetConfigMap(kControllerNamespace, kEnvConfigMap);
  if (!configMap) {
    return FailWrap(fmt::format("failed to get {} ConfigMap: {{}}", kEnvConfigMap),
                    configMap.error());
  }
  // A reference into the fetched map, so the edit below lands in the object that UpdateConfigMap
  // sends. Data that is missing or not an object becomes an empty object, because it is accessed
  // by key from here on.
  Json& data = (*configMap)["data"];
  if (!data.is_object()) data = Json::object();

  if (args.empty()) {
    // A missing entry reads as null and is reported as enforcing, like everything else but the
    // string "true"; a JSON boolean true does not count.
    const Json& mode = data.contains(kDetectionMode) ? data[kDetectionMode] : Json();
    if (mode.is_string() && mode.get<std::string>() == "true") {
      CurrentLogger().Info("Image verification is currently disabled (detection mode)");
    } else {
      CurrentLogger().Info("Image verification is currently enabled (enforcing)");
    }
    return {};
  }
  // Verification on means the controller enforces, i.e. detection mode off.
  const std::string& wanted = args.front();
  if (wanted == "true") {
    data[kDetectionMode] = "false";
  } else if (wanted == "false") {
    data[kDetectionMode] = "true";
  } else {
    // This returns before the update, so a bad argument changes nothing in the cluster.
    return Failf("invalid argument {}: use 'true' to enable or 'false' to disable", Quote(wanted));
  }
  auto updated = client->UpdateConfigMap(*configMap);
  if (!updated) {
    return FailWrap(fmt::format("failed to update {} ConfigMap: {{}}", kEnvConfigMap),
                    updated.error());
  }
  Context limit = Context::WithTimeout(Context::Background(),
                                       std::chrono::seconds(Config().Setting.TimeoutSeconds));
  // Restarting after the update lets the new pods start with the new value.
  auto restarted = client->RestartDeployment(limit, kControllerNamespace, kControllerDeployment);
  if (!restarted) {
    return FailWrap(fmt::format("failed to restart {} deployment: {{}}", kControllerDeployment),
                    restarted.error());
  }
  CurrentLogger().Info("Image verification configuration applied successfully.");
  return {};
}

}  // namespace brev
