/*
 * Opens an exported key set and, separately, checks the layout of one. Opening finds the first
 * well-formed PEM block, checks its type, headers, salt and length, derives a key from passphrase
 * and salt with scrypt, and decrypts the body with AES-256-GCM, which also proves the passphrase.
 * The layout check needs no passphrase and does not use the PEM parser: it compares the text line
 * by line and so refuses surroundings and variations that opening tolerates. Both rest on the same
 * nonce, tag and record sizes.
 */
#include "keys/key_set.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/strings.h"
#include "keys/base64.h"

namespace brev {
namespace {

constexpr std::string_view kKeySetBlockType = "DATA ENCRYPTION KEY SET";
// The comma is part of the prefix, so the salt begins right after it.
constexpr std::string_view kDekInfoCipher = "AES-256-GCM,";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// N, r and p all enter the derived key: with any of them changed, key sets already exported no
// longer authenticate.
constexpr uint64_t kScryptN = 32768;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;
// 128 * N * r is 32 MiB; leave room for the library's own bookkeeping.
constexpr uint64_t kScryptMaxMemory = 64ull * 1024 * 1024;

// Header names and values are stored trimmed, and a repeated name keeps its last value; the bytes
// are the decoded body.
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
  // Trailing blanks go too, so an END line followed by spaces still matches.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

// Offsets of the lines of `text` that begin with "-----", in order.
std::vector<size_t> dashLines(std::string_view text) {
  std::vector<size_t> lines;
  for (size_t at = 0; at < text.size();) {
    // Near the end of the text compare sees fewer than five characters, which is a mismatch and
    // not an error.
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
  // The caller has already matched kBegin at this offset, so the substr cannot start beyond the
  // text.
  auto [typeLine, rest] = nextLine(text.substr(begin + kBegin.size()));
  if (!HasSuffix(typeLine, "-----")) return std::nullopt;
  PemBlock block;
  block.type = std::string(typeLine.substr(0, typeLine.size() - 5));
  // "Key: Value" lines up to the first line without a colon.
  while (!rest.empty() && !HasPrefix(rest, "-----")) {
    auto [line, next] = nextLine(rest);
    size_t colon = line.find(':');
    // The line that ends the headers is not consumed. A blank one becomes part of the body, where
    // the decoder skips its line break, and in a block without headers the first Base64 line is
    // kept.
    if (colon == std::string_view::npos) break;
    block.headers[TrimSpace(line.substr(0, colon))] = TrimSpace(line.substr(colon + 1));
    rest = next;
  }
  const size_t bodyStart = static_cast<size_t>(rest.data() - text.data());
  // The offsets ascend, so a binary search works: with dash lines at 0, 200 and 400 and a body
  // starting at 90, it finds 200.
  auto endAt = std::lower_bound(dashes.begin(), dashes.end(), bodyStart);
  if (endAt == dashes.end()) return std::nullopt;
  // The END line must repeat the type of the BEGIN line; another dash line in its place makes the
  // block malformed.
  std::string endLine = "-----END " + block.type + "-----";
  if (nextLine(text.substr(*endAt)).first != endLine) return std::nullopt;
  auto bytes = DecodeBase64(text.substr(bodyStart, *endAt - bodyStart), " \t\r\n");
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  return block;
}

// The first well-formed PEM block of `text`; text around it is ignored.
std::optional<PemBlock> decodeFirstPemBlock(std::string_view text) {
  const std::vector<size_t> dashes = dashLines(text);
  for (size_t at : dashes) {
    if (text.compare(at, 11, "-----BEGIN ") != 0) continue;
    // A malformed block is passed over in favour of a later one. A well-formed block of another
    // type does end the search, and OpenDekSet then refuses it.
    if (auto block = decodePemBlockAt(text, at, dashes)) return block;
  }
  return std::nullopt;
}

// Reports the oldest queued OpenSSL error and empties the queue, so that a later failure is not
// explained by a leftover of this one.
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
  // Gives the password parameter a valid address when the passphrase is empty; its length is still
  // 0.
  static unsigned char empty = 0;
  // OSSL_PARAM keeps addresses, not values: n, r, p and maxMemory must stay alive until
  // EVP_KDF_derive returns. They are mutable copies because the constructors take non-const
  // pointers.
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
  // The buffer's size decides how much scrypt produces; AES-256 needs exactly 32 bytes.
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
  // The body must hold at least 28 bytes, which OpenDekSet checks, or this subtraction wraps
  // around. A body of 220 bytes is 12 of nonce, 192 of ciphertext (two records) and 16 of tag.
  size_t ciphertextSize = body.size() - kNonceSize - kTagSize;
  const unsigned char* tag = ciphertext + ciphertextSize;
  SecureBytes plain(ciphertextSize);
  int written = 0;
  int last = 0;
  // No nonce length is set because 12 bytes is OpenSSL's default for GCM. The tag has to be set
  // before the final call, which compares it.
  if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce, nullptr) != 1 ||
      (ciphertextSize != 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext,
                                                static_cast<int>(ciphertextSize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(tag)) != 1) {
    return Failf("AES-256-GCM: {}", opensslReason());
  }
  // Until this call succeeds the decrypted bytes are unauthenticated, so on failure plain is
  // dropped and not returned. A wrong passphrase, a changed salt and a damaged body all end here
  // and cannot be told apart.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &last) != 1) {
    ERR_clear_error();
    return Fail("message authentication failed, check if passphrase is correct");
  }
  return plain;
}

// Stricter than nextLine: one carriage return is removed per line but blanks stay, so the exact
// comparisons in CheckDekSetLayout notice them. A text ending in a newline yields a last, empty
// line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

Result<SecureBytes> OpenDekSet(std::string_view pemText, const SecureBytes& passphrase) {
  auto block = decodeFirstPemBlock(pemText);
  if (!block) return Fail("failed to decode PEM block for private key");
  if (block->type != kKeySetBlockType) {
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
    // With no word after the comma the salt stays unset and gets the same error as a salt that is
    // not Base64.
    if (!words.empty()) salt = DecodeBase64(words.front(), nullptr);
  }
  if (!salt) return Failf("invalid PEM DEKInfo header for an exported DEK set [{}]", info);

  // A body of 28 bytes passes as a set without records, 124 as one record, and 125 fails. The
  // minimum is tested first so that the subtraction cannot wrap around.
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

Result<void> CheckDekSetLayout(std::string_view pem) {
  const std::string begin = "-----BEGIN " + std::string(kKeySetBlockType) + "-----";
  const std::string end = "-----END " + std::string(kKeySetBlockType) + "-----";
  std::vector<std::string_view> lines = splitLines(TrimBlanks(pem));
  auto malformed = [](std::string_view why) { return Fail(std::string(why)); };
  // BEGIN, two headers, the blank line and END make five, which also keeps the fixed indexes below
  // in range. A file of just these lines has an empty body and fails the size check at the end.
  if (lines.size() < 5 || lines.front() != begin) return malformed("no key-set PEM block");
  if (lines.back() != end) return malformed("the PEM block does not end the answer");
  if (lines[1] != "Proc-Type: 4,ENCRYPTED") return malformed("no Proc-Type: 4,ENCRYPTED header");
  const std::string dekInfo = "DEK-Info: " + std::string(kDekInfoCipher);
  if (lines[2].substr(0, dekInfo.size()) != dekInfo) {
    return malformed("no DEK-Info: AES-256-GCM header");
  }
  // The whole rest of the line has to be the salt, whereas OpenDekSet takes its first word; a
  // trailing blank is therefore refused here.
  auto salt = DecodeBase64(lines[2].substr(dekInfo.size()));
  if (!salt || salt->empty()) return malformed("the DEK-Info salt is not Base64");
  if (!lines[3].empty()) return malformed("no blank line after the headers");
  std::string body;
  for (size_t i = 4; i + 1 < lines.size(); ++i) {
    // Neither character belongs to standard Base64, so decoding would fail anyway; testing here
    // gives the more exact error.
    if (lines[i].find_first_of("-:") != std::string_view::npos) {
      return malformed("more than one PEM block or header");
    }
    // Joining the lines removes their breaks, so the decoder below needs no characters to ignore
    // and a blank within a line is an error.
    body += lines[i];
  }
  auto decoded = DecodeBase64(body);
  if (!decoded) return malformed("the body is not Base64");
  size_t size = decoded->size();
  // At least one record is required: 12 + 16 + 96 = 124 bytes. 220 bytes hold two records; 200 are
  // refused, since the 172 left are no multiple of 96.
  if (size < kNonceSize + kTagSize + kDekRecordSize ||
      (size - kNonceSize - kTagSize) % kDekRecordSize != 0) {
    return malformed(fmt::format("a body of {} bytes holds no whole key records", size));
  }
  return {};
}

}  // namespace brev
