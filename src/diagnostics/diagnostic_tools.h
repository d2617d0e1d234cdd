#pragma once

#include <string>

#include "common/error.h"
#include "kube/context.h"
#include "kube/kube_client.h"

namespace brev {

inline constexpr const char* kDiagnosticToolsName = "brev-diagnostic-tools";
inline constexpr const char* kSupportNamespace = "support";

enum class ResetTools { No, Yes };

// The diagnostic deployment as an apply configuration: one container
// "brev-diagnostic-tools" running `image` (always pulled), zero replicas.
Json DiagnosticDeployment(const std::string& image);

// Makes the namespace "support" (the marker that the tools are in use) and
// the diagnostic deployment in it, scales it to one replica and returns
// the name of its pod. A terminating "support" namespace is waited out; an
// active one is refused as in use unless `reset` removes it first. A
// failure after the namespace was made (deployment refused, no pod in
// time) removes the namespace again before returning the error.
Result<std::string> StartDiagnosticTools(const Context& ctx, KubeClient& client,
                                         const std::string& image, ResetTools reset);

// Deletes `nameSpace` and waits (up to Setting.TimeoutSeconds) until it is
// gone; returns the deletion's error.
Result<void> stopDiagnosticTools(KubeClient& client, const std::string& nameSpace);

}  // namespace brev
