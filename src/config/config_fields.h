#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "config/configuration.h"

namespace brev {

// One field of the Configuration record as the configuration store sees
// it: addressed by "Section.Field" (compared without case) and decoded from
// a YAML value with weak typing ("60" is a number, "true" a boolean).
struct ConfigField {
  const char* section;
  const char* name;
  // Stores `value` into the field of `config`; a value of the wrong shape
  // is an error naming the field.
  Result<void> (*decode)(Configuration& config, const YAML::Node& value);
  // For a secret (a code, passphrase or PIN): the field itself, so that the
  // store can move the text from where it found it straight into guarded
  // memory, never through a plain string or a YAML node; null otherwise.
  GuardedText* (*secret)(Configuration& config) = nullptr;
};

// Every decodable field, in record order.
const std::vector<ConfigField>& ConfigFields();

}  // namespace brev
