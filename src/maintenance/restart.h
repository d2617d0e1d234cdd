#pragma once

#include "cli/command.h"
#include "common/error.h"
#include "kube/kube_client.h"

namespace brev {

// Restarts every deployment labelled for the appliance (a new restartedAt
// annotation on each pod template); stops at the first failed patch.
Result<void> RestartBrevinodeDeployments(KubeClient& client);

// The body of "restart" after the prologue: finds the running appliance
// and restarts its deployments, or reports that there is none.
Result<void> RestartBrevinode(const Command& cmd);

}  // namespace brev
