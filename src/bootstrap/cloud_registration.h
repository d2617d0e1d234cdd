#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/admission_policy.h"
#include "bootstrap/cloud_client.h"
#include "common/error.h"
#include "common/secure_memory.h"

// Pairing with the cloud service: a pairing code (registration) or a
// recovery code (recovery) is exchanged, together with a freshly generated
// client identity, for the appliance's bootstrap objects and trust material.
namespace brev {

inline constexpr const char* kRegistrationPath = "/v1/edgeinstances/registration";
inline constexpr const char* kRecoveryPath = "/v1/edgeinstances/recovery";

// The first data encryption key, announced at registration.
struct DekInfo {
  std::string EdgeEncryptionKeyID;
  std::array<unsigned char, 32> PublicKey{};
};

struct Registration2Request {
  std::string_view PairingCode;
  std::string Location;
  std::string PublicKey;       // PEM text, trailing newline included
  std::string EncryptionType;  // "HSM" or "SOFTWARE"
  std::optional<DekInfo> Dek;  // "dekInfo", left out when absent
};

struct RecoveryRequest {
  std::string_view RecoveryCode;
  std::string Location;
  std::string PublicKey;
  bool RecoverWithDEK = false;
};

// The request bodies as the service expects them, keys in order. They
// carry the code, hence guarded memory.
SecureBytes MarshalRegistrationRequest(const Registration2Request& request);
SecureBytes MarshalRecoveryRequest(const RecoveryRequest& request);

// The answer to registration and to recovery (both have these fields).
struct EdgePairing2Response {
  std::string TenantID;                         // canonical UUID text
  std::string ID;                               // canonical UUID text
  std::optional<std::string> BootstrapObjects;  // raw JSON; none when absent
  std::vector<std::string> TrustedCACertificates;
  std::string TrustedCACertificatesTimestamp;
  std::vector<std::string> AdmissionGPGKeys;
  std::vector<CertChainEntry> AdmissionCertChains;
  std::string AdmissionPolicyTimestamp;
  std::string AdmissionPolicyMode;
};
using RecoveryResponse = EdgePairing2Response;

// Decodes a 2xx answer. Fails for a body that is not JSON, a field of the
// wrong type or an identifier that is not a UUID.
Result<EdgePairing2Response> DecodePairingResponse(std::string_view body);

// A fresh Ed25519 client identity: the 32-byte private key seed and the
// public key as a PKIX "PUBLIC KEY" PEM block with its trailing newline.
struct ClientKeyPair {
  SecureBytes Seed;
  std::string PublicKeyPEM;
};
Result<ClientKeyPair> GenerateKeyPair();

// The appliance's client credentials as JSON: clientId, tenantId,
// accessTokenUri, privateKey (the seed in standard Base64), publicKey.
Result<SecureBytes> getCredentials(const std::string& clientID, const std::string& tenantID,
                                   const SecureBytes& seed, const std::string& publicKeyPEM,
                                   const std::string& accessTokenURI);

// `objects` with the data of the first Secret named exactly
// "client-credentials" (kind compared without letter case) replaced by one
// entry "client-credentials.json" holding `credentials`.
Result<std::string> addCredentialsSecretToBootstrapObjects(const std::string& objects,
                                                           const SecureBytes& credentials);

// Logs the first message of a cloud error body (and of an error body nested
// as the last argument of that error) at error level and returns the
// message to report: the nested one when there is one. None when `body` is
// not an error body with at least one error.
// Each non-empty text of `secrets` (the code sent) is masked in what is
// logged and returned.
std::optional<std::string> logResponseError(std::string_view body,
                                            std::initializer_list<std::string_view> secrets = {});

// The error of a refused request: "<message>, status: <code>" (0 without an
// answer), followed by " message: <cloud's message>" when the body is an
// error body. Logs the (masked) body at debug level under `subject`; the
// texts of `secrets` are masked in the log and in the error.
Error handleResponseError(const CloudResponse* response, std::string_view message,
                          std::string_view subject,
                          std::initializer_list<std::string_view> secrets = {});

// `text` fit for a log: in JSON, the values of secret fields (codes, keys,
// PINs, passphrases, tokens, the data of Secrets) become "***"; anywhere,
// each non-empty text of `secrets` becomes "***". JSON nested deeper than
// kMaxJsonDepth is not shown at all.
std::string MaskSecretsForLog(std::string_view text,
                              std::initializer_list<std::string_view> secrets = {});

// Registers a new appliance with `pairingCode` at `apiBaseURL` and returns
// its bootstrap objects adapted to this host (credentials, HSM and DEK
// secrets, trusted CA certificates, admission policy). Uses Brev.DEK,
// Brev.Passphrase, Brev.BrevLocation and the HSM section of Config().
Result<std::string> RegisterWithCloud(std::string_view pairingCode, const std::string& apiBaseURL);

// As RegisterWithCloud, for rebuilding a paired appliance with its
// recovery code (no DEK announcement, no HSM secret).
Result<std::string> RecoverInCloud(std::string_view recoveryCode, const std::string& apiBaseURL);

}  // namespace brev
