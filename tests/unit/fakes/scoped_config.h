#pragma once

#include <utility>

#include "config/configuration.h"

namespace brev::testing {

// Gives a test a fresh process-wide configuration record and puts the
// previous one back when it ends, failed or not, so that no setting leaks
// into the next test.
class ScopedConfig {
 public:
  ScopedConfig() : saved_(std::move(Config())) { Config() = Configuration{}; }
  ~ScopedConfig() { Config() = std::move(saved_); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

  Configuration& operator*() { return Config(); }
  Configuration* operator->() { return &Config(); }

 private:
  Configuration saved_;
};

}  // namespace brev::testing
