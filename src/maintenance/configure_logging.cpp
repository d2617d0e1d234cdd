#include "maintenance/configure_logging.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "config/configuration.h"
#include "maintenance/appliance_access.h"

namespace brev {

Result<void> validateLogLevel(const std::string& level) {
  if (level == "debug" || level == "info" || level == "warn" || level == "error") return {};
  return Failf("'{}' is not a valid log level", level);
}

Result<void> ApplyLogConfiguration(const std::string& level, bool timestamps) {
  auto apiClient = BREV_TRY(ApplianceApiClient());
  // No development override here: the lookup never reads a flag.
  static const Command noFlags(CommandText{"logging", "", "", ""}, UsageOnError::Show);
  auto running = BREV_TRY(
      proxy::loadRunningNamespace(*apiClient, noFlags, false, "brev-crypto-svc", "tarnwick"));
  Config().Kubernetes.Namespace = running.nameSpace;
  proxy::ProxyRequest request = BREV_TRY(proxy::NewServiceRequest(apiClient, "POST", running));
  nlohmann::ordered_json body = {{"logLevel", level}, {"useTimestamps", timestamps}};
  auto answer = request.Suffix("/v1/logconfig").Body(body.dump()).Do();
  long status = answer ? answer->status : 0;
  if (status != 200) {
    return Failf("failed applying log configuration; Tarnwick response status code: {}", status);
  }
  std::cout << "Brevinode response: " << answer->body;
  if (answer->body.empty() || answer->body.back() != '\n') std::cout << '\n';
  std::cout.flush();
  return {};
}

}  // namespace brev
