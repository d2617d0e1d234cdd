/*
 * Turns an exported key file into DEK secrets for the bootstrap objects and checks that a key pair
 * fits together. DecryptDekFile yields a run of records, each holding identifier, private key and
 * public key of kDekKeySize bytes in that order; every other function that takes the set relies on
 * this layout. buildDekKeyMaterial copies the first record for validateDEKRoundTrip, which seals
 * and reopens a text through SealAnonymous and OpenSealed. dekSecrets converts all whole records
 * and serves both GenerateDekSecretObject and addDekSecretToBootstrapObjects.
 */
#include "bootstrap/dek_keys.h"

#include <sodium.h>

#include <cstring>

#include "bootstrap/bootstrap_objects.h"
#include "common/regular_file.h"
#include "config/appliance_names.h"
#include "keys/base64.h"

namespace brev {
namespace {

// A key file holds a few keys of 96 bytes; a megabyte is far beyond any.
constexpr size_t kMaxDekFileBytes = 1 << 20;
// Sealed and opened again by the self-test (19 bytes).
constexpr std::string_view kRoundTripText = "dek round-trip test";

std::string_view bytesOf(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string keyIdentifierText(const unsigned char* value) {
  return Base64UrlSafe(bytesOf(value, kDekKeySize));
}

// The DEK secret of one 96-byte record.
BootstrapJson dekSecret(const unsigned char* record) {
  std::string id = keyIdentifierText(record);
  // Kubernetes label values allow letters, digits, '-', '_' and '.', and must begin and end with a
  // letter or digit. So '=' padding becomes '.', and the 0- and -0 put around it below keep the
  // ends valid; 44 + 4 = 48 characters stay within the limit of 63.
  std::string secretId = id;
  for (char& c : secretId) {
    if (c == '=') c = '.';
  }
  // The id is encoded twice: its 44-character text, with '=' kept, is Base64-encoded again as
  // Secret data. generateName lets the API server add a unique suffix, so several keys do not
  // clash.
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata",
           {{"generateName", "crypto-secret-"},
            {"namespace", appliance::kNamespace},
            {"labels",
             {{std::string(appliance::kLabelPrefix) + "/owner", "crypto-svc"},
              {std::string(appliance::kLabelPrefix) + "/secret-id", "0-" + secretId + "-0"}}}}},
          {"type", "Opaque"},
          {"data",
           {{"id", Base64Standard(id)},
            {"privateKey", Base64Standard(bytesOf(record + kDekKeySize, kDekKeySize))},
            {"publicKey", Base64Standard(bytesOf(record + 2 * kDekKeySize, kDekKeySize))},
            {"singleUse", Base64Standard("false")}}}};
}

std::vector<BootstrapJson> dekSecrets(const SecureBytes& dekSet) {
  std::vector<BootstrapJson> secrets;
  // Only whole records count: 200 bytes give records at 0 and 96, and the last 8 bytes are
  // ignored. An empty set gives no secrets.
  for (size_t at = 0; at + kDekRecordSize <= dekSet.size(); at += kDekRecordSize) {
    secrets.push_back(dekSecret(dekSet.data() + at));
  }
  return secrets;
}

}  // namespace

Result<SecureBytes> DecryptDekFile(const std::string& path, const SecureBytes& passphrase) {
  // Read as any file handed over by an operator: a FIFO or device is
  // refused at once instead of blocking or streaming for ever.
  std::string text = BREV_TRY(ReadRegularFile(path, kMaxDekFileBytes));
  SecureBytes dekSet = BREV_TRY(OpenDekSet(text, passphrase));
  // Guarantees at least one whole record, so callers may read the first one.
  if (dekSet.size() < kDekRecordSize) {
    return Failf(
        "the key file {} holds no data encryption key; give the file exported from the "
        "appliance",
        path);
  }
  return dekSet;
}

Result<dekKeyMaterial> buildDekKeyMaterial(const SecureBytes& dekSet) {
  if (dekSet.size() < kDekRecordSize) {
    return Failf("invalid DEK length: got {}, expected at least {}", dekSet.size(), kDekRecordSize);
  }
  dekKeyMaterial material;
  material.ID = keyIdentifierText(dekSet.data());
  // The private key is at bytes 32 to 63 of the record and the public key at 64 to 95.
  material.PrivateKey = SecureBytes(bytesOf(dekSet.data() + kDekKeySize, kDekKeySize));
  std::array<unsigned char, kDekKeySize> publicKey{};
  std::memcpy(publicKey.data(), dekSet.data() + 2 * kDekKeySize, kDekKeySize);
  material.PublicKey = publicKey;
  return material;
}

Result<SecureBytes> SealAnonymous(std::string_view message,
                                  const std::array<unsigned char, kDekKeySize>& publicKey) {
  if (sodium_init() < 0) return Fail("libsodium could not be initialised");
  // The 19-byte test text needs 19 + 48 = 67 bytes here.
  SecureBytes sealed(message.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(message.data()),
                      message.size(), publicKey.data()) != 0) {
    return Fail("the public key does not accept a sealed box");
  }
  return sealed;
}

Result<SecureBytes> OpenSealed(const SecureBytes& sealed,
                               const std::array<unsigned char, kDekKeySize>& publicKey,
                               const SecureBytes& privateKey) {
  if (sodium_init() < 0) return Fail("libsodium could not be initialised");
  // Must come before the subtraction below: 40 - 48 would wrap round to a huge size. Exactly 48
  // bytes pass and stand for an empty message.
  if (sealed.size() < crypto_box_SEALBYTES || privateKey.size() != crypto_box_SECRETKEYBYTES) {
    return Fail("not a sealed box for this key");
  }
  SecureBytes opened(sealed.size() - crypto_box_SEALBYTES);
  if (crypto_box_seal_open(opened.data(), sealed.data(), sealed.size(), publicKey.data(),
                           privateKey.data()) != 0) {
    return Fail("not a sealed box for this key");
  }
  return opened;
}

Result<void> validateDEKRoundTrip(const dekKeyMaterial* material) {
  if (material == nullptr || !material->PublicKey) return Fail("invalid DEK key material");
  if (material->PrivateKey.size() != kDekKeySize) {
    return Failf("invalid private key length: {}", material->PrivateKey.size());
  }
  // Every buffer below is guarded and zeroed when it goes out of scope,
  // whichever way this returns.
  auto sealed = SealAnonymous(kRoundTripText, *material->PublicKey);
  if (!sealed) return FailWrap("encrypt failed: {}", sealed.error());
  SecureBytes privateKey(material->PrivateKey.view());
  auto opened = OpenSealed(*sealed, *material->PublicKey, privateKey);
  // A public key from another pair shows up here: sealing succeeds, but this private key cannot
  // open the box.
  if (!opened) return Fail("decrypt failed: invalid DEK");
  if (opened->view() != kRoundTripText) return Fail("decrypt failed: plaintext mismatch");
  return {};
}

Result<std::vector<SecureBytes>> GenerateDekSecretObject(const SecureBytes& dekSet) {
  std::vector<BootstrapJson> secrets = dekSecrets(dekSet);
  std::vector<SecureBytes> out;
  Result<void> outcome;
  for (BootstrapJson& secret : secrets) {
    auto encoded = EncodeToSecureBytes(secret);
    if (!encoded) {
      // Leaves the loop instead of returning, so that the wipe below reaches every tree, including
      // those not yet encoded.
      outcome = Fail(encoded.error());
      break;
    }
    out.push_back(std::move(*encoded));
  }
  for (BootstrapJson& secret : secrets) ZeroJsonStrings(secret);
  if (!outcome) return Fail(outcome.error());
  return out;
}

Result<std::string> addDekSecretToBootstrapObjects(const std::string& objects,
                                                   const SecureBytes& dekSet) {
  BootstrapJson list = BREV_TRY(DecodeBootstrapObjects(objects));
  InsertBeforeLast(list, dekSecrets(dekSet));
  // The result is kept unopened until the list is wiped; returning early on an error would leave
  // private keys in the tree.
  auto encoded = EncodeSecretBearingObjects(list);
  ZeroJsonStrings(list);
  return encoded;
}

}  // namespace brev
