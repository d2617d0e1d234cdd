#pragma once

#include <chrono>

#include "common/error.h"
#include "kube/kube_client.h"
#include "kube/service_proxy.h"
#include "kube/wait_clock.h"

namespace brev {

// Restarts every deployment labelled for the appliance (a new restartedAt
// annotation on each pod template); stops at the first failed patch.
Result<void> RestartBrevinodeDeployments(KubeClient& client);

// True once the deployment's controller has seen its latest spec
// (status.observedGeneration caught up with metadata.generation) and every
// desired replica (spec.replicas, 1 when absent) runs the current template
// and is available, with no replica of an older template left.
bool HasRolledOut(const Json& deployment);

// Polls the appliance deployments (label "app" = "tarnwick", every
// namespace) once a second, under the spinner, until all have rolled out.
// After `limit` it fails naming the deployments that have not, as
// "<namespace>/<name>"; a failed listing ends the wait with its error.
Result<void> WaitForBrevinodeRollout(KubeClient& client, std::chrono::seconds limit,
                                     const WaitClock& clock = {});

enum class WaitForRollout { No, Yes };

// The body of "restart" after the prologue: finds the running appliance at
// `target` and restarts its deployments, or reports that there is none. With
// WaitForRollout::Yes it then waits, within Setting.TimeoutSeconds, until
// the restarted deployments have rolled out.
Result<void> RestartBrevinode(const proxy::ApplianceTarget& target,
                              WaitForRollout wait = WaitForRollout::No,
                              const WaitClock& clock = {});

}  // namespace brev
