#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Writes exported DEK-set files the way the appliance's crypto service
// does, so that readers can be tested against files of this project's own
// making: scrypt (N=32768, r=8, p=1) over the passphrase and salt keys
// AES-256-GCM; the PEM body is nonce + ciphertext + tag.
namespace brev::testing {

inline std::vector<unsigned char> RandomBytes(size_t size) {
  std::vector<unsigned char> out(size);
  if (size != 0 && RAND_bytes(out.data(), static_cast<int>(size)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

inline std::string Base64(const unsigned char* data, size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The encrypted body (nonce, ciphertext, tag) of `dekSet`.
inline std::vector<unsigned char> SealDekSetBody(std::string_view dekSet,
                                                 std::string_view passphrase,
                                                 const std::vector<unsigned char>& salt,
                                                 const std::vector<unsigned char>& nonce) {
  unsigned char key[32];
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), salt.data(), salt.size(), 32768, 8, 1,
                     64ull * 1024 * 1024, key, sizeof key) != 1) {
    throw std::runtime_error("scrypt failed");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::vector<unsigned char> body(nonce);
  body.resize(nonce.size() + dekSet.size() + 16);
  int written = 0;
  int last = 0;
  bool ok = EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key, nonce.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body.data() + nonce.size(), &written,
                              reinterpret_cast<const unsigned char*>(dekSet.data()),
                              static_cast<int>(dekSet.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body.data() + nonce.size() + written, &last) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16,
                                body.data() + nonce.size() + dekSet.size()) == 1;
  sodium_memzero(key, sizeof key);
  if (!ok) throw std::runtime_error("AES-256-GCM failed");
  return body;
}

// A PEM text with the given block type, header lines and body bytes.
inline std::string PemText(std::string_view type, const std::vector<std::string>& headerLines,
                           const std::vector<unsigned char>& body) {
  std::string text = "-----BEGIN " + std::string(type) + "-----\n";
  for (const std::string& line : headerLines) text += line + "\n";
  if (!headerLines.empty()) text += "\n";
  std::string encoded = Base64(body.data(), body.size());
  for (size_t at = 0; at < encoded.size(); at += 64) text += encoded.substr(at, 64) + "\n";
  return text + "-----END " + std::string(type) + "-----\n";
}

// A complete DEK-set file for `dekSet` under `passphrase`.
inline std::string WriteDekSetFile(std::string_view dekSet, std::string_view passphrase,
                                   const std::vector<unsigned char>& salt = RandomBytes(16)) {
  auto body = SealDekSetBody(dekSet, passphrase, salt, RandomBytes(12));
  return PemText(
      "DATA ENCRYPTION KEY SET",
      {"Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-256-GCM," + Base64(salt.data(), salt.size())},
      body);
}

// `count` records of a DEK set: random identifier, and an X25519 key pair.
inline std::string NewDekSet(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    auto id = RandomBytes(32);
    unsigned char publicKey[crypto_box_PUBLICKEYBYTES];
    unsigned char privateKey[crypto_box_SECRETKEYBYTES];
    crypto_box_keypair(publicKey, privateKey);
    out.append(reinterpret_cast<const char*>(id.data()), id.size());
    out.append(reinterpret_cast<const char*>(privateKey), sizeof privateKey);
    out.append(reinterpret_cast<const char*>(publicKey), sizeof publicKey);
  }
  return out;
}

}  // namespace brev::testing
