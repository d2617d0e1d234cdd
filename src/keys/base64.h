#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secure_memory.h"

// Base64 as the key material travels: standard alphabet with "=" fill for
// files and objects, URL-safe for key identifiers. Encodings of secrets go
// straight into guarded memory.
namespace brev {

// Standard Base64 of `bytes`, the output sized once (a secret's encoding is
// never left behind by a regrowth).
std::string Base64Standard(std::string_view bytes);

// URL-safe Base64 of `bytes`, with "=" fill.
std::string Base64UrlSafe(std::string_view bytes);

// Standard Base64 of a secret, in guarded memory.
SecureBytes Base64Secret(std::string_view bytes);

// Strict standard Base64 ("=" fill required) of the whole of `text`;
// characters of `ignore` (line breaks of a PEM body, say) are skipped.
// nullopt when `text` is not such Base64.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text,
                                                       const char* ignore = nullptr);

}  // namespace brev
