// The installation record ~/.brevinode, which operators edit by hand: any
// text parses or fails with an error, and what the tool writes reads back
// as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/install_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = brev::ParseInstallRecord(text);
  if (!parsed || !*parsed) return 0;

  const brev::InstallInfo& record = **parsed;
  auto text2 = brev::FormatInstallRecord(record);
  if (!text2) return 0;  // refused rather than written wrongly
  auto again = brev::ParseInstallRecord(*text2);
  if (!again || !*again) std::abort();
  if ((*again)->LogDir != record.LogDir || (*again)->InstallDir != record.InstallDir ||
      (*again)->Version != record.Version) {
    std::abort();
  }
  return 0;
}
