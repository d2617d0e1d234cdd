#include "bootstrap/dek_keys.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "bootstrap/bootstrap_objects.h"
#include "common/regular_file.h"
#include "common/strings.h"
#include "config/appliance_names.h"

namespace brev {
namespace {

// A key file holds a few keys of 96 bytes; a megabyte is far beyond any.
constexpr size_t kMaxDekFileBytes = 1 << 20;
constexpr std::string_view kDekSetBlockType = "DATA ENCRYPTION KEY SET";
constexpr std::string_view kDekInfoCipher = "AES-256-GCM,";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint64_t kScryptN = 32768;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;
// 128 * N * r is 32 MiB; leave room for the library's own bookkeeping.
constexpr uint64_t kScryptMaxMemory = 64ull * 1024 * 1024;
// Sealed and opened again by the self-test (19 bytes).
constexpr std::string_view kRoundTripText = "dek round-trip test";

struct PemBlock {
  std::string type;
  std::map<std::string, std::string> headers;
  std::vector<unsigned char> bytes;
};

// One line without its end ("\n", or "\r\n"), and the text after it.
std::pair<std::string_view, std::string_view> nextLine(std::string_view text) {
  size_t end = text.find('\n');
  std::string_view rest = end == std::string_view::npos ? "" : text.substr(end + 1);
  std::string_view line = text.substr(0, end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

// Strict standard Base64 ("=" fill required); `ignore` lists characters to
// skip (line breaks of a PEM body).
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text, const char* ignore) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Offsets of the lines of `text` that begin with "-----", in order.
std::vector<size_t> dashLines(std::string_view text) {
  std::vector<size_t> lines;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, 5, "-----") == 0) lines.push_back(at);
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

// The PEM block whose "-----BEGIN " line starts at `begin`, or none when it
// is malformed. `dashes` are the offsets of every line of `text` that
// begins with "-----": the block's end line is the first of them after
// its headers, since no line of headers or Base64 begins that way. So each
// block looks only at its own lines, and a text of many unfinished blocks
// is read once, not once per block.
std::optional<PemBlock> decodePemBlockAt(std::string_view text, size_t begin,
                                         const std::vector<size_t>& dashes) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  auto [typeLine, rest] = nextLine(text.substr(begin + kBegin.size()));
  if (!HasSuffix(typeLine, "-----")) return std::nullopt;
  PemBlock block;
  block.type = std::string(typeLine.substr(0, typeLine.size() - 5));
  // "Key: Value" lines up to the first line without a colon.
  while (!rest.empty() && !HasPrefix(rest, "-----")) {
    auto [line, next] = nextLine(rest);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers[TrimSpace(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
    rest = next;
  }
  const size_t bodyStart = static_cast<size_t>(rest.data() - text.data());
  auto endAt = std::lower_bound(dashes.begin(), dashes.end(), bodyStart);
  if (endAt == dashes.end()) return std::nullopt;
  std::string endLine = "-----END " + block.type + "-----";
  if (nextLine(text.substr(*endAt)).first != endLine) return std::nullopt;
  auto bytes = decodeBase64(text.substr(bodyStart, *endAt - bodyStart), " \t\r\n");
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  return block;
}

// The first well-formed PEM block of `text`; text around it is ignored.
std::optional<PemBlock> decodeFirstPemBlock(std::string_view text) {
  const std::vector<size_t> dashes = dashLines(text);
  for (size_t at : dashes) {
    if (text.compare(at, 11, "-----BEGIN ") != 0) continue;
    if (auto block = decodePemBlockAt(text, at, dashes)) return block;
  }
  return std::nullopt;
}

std::string opensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<SecureBytes> scryptKey(const SecureBytes& passphrase,
                              const std::vector<unsigned char>& salt) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr),
                                                        EVP_KDF_free);
  if (!kdf) return Failf("scrypt is not available: {}", opensslReason());
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                EVP_KDF_CTX_free);
  if (!ctx) return Failf("scrypt: {}", opensslReason());
  uint64_t n = kScryptN;
  uint32_t r = kScryptR;
  uint32_t p = kScryptP;
  uint64_t maxMemory = kScryptMaxMemory;
  static unsigned char empty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD,
          passphrase.empty() ? &empty : const_cast<unsigned char*>(passphrase.data()),
          passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<unsigned char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMemory),
      OSSL_PARAM_construct_end()};
  SecureBytes key(32);
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) {
    return Failf("scrypt: {}", opensslReason());
  }
  return key;
}

// AES-256-GCM open of `body` (nonce, ciphertext, tag) without additional
// data; the plaintext goes straight into guarded memory.
Result<SecureBytes> openGcm(const SecureBytes& key, const std::vector<unsigned char>& body) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!cipher || !ctx) return Failf("AES-256-GCM is not available: {}", opensslReason());
  const unsigned char* nonce = body.data();
  const unsigned char* ciphertext = body.data() + kNonceSize;
  size_t ciphertextSize = body.size() - kNonceSize - kTagSize;
  const unsigned char* tag = ciphertext + ciphertextSize;
  SecureBytes plain(ciphertextSize);
  int written = 0;
  int last = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce, nullptr) != 1 ||
      (ciphertextSize != 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext,
                                                static_cast<int>(ciphertextSize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(tag)) != 1) {
    return Failf("AES-256-GCM: {}", opensslReason());
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &last) != 1) {
    ERR_clear_error();
    return Fail("message authentication failed, check if passphrase is correct");
  }
  return plain;
}

std::string keyIdentifierText(const unsigned char* value) {
  const int variant = sodium_base64_VARIANT_URLSAFE;
  std::string out(sodium_base64_encoded_len(kDekKeySize, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), value, kDekKeySize, variant);
  out.pop_back();
  return out;
}

std::string_view bytesOf(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The DEK secret of one 96-byte record.
BootstrapJson dekSecret(const unsigned char* record) {
  std::string id = keyIdentifierText(record);
  std::string secretId = id;
  for (char& c : secretId) {
    if (c == '=') c = '.';
  }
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
  for (size_t at = 0; at + kDekRecordSize <= dekSet.size(); at += kDekRecordSize) {
    secrets.push_back(dekSecret(dekSet.data() + at));
  }
  return secrets;
}

}  // namespace

Result<SecureBytes> OpenDekSet(std::string_view pemText, const SecureBytes& passphrase) {
  auto block = decodeFirstPemBlock(pemText);
  if (!block) return Fail("failed to decode PEM block for private key");
  if (block->type != kDekSetBlockType) {
    return Failf("invalid PEM block type for an exported DEK set [{}]", block->type);
  }
  auto procType = block->headers.find("Proc-Type");
  if (procType == block->headers.end() || procType->second != "4,ENCRYPTED") {
    return Failf("invalid PEM ProcType header for an exported DEK set [{}]",
                 procType == block->headers.end() ? "" : procType->second);
  }
  auto dekInfo = block->headers.find("DEK-Info");
  if (dekInfo == block->headers.end()) return Fail("export DEK set should have a DEKInfo header");
  const std::string& info = dekInfo->second;
  std::optional<std::vector<unsigned char>> salt;
  if (HasPrefix(info, kDekInfoCipher)) {
    // The salt is the first word after the cipher name.
    std::vector<std::string> words = Fields(std::string_view(info).substr(kDekInfoCipher.size()));
    if (!words.empty()) salt = decodeBase64(words.front(), nullptr);
  }
  if (!salt) return Failf("invalid PEM DEKInfo header for an exported DEK set [{}]", info);

  const std::vector<unsigned char>& body = block->bytes;
  // Checked before the key derivation: it costs nothing, the derivation a
  // third of a second.
  if (body.size() < kNonceSize + kTagSize ||
      (body.size() - kNonceSize - kTagSize) % kDekRecordSize != 0) {
    return Failf("invalid length for an exported DEK set {}", body.size());
  }
  SecureBytes key = BREV_TRY(scryptKey(passphrase, *salt));
  return openGcm(key, body);
}

Result<SecureBytes> DecryptDekFile(const std::string& path, const SecureBytes& passphrase) {
  // Read as any file handed over by an operator: a FIFO or device is
  // refused at once instead of blocking or streaming for ever.
  std::string text = BREV_TRY(ReadRegularFile(path, kMaxDekFileBytes));
  SecureBytes dekSet = BREV_TRY(OpenDekSet(text, passphrase));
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
  material.PrivateKey = SecureBytes(bytesOf(dekSet.data() + kDekKeySize, kDekKeySize));
  std::array<unsigned char, kDekKeySize> publicKey{};
  std::memcpy(publicKey.data(), dekSet.data() + 2 * kDekKeySize, kDekKeySize);
  material.PublicKey = publicKey;
  return material;
}

Result<SecureBytes> SealAnonymous(std::string_view message,
                                  const std::array<unsigned char, kDekKeySize>& publicKey) {
  if (sodium_init() < 0) return Fail("libsodium could not be initialised");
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
  auto encoded = EncodeSecretBearingObjects(list);
  ZeroJsonStrings(list);
  return encoded;
}

}  // namespace brev
