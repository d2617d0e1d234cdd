#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "term/config_utils.h"

namespace brev {

// The ConfigUtilsService of the product. The function fields are where the
// host facts come from: the default instance binds them to the host
// information functions; substitutes may replace them. A ConfigUtils made
// directly has them empty, and its GetOsInformation fails until given one.
class ConfigUtils : public ConfigUtilsService {
 public:
  using GetOsInfoFunc = std::function<Result<OsInformation>()>;
  using GetMemoryFunc = std::function<Result<uint64_t>()>;
  using GetCPUFunc = std::function<Result<int32_t>()>;
  using GetDiskSpaceFunc =
      std::function<Result<std::shared_ptr<DiskInfo>>(const std::string& path)>;

  Result<OsInformation> GetOsInformation() override;
  Result<bool> GetResponse() override;
  Result<std::string> ReadPassword(int fd) override;
  Result<std::string> SetupSystemEnvironment(const std::string& distribution) override;

  // Where GetResponse reads answers; standard input when left null.
  std::istream* Input = nullptr;
  GetMemoryFunc GetMemory;
  GetCPUFunc GetCPU;
  GetDiskSpaceFunc GetDiskspace;
  // Source of GetOsInformation's answer.
  GetOsInfoFunc GetOsInfo;
};

// Reads one whitespace-delimited word from `in`. Blanks before it are
// skipped; a line feed or the end of input before any word is an error. The
// rest of the word's line is consumed.
Result<std::string> ScanWord(std::istream& in);

// True when `word` is "y" or "yes" under Unicode case folding.
bool IsYes(std::string_view word);

}  // namespace brev
