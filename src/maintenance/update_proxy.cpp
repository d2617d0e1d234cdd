/*
 * Carries out "update proxy-config" and "update security". The first copies the configured proxy
 * values into the appliance's config maps and offers a restart. The second works on the host: it
 * picks the registry address, has NormaliseRegistryAddress check it, renders the registries file,
 * keeps the old file, writes the new one and restarts k3s. That order matters: a refused address
 * or a failed backup returns before the current file is touched.
 */
#include "maintenance/update_proxy.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/regular_file.h"
#include "common/strings.h"

#include "config/appliance_names.h"
#include "config/config_service.h"
#include "config/configuration.h"
#include "kube/service_proxy.h"
#include "log/logger.h"
#include "maintenance/replace_file.h"
#include "maintenance/restart.h"

namespace brev {
namespace {

const char* const kProxyKeys[] = {"http_proxy", "https_proxy", "no_proxy"};

}  // namespace

Result<void> UpdateProxyConfig(const proxy::ApplianceTarget& target) {
  auto client = proxy::ApplianceKubeClient(target);
  if (!client) return Fail("unable to connect to Brevinode");
  auto configMaps = (*client)->GetAllBrevinodeProxyConfigMap();
  if (!configMaps) {
    // The cause goes to the debug log only; the caller gets a general message.
    CurrentLogger().Debugf("failed to list the proxy config maps: {}",
                           configMaps.error().message());
    return Fail("failed to obtain proxy configuration from Brevinode");
  }
  if (configMaps->empty()) return Fail("unable to find existing proxy configuration in Brevinode");

  const auto& proxyValues = Config().Brev.ProxyValues;
  for (auto& configMap : *configMaps) {
    if (!configMap.contains("data") || !configMap["data"].is_object()) {
      configMap["data"] = Json::object();
    }
    for (const char* key : kProxyKeys) {
      auto value = proxyValues.find(key);
      // A key with no configured value is written as empty text, so a proxy removed from the host
      // is also cleared here instead of keeping its old value. Other keys in the map are left
      // alone.
      configMap["data"][key] = value == proxyValues.end() ? "" : value->second;
    }
    // The maps are updated one at a time and the first failure returns, so maps handled earlier
    // keep their new values and no restart is offered.
    BREV_CHECK((*client)->UpdateConfigMap(configMap));
  }
  CurrentLogger().Info("Successfully updated Brevinode proxy configuration");
  return OfferRestart(**client, target, "proxy configuration", MissingAppliance::Note);
}

Result<std::string> NormaliseRegistryAddress(std::string_view address) {
  std::string text = TrimSpace(address);
  auto refuse = [&](std::string_view why) {
    return Failf(
        "invalid registry address {}: {}; give host[:port][/path], for example "
        "mirror.example.com:5000",
        Quote(std::string(address)), why);
  };
  if (HasPrefix(text, "http://")) return refuse("k3s reaches registries over https only");
  if (HasPrefix(text, "https://")) text.erase(0, 8);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return refuse("it names no host");
  size_t slash = text.find('/');
  std::string hostPort = text.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : text.substr(slash);
  std::string host = hostPort;
  std::string port;
  // An IPv6 address contains colons itself, so it needs brackets to set the port apart:
  // "[::1]:5000" gives host "::1" and port "5000". A bare "::1" takes the other branch, where the
  // first colon leaves an empty host, and is refused.
  if (HasPrefix(hostPort, "[")) {
    size_t close = hostPort.find(']');
    if (close == std::string::npos) return refuse("an IPv6 address lacks its closing ]");
    host = hostPort.substr(1, close - 1);
    std::string rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return refuse("unexpected text after the IPv6 address");
      port = rest.substr(1);
      if (port.empty()) return refuse("the port is empty");
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return refuse("the IPv6 address holds other characters");
    }
  } else {
    size_t colon = hostPort.find(':');
    if (colon != std::string::npos) {
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
      if (port.empty()) return refuse("the port is empty");
    }
    if (host.empty() || host.front() == '-' || host.front() == '.' ||
        host.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos) {
      return refuse("the host name holds characters a host name cannot");
    }
  }
  if (!port.empty()) {
    // The limit of five digits is tested before std::stoi runs, so the largest value it sees is
    // 99999 and it cannot overflow or throw.
    bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return refuse("the port is not a number from 1 to 65535");
    }
  }
  if (path.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._~/-") !=
      std::string::npos) {
    return refuse("the path holds characters other than letters, digits and ._~/-");
  }
  return text;
}

Result<void> UpdateSecurity(const std::string& registriesFile,
                            const std::function<Result<void>()>& restartK3s) {
  Logger& log = CurrentLogger();
  log.Info("Starting security update");
  auto& brev = Config().Brev;
  // A private registry takes precedence and overwrites the other address in the shared
  // configuration, not just in a local copy.
  if (!brev.PrivateRegistryURL.empty()) brev.HalvexRegistryURL = brev.PrivateRegistryURL;
  // The address lands inside a quoted YAML scalar after "https://": it is
  // checked and brought to host[:port][/path] first, so that a scheme, a
  // trailing slash or a quote cannot produce a wrong or altered file.
  std::string registry = BREV_TRY(NormaliseRegistryAddress(brev.HalvexRegistryURL));
  std::string document = RenderRegistriesTemplate(registry);

  // The file being replaced is kept beside the new one, so a registry that
  // turns out wrong can be put back by hand.
  std::string backup = registriesFile + ".previous";
  std::error_code ec;
  // The error_code overload returns false for a missing file instead of throwing, so a first run
  // goes on without a backup.
  bool hadFile = std::filesystem::is_regular_file(registriesFile, ec);
  if (hadFile) {
    Result<void> kept;
    if (auto previous = ReadWholeFile(registriesFile); !previous) {
      kept = Fail(previous.error());
    } else {
      // The backup name is fixed, so each run replaces the previous backup and only the latest
      // replaced file is kept.
      kept = ReplaceFile(backup, *previous, 0600);
    }
    if (!kept) {
      log.Errorf("Failed to write file: {}", kept.error().message());
      return Fail(kept.error());
    }
  }
  // k3s reads this file as root at start: replace it whole, owner-only.
  if (auto written = ReplaceFile(registriesFile, document, 0600); !written) {
    log.Errorf("Failed to write file: {}", written.error().message());
    return Fail(written.error());
  }
  // A failed restart leaves the new file in place. The error mentions the backup only if this run
  // made one.
  if (auto restarted = restartK3s(); !restarted) {
    log.Debugf("restarting k3s failed: {}", restarted.error().message());
    std::string kept = hadFile ? fmt::format("; the previous registries file is kept as {}", backup)
                               : std::string();
    return Failf("error restarting Brevinode cluster with the new {}, see {} for details{}",
                 registriesFile, Config().Log.Path, kept);
  }
  log.Info("Security update completed successfully");
  return {};
}

}  // namespace brev
