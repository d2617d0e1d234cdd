// Configuration values as config.yaml, the environment and flags deliver
// them: any text must decode into the record or fail with an error, never
// crash or leave a time-out that deadline arithmetic cannot hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config_fields.h"
#include "config/config_store.h"

namespace {

constexpr int64_t kMaxTimeoutSeconds = 7 * 24 * 60 * 60;

void checkTimeouts(const brev::Configuration& config) {
  for (int64_t seconds :
       {config.Setting.TimeoutSeconds, config.Setting.NetworkInstallWaitSeconds}) {
    if (seconds < 0 || seconds > kMaxTimeoutSeconds) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  // The whole input as a configuration file.
  brev::ConfigStore store;
  if (store.ReadConfigText(text)) {
    brev::Configuration config;
    if (store.Unmarshal(config)) checkTimeouts(config);
  }

  // The whole input as one value (an environment variable or a flag) of
  // every field.
  for (const brev::ConfigField& field : brev::ConfigFields()) {
    brev::Configuration config;
    if (field.decode(config, YAML::Node(text))) checkTimeouts(config);
  }
  return 0;
}
