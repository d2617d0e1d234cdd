#pragma once

#include <string>
#include <vector>

#include "kube/api_client.h"

namespace brev {

// Why a deployment is not ready, in the few lines an operator would
// otherwise look up with `kubectl describe`: the deployment's ready count;
// for each of its pods (at most three) the phase, the scheduler's reason
// when it is not scheduled, and each waiting container's reason (with the
// restart count and last log line of one that crashes); then the last
// Warning events of the deployment, its replica sets and pods.
//
// An empty `deploymentName` describes every deployment of the namespace
// that is not ready. The lines are plain text (control characters
// replaced, each cut to a readable length). A failed look-up becomes a line
// of its own: describing never fails, and it is bounded by its own short
// time limit, since the wait that asks has usually run out of time.
std::vector<std::string> DescribeNotReady(ApiClient& api, const std::string& nameSpace,
                                          const std::string& deploymentName);

// The lines as a block for an error message: each on its own line,
// indented by two spaces; "" when there are none.
std::string NotReadyText(const std::vector<std::string>& lines);

}  // namespace brev
