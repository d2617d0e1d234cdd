#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "common/secure_memory.h"

// The exported key-set file: one PEM block "DATA ENCRYPTION KEY SET" with
// the headers "Proc-Type: 4,ENCRYPTED" and "DEK-Info: AES-256-GCM,<Base64
// salt>", whose body is a 12-byte nonce, the AES-256-GCM ciphertext and its
// 16-byte tag, keyed by scrypt (N=32768, r=8, p=1) over the passphrase and
// the salt. The plaintext is the key set: whole 96-byte records, each the
// 32-byte identifier value, the X25519 private key and the X25519 public
// key. Everything that reads such a file (install and recover opening it,
// export checking the crypto service's answer) reads it here.
namespace brev {

inline constexpr std::size_t kDekRecordSize = 96;
inline constexpr std::size_t kDekKeySize = 32;

// Opens the key set in `pemText`: the first well-formed PEM block counts,
// text around it is ignored. The plaintext goes straight into guarded
// memory; a wrong passphrase is "message authentication failed, check if
// passphrase is correct".
Result<SecureBytes> OpenDekSet(std::string_view pemText, const SecureBytes& passphrase);

// Checks that `pem` is laid out as a whole key-set file and nothing else
// (white space around it aside): the BEGIN line, the two headers in this
// order, a blank line, Base64 lines and the END line, with a non-empty salt
// and a body of at least one whole record. The error says what is off, in
// a few words ("no key-set PEM block", "the body is not Base64", ...).
Result<void> CheckDekSetLayout(std::string_view pem);

}  // namespace brev
