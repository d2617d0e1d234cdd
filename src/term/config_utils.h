#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"
#include "config/config_utils_service.h"
#include "config/configuration.h"

namespace brev {

struct DiskInfo;

// GetResponse of the process-wide ConfigUtilsService.
Result<bool> GetResponse();
// Asks with `prompt` until a non-empty secret is read.
Result<std::string> PromptPassword(const std::string& prompt);
// Asks twice until both entries match.
Result<std::string> PromptPasswordWithConfirm(const std::string& prompt,
                                              const std::string& confirmPrompt);

}  // namespace brev
