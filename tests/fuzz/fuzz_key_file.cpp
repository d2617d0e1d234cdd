// Key files as operators hand them over: any text must be refused or opened
// without a crash, and in time linear in its size (a text of many unfinished
// blocks once took minutes). A well-formed block costs one key derivation;
// the passphrase is fixed, so only a file made for it opens.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrap/dek_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const brev::SecureBytes passphrase("fuzzing passphrase");
  auto opened = brev::OpenDekSet(text, passphrase);
  if (opened && opened->size() % 96 != 0) __builtin_trap();
  return 0;
}
