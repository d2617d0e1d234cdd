#pragma once

#include <string>
#include <vector>

#include "bootstrap/bootstrap_objects.h"
#include "common/error.h"

// The image-signature admission policy: the admission controller's
// configuration ("config.yaml" of config map "connaisseur-app-config")
// written from the cloud's keys and certificate chains, its detection mode,
// and the runtime config map that records the chosen mode. Object-level
// operations take and return the bootstrap objects as JSON bytes; text-level
// operations take and return the "config.yaml" text.
namespace brev {

// One certificate chain offered by the cloud; only CertChain is used.
struct CertChainEntry {
  std::string CertChain;
  std::vector<std::string> TrustedIdentities;
};

enum class DetectionMode { Off, On };

inline constexpr const char* kCosignValidator = "brevinode-cosign-verificator";
inline constexpr const char* kNotationValidator = "brevinode-notation-verificator";

// Mode "OFF", or "KEY" without keys, or "CERT" without chains: removes both
// managed validators, repoints their rules to "allow" and switches detection
// mode on. Otherwise: writes the trust roots and points the rules at the
// validator of the mode. Then records mode and timestamp in the runtime
// config map "tarnwick-runtime-config", appended as the last object.
Result<std::string> addAdmissionKeysAndCertsToBootstrapObjects(
    const std::string& objects, const std::vector<CertChainEntry>& certChains,
    const std::vector<std::string>& keys, const std::string& mode, const std::string& timestamp);

Result<std::string> disableTarnwickAdmission(const std::string& objects);
Result<std::string> injectAdmissionTrustRoots(const std::string& objects,
                                              const std::vector<CertChainEntry>& certChains,
                                              const std::vector<std::string>& keys);
Result<std::string> applyAdmissionPolicyMode(const std::string& objects, const std::string& mode);
// `validator` may be empty: then only dangling rules are repointed.
Result<std::string> setConnaisseurPolicyValidator(const std::string& objects,
                                                  const std::string& validator);
Result<std::string> addRuntimeConfigToBootstrapObjects(const std::string& objects,
                                                       const std::string& mode,
                                                       const std::string& timestamp);
// Sets "DETECTION_MODE" of the first config map "connaisseur-env".
Result<std::string> setConnaisseurDetectionMode(const std::string& objects, DetectionMode mode);
Result<void> setConnaisseurDetectionMode(BootstrapObjects& objects, DetectionMode mode);

// Text-level operations on "config.yaml".
Result<std::string> setNotationTrustRootCerts(const std::string& config,
                                              const std::vector<CertChainEntry>& certChains);
Result<std::string> setCosignTrustRootKeys(const std::string& config,
                                           const std::vector<std::string>& keys);
Result<std::string> setPolicyValidator(const std::string& config, const std::string& validator);
// Rules naming a validator that no longer exists are pointed at "allow";
// `config` byte for byte when no rule changes.
Result<std::string> repointDanglingPolicies(const std::string& config);
Result<std::string> removeValidator(const std::string& config, const std::string& name);
// `trustRoots`: the key or certificate texts, in order; the first is named
// "default", the n-th "default-n"; `field` is "key" or "cert".
Result<std::string> updateValidatorTrustRoots(const std::string& config, const std::string& name,
                                              const std::vector<std::string>& trustRoots,
                                              const std::string& field);

}  // namespace brev
