/*
 * Checks a cloud region against the two accepted spellings and holds the one Configuration record
 * the process shares.
 */
#include "config/configuration.h"

#include "common/secure_memory.h"

namespace brev {

Result<void> CloudRegion::Set(const std::string& value) {
  if (value != "us" && value != "eu") {
    return Fail(R"(invalid region specified, valid values are "us" or "eu" only)");
  }
  value_ = value;
  return {};
}

Configuration& Config() {
  static Configuration config;
  return config;
}

}  // namespace brev
