#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secure_memory.h"
#include "keys/key_set.h"

namespace brev {

// Opens the exported key-set file at `path` (keys/key_set.h) with
// `passphrase` and returns the DEK set. Only a regular file of at most a
// megabyte is read, and a set without a single key is refused.
Result<SecureBytes> DecryptDekFile(const std::string& path, const SecureBytes& passphrase);

// The first key of a DEK set: its identifier text (URL-safe Base64 of the
// identifier value, 44 characters) and independent copies of its keys.
struct dekKeyMaterial {
  std::string ID;
  SecureBytes PrivateKey;
  std::optional<std::array<unsigned char, kDekKeySize>> PublicKey;
};

// The material of the first record of `dekSet`; later records are not read.
Result<dekKeyMaterial> buildDekKeyMaterial(const SecureBytes& dekSet);

// Seals a fixed text to the material's public key and opens it again with
// its private key: proves the pair belongs together before the public key is
// announced. `material` may be null (an error).
Result<void> validateDEKRoundTrip(const dekKeyMaterial* material);

// One DEK secret (a Kubernetes Secret, JSON text) per whole record of
// `dekSet`, in record order. The texts hold private keys, hence guarded.
Result<std::vector<SecureBytes>> GenerateDekSecretObject(const SecureBytes& dekSet);

// `objects` with the DEK secrets of `dekSet` inserted, in record order,
// immediately before the last element.
Result<std::string> addDekSecretToBootstrapObjects(const std::string& objects,
                                                   const SecureBytes& dekSet);

// The anonymous sealed box of `message` for `publicKey` (ephemeral X25519
// key pair, XSalsa20-Poly1305, nonce from BLAKE2b over both public keys;
// 48 bytes longer than the message).
Result<SecureBytes> SealAnonymous(std::string_view message,
                                  const std::array<unsigned char, kDekKeySize>& publicKey);

// Opens a sealed box made for the pair (`publicKey`, `privateKey`).
Result<SecureBytes> OpenSealed(const SecureBytes& sealed,
                               const std::array<unsigned char, kDekKeySize>& publicKey,
                               const SecureBytes& privateKey);

}  // namespace brev
