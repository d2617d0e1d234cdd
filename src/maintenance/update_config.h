#pragma once

#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "kube/kube_client.h"
#include "kube/service_proxy.h"

namespace brev {

// Sets the dotted key `dottedKey` of the "application.yaml" document in
// config map "tarnwick" (namespace "tarnwick") to `value` and writes the
// whole document back with sorted keys and four-space indentation. A key
// that does not exist is an error ("failed to find 'serverPort' in
// config"), never an addition.
Result<void> updateKubeClientConfigMap(KubeClient& client, const std::string& dottedKey,
                                       const YAML::Node& value);

// What "update config" was asked to change; empty texts and an absent
// trust-store value leave that setting alone.
struct UpdateConfigRequest {
  std::string apiURL;
  std::string gRPCPort;
  std::optional<bool> enableTrustStore;
};

// The body of "update config" after the prologue: the websocket address,
// port and trust-store settings, the cluster-role verbs (on every run) and,
// when something changed, the restart question, for the appliance at
// `target`.
Result<void> UpdateBrevinodeConfig(const proxy::ApplianceTarget& target,
                                   const UpdateConfigRequest& request);

// "https://host/api" -> "wss://host/api/system/socket2": every "https://"
// replaced by "wss://", then the two path segments joined and the path
// cleaned.
Result<std::string> WebsocketURLFor(const std::string& apiURL);

}  // namespace brev
