#pragma once

#include <chrono>
#include <string_view>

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

// What OfferRestart does when the operator agreed but no running appliance
// is found: note it and succeed, or fail.
enum class MissingAppliance { Note, Fail };

// Asks the operator whether to restart the appliance now so that `change`
// ("configuration", "proxy configuration") takes effect. On "no" it says to
// run 'brevctl restart' later; on "yes" it restarts the deployments through
// `client` once the appliance at `target` is found running in its own
// namespace.
Result<void> OfferRestart(KubeClient& client, const proxy::ApplianceTarget& target,
                          std::string_view change, MissingAppliance missing);

enum class WaitForRollout { No, Yes };

// The body of "restart" after the prologue: finds the running appliance at
// `target` and restarts its deployments, or reports that there is none. With
// WaitForRollout::Yes it then waits, within Setting.TimeoutSeconds, until
// the restarted deployments have rolled out.
Result<void> RestartBrevinode(const proxy::ApplianceTarget& target,
                              WaitForRollout wait = WaitForRollout::No,
                              const WaitClock& clock = {});

}  // namespace brev
