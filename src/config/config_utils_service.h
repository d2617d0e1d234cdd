#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/secure_memory.h"
#include "common/services.h"
#include "config/configuration.h"

namespace brev {

// Operating-system facts and the operator prompts. The configuration needs
// only the facts; the terminal room implements the whole service.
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

// Asks the operator for a secret, echo off, until a non-empty one is typed,
// and hands it over in guarded memory. The terminal room draws the prompt;
// the configuration asks through this for the secrets a command still lacks.
class SecretPrompter {
 public:
  virtual ~SecretPrompter() = default;
  virtual Result<SecureBytes> PromptPassword(const std::string& prompt) = 0;
};

template <>
struct DefaultService<SecretPrompter> {
  static std::unique_ptr<SecretPrompter> Make();
};

}  // namespace brev
