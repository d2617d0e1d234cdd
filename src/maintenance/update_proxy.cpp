#include "maintenance/update_proxy.h"

#include "config/config_service.h"
#include "config/configuration.h"
#include "log/logger.h"
#include "maintenance/appliance_access.h"
#include "maintenance/replace_file.h"
#include "maintenance/restart.h"
#include "term/config_utils.h"

namespace brev {
namespace {

const char* const kProxyKeys[] = {"http_proxy", "https_proxy", "no_proxy"};

Result<void> offerRestart(const Command& cmd, KubeClient& client) {
  Logger& log = CurrentLogger();
  log.Info(
      "Brevinode Services need restart for changes to take an effect, continue with the restart ? "
      "(y/yes to continue) ");
  auto answer = Services::Get<ConfigUtilsService>().GetResponse();
  if (!answer) return FailWrap("failed to get response, error: {}", answer.error());
  if (!*answer) {
    log.Warn("Please run 'brevctl restart' for proxy configuration to take an effect");
    return {};
  }
  log.Info("Restarting Brevinode Services...");
  auto found = BREV_TRY(FindRunningAppliance(cmd, "brev-status-svc"));
  if (found.running.nameSpace != "tarnwick") {
    log.Info("No Brevinode Services was found to restart");
    return {};
  }
  if (!RestartBrevinodeDeployments(client)) return Fail("failed to restart Brevinode Services");
  log.Info("Successfully restarted Brevinode Services");
  return {};
}

}  // namespace

Result<void> UpdateProxyConfig(const Command& cmd) {
  auto client = ApplianceKubeClient(nullptr);
  if (!client) return Fail("unable to connect to Brevinode");
  auto configMaps = (*client)->GetAllBrevinodeProxyConfigMap();
  if (!configMaps) return Fail("failed to obtain proxy configuration from Brevinode");
  if (configMaps->empty()) return Fail("unable to find existing proxy configuration in Brevinode");

  const auto& proxyValues = Config().Brev.ProxyValues;
  for (auto& configMap : *configMaps) {
    if (!configMap.contains("data") || !configMap["data"].is_object()) {
      configMap["data"] = Json::object();
    }
    for (const char* key : kProxyKeys) {
      auto value = proxyValues.find(key);
      configMap["data"][key] = value == proxyValues.end() ? "" : value->second;
    }
    BREV_CHECK((*client)->UpdateConfigMap(configMap));
  }
  CurrentLogger().Info("Successfully updated Brevinode proxy configuration");
  return offerRestart(cmd, **client);
}

Result<void> UpdateSecurity(const std::string& registriesFile,
                            const std::function<Result<void>()>& restartK3s) {
  Logger& log = CurrentLogger();
  log.Info("Starting security update");
  auto& brev = Config().Brev;
  if (!brev.PrivateRegistryURL.empty()) brev.HalvexRegistryURL = brev.PrivateRegistryURL;
  std::string document = RenderRegistriesTemplate(brev.HalvexRegistryURL);
  // k3s reads this file as root at start: replace it whole, owner-only.
  if (auto written = ReplaceFile(registriesFile, document, 0600); !written) {
    log.Errorf("Failed to write file: {}", written.error().message());
    return Fail(written.error());
  }
  BREV_CHECK(restartK3s());
  log.Info("Security update completed successfully");
  return {};
}

}  // namespace brev
