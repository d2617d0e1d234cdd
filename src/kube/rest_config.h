#pragma once

#include <string>

#include "common/error.h"

namespace brev {

// How to reach one API server: its address and the credentials of the
// current kubeconfig context, with file references already read into memory.
struct RestConfig {
  std::string server;          // "https://127.0.0.1:6443", no trailing slash
  std::string caData;          // PEM; empty means the system's trust store
  std::string clientCertData;  // PEM
  std::string clientKeyData;   // PEM; secret
  std::string bearerToken;     // secret
  bool insecureSkipTLSVerify = false;

  RestConfig() = default;
  RestConfig(const RestConfig&) = default;
  RestConfig& operator=(const RestConfig&) = default;
  RestConfig(RestConfig&&) = default;
  RestConfig& operator=(RestConfig&&) = default;
  // Zeroes the secrets.
  ~RestConfig();
};

// Reads the kubeconfig at `kubeconfigPath` and returns the connection of its
// current context; a non-empty `serverOverride` replaces the server address.
// Relative certificate paths are resolved against the kubeconfig's directory.
Result<RestConfig> BuildConfigFromFlags(const std::string& serverOverride,
                                        const std::string& kubeconfigPath);

// Parses kubeconfig text `content`; `base` (a directory) resolves relative
// file references.
Result<RestConfig> ParseKubeConfig(const std::string& content, const std::string& base,
                                   const std::string& sourceName);

// The in-cluster connection of a process running in a pod: the service
// account's token and CA under `serviceAccountDir` and the address from
// KUBERNETES_SERVICE_HOST/PORT. Fails when either is missing.
Result<RestConfig> InClusterConfig(
    const std::string& serviceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount");

}  // namespace brev
