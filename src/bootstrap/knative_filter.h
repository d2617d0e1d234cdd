#pragma once

#include "bootstrap/bootstrap_objects.h"
#include "common/error.h"

namespace brev {

// Drops the objects of the serverless add-on, which a bundle does not carry
// (its cluster serves none of the add-on's kinds, so their creation could
// only fail). An object goes when its metadata is missing or not a mapping,
// its namespace is "knative-serving", its name contains "knative", or its
// API group is "knative.dev" or ends in ".knative.dev". An element that is
// not an object makes the objects malformed. The rest keep their order.
Result<void> filterOutKNativeObjects(BootstrapObjects& objects);

}  // namespace brev
