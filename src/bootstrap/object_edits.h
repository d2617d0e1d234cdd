#pragma once

#include <string>
#include <vector>

#include "bootstrap/bootstrap_objects.h"
#include "common/error.h"
#include "common/secure_memory.h"

// Edits that adapt the cloud's bootstrap objects (a JSON array) to this host.
// The installation edits the decoded objects in place; the text forms take
// the array as JSON bytes and return the whole edited array (an array that
// does not decode, or holds a malformed object, is an error).
// Values that come from the configuration are read from Config().
namespace brev {

// Every config map "trusted-ca-certificates" gets "ca-bundle.crt" = the
// certificates joined by "\n"; every "trusted-ca-certificates-state" gets
// "lastModificationDate" = `timestamp`.
Result<std::string> updateConfigMapTrustedCACertificates(
    const std::string& objects, const std::vector<std::string>& certificates,
    const std::string& timestamp);

// Points "grpc.cloud.websocketURL" of the first config map "tarnwick"'s
// "application.yaml" at the websocket address of Brev.CloudAPIBaseURL.
Result<std::string> updateConfigMapWebsocketURL(const std::string& objects);
Result<void> updateConfigMapWebsocketURL(BootstrapObjects& objects);

// `appYaml` with "grpc.cloud.websocketURL" set to `cloudAPIBaseURL` with
// "https://" turned into "wss://" and "/system/socket2" appended; `appYaml`
// itself, byte for byte, when the address is already right.
Result<std::string> updateAppYaml(const std::string& appYaml, const std::string& cloudAPIBaseURL);

// Adds config map "halvex-registries-config" in `ns` holding the rendered
// registries file (Setting.HalvexRegistryData) as "registries.yaml".
Result<std::string> addConfigMapForHalvexRegistry(const std::string& objects,
                                                  const std::string& ns);
Result<void> addConfigMapForHalvexRegistry(BootstrapObjects& objects, const std::string& ns);

// With proxy values configured: extends Brev.ProxyValues["no_proxy"] in place
// by the cluster and service ranges and ".cluster.local", then adds config
// map "brev-proxy-config" in `ns` holding the whole map. Without proxy
// values the objects pass unchanged.
Result<std::string> addConfigMapForHTTPProxyVariablesIfPresent(const std::string& objects,
                                                               const std::string& ns);
Result<void> addConfigMapForHTTPProxyVariablesIfPresent(BootstrapObjects& objects,
                                                        const std::string& ns);

// Adds the HSM client's config maps, storage class, volume and claim, and
// mounts them into every container of deployment "tarnwick" (edited in
// place; fields it does not touch are kept). Reads HSM.ConfigFile.
Result<std::string> addHSMObjects(const std::string& objects, const std::string& ns);
Result<void> addHSMObjects(BootstrapObjects& objects, const std::string& ns);

// A one-element JSON list holding the Secret "hsm-config" (namespace
// "tarnwick") with the partition label, serial number and PIN.
Result<SecureBytes> GenerateHsmConfigSecretObject(const std::string& partitionLabel,
                                                  const std::string& partitionSerialNumber,
                                                  const SecureBytes& pin);

// `objects` with the Secret of GenerateHsmConfigSecretObject inserted
// immediately before the last element.
Result<std::string> addHsmConfigSecretToBootstrapObjects(const std::string& objects,
                                                         const std::string& partitionLabel,
                                                         const std::string& partitionSerialNumber,
                                                         const SecureBytes& pin);

// Sets the first container of the first deployment "tarnwick" to `imageRef`
// with pull policy "Never".
Result<std::string> updateTarnwickDeploymentImage(const std::string& objects,
                                                  const std::string& imageRef);
Result<void> updateTarnwickDeploymentImage(BootstrapObjects& objects, const std::string& imageRef);

// Adds config map "use-bundle-mode" in `ns` with "useBundleMode" = "true".
Result<std::string> addUseBundleMode(const std::string& objects, const std::string& ns);
Result<void> addUseBundleMode(BootstrapObjects& objects, const std::string& ns);

}  // namespace brev
