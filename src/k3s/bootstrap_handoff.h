#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace brev {

// What an installation hands the new cluster to once k3s is ready: the
// bootstrap application, which lives in a room above k3s and so is wired in
// at start-up. `kubeconfigPath` reaches the cluster, `objects` is the JSON
// array of bootstrap objects, `imageRef` the appliance image imported from a
// bundle (empty otherwise).
using BootstrapHandoffFunction = std::function<Result<void>(
    const std::string& kubeconfigPath, const std::string& objects, const std::string& imageRef)>;

// The process-wide handoff. Until something sets it, it fails saying that
// no bootstrap application is wired. Set it before any thread uses it.
BootstrapHandoffFunction& BootstrapHandoff();

}  // namespace brev
