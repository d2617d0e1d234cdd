#include "maintenance/restart.h"

#include "log/logger.h"
#include "maintenance/appliance_access.h"

namespace brev {

Result<void> RestartBrevinodeDeployments(KubeClient& client) {
  return client.RestartAllBrevinodeDeployments();
}

Result<void> RestartBrevinode(const Command& cmd) {
  auto found = BREV_TRY(FindRunningAppliance(cmd, "brev-status-svc"));
  if (found.running.nameSpace.empty()) {
    CurrentLogger().Info("No Brevinode Services was found to restart");
    return {};
  }
  // The client found the namespace over the same connection; reusing it
  // saves a second TLS handshake.
  auto client = ApplianceKubeClient(found.apiClient);
  if (!client) return Fail("unable to connect to Brevinode");
  BREV_CHECK(RestartBrevinodeDeployments(**client));
  CurrentLogger().Info("Successfully restarted Brevinode Services.");
  return {};
}

}  // namespace brev
