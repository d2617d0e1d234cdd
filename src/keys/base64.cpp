/*
 * Wraps libsodium's Base64 functions: the two text encoders share one helper, while a secret is
 * encoded directly into SecureBytes.
 */
#include "keys/base64.h"

#include <sodium.h>

namespace brev {
namespace {

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string encode(std::string_view bytes, int variant) {
  // The library's length counts the NUL: 3 bytes give 5, four characters and the NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytesOf(bytes), bytes.size(), variant);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

std::string Base64Standard(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

std::string Base64UrlSafe(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE);
}

SecureBytes Base64Secret(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  SecureBytes out(sodium_base64_encoded_len(bytes.size(), variant));
  sodium_bin2base64(reinterpret_cast<char*>(out.data()), out.size(), bytesOf(bytes), bytes.size(),
                    variant);
  // Without the terminating NUL.
  return SecureBytes(std::string_view(reinterpret_cast<const char*>(out.data()), out.size() - 1));
}

std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text, const char* ignore) {
  // Four characters yield at most three bytes, and the extra 3 cover the division's rounding down;
  // 4 characters reserve 6 bytes.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops at a foreign character, so
  // the end must be compared too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace brev
