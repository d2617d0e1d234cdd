#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"
#include "config/configuration.h"

namespace brev {

struct DiskInfo;

// Operating-system facts and the operator prompts.
class ConfigUtilsService {
 public:
  virtual ~ConfigUtilsService() = default;
  virtual Result<OsInformation> GetOsInformation() = 0;
  // Reads one word; true for "y" or "yes" in any case.
  virtual Result<bool> GetResponse() = 0;
  // Reads one line from the terminal on `fd` with echo off.
  virtual Result<std::string> ReadPassword(int fd) = 0;
  // The product's base directory for a distribution identifier.
  virtual Result<std::string> SetupSystemEnvironment(const std::string& distribution) = 0;
};

template <>
struct DefaultService<ConfigUtilsService> {
  static std::unique_ptr<ConfigUtilsService> Make();
};

// GetResponse of the process-wide ConfigUtilsService.
Result<bool> GetResponse();
// Asks with `prompt` until a non-empty secret is read.
Result<std::string> PromptPassword(const std::string& prompt);
// Asks twice until both entries match.
Result<std::string> PromptPasswordWithConfirm(const std::string& prompt,
                                              const std::string& confirmPrompt);

}  // namespace brev
