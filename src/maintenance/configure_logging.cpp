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
  auto running = BREV_TRY(FindRunningAppliance(apiClient, noFlags, false, "brev-crypto-svc"));
  Config().Kubernetes.Namespace = running.nameSpace;
  std::string token = BREV_TRY(RequestApplianceToken(*apiClient));
  ServiceRequest request{apiClient,
                         BREV_TRY(ServiceProxyRequest("POST", running.nameSpace,
                                                      running.service, token))};
  nlohmann::ordered_json body = {{"logLevel", level}, {"useTimestamps", timestamps}};
  auto answer = SendServiceRequest(request, "/v1/logconfig", body.dump());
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
