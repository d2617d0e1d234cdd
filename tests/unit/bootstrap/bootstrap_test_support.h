#pragma once

#include <string>

#include <gtest/gtest.h>

#include "bootstrap/bootstrap_objects.h"
#include "config/configuration.h"
#include "fakes/scoped_config.h"

namespace brev::testing {

using Json = BootstrapJson;

inline Json Parse(const std::string& text) { return Json::parse(text); }

// A test that sets the process-wide configuration, from a fresh record.
class ConfigTest : public ::testing::Test {
 private:
  ScopedConfig config_;
};

// The names of the objects of a decoded array, in order ("Kind/name").
inline std::vector<std::string> Names(const Json& list) {
  std::vector<std::string> out;
  for (const Json& object : list) {
    if (!object.is_object()) {
      out.push_back(object.dump());
      continue;
    }
    std::string name =
        object["metadata"].value("name", object["metadata"].value("generateName", ""));
    out.push_back(object.value("kind", "") + "/" + name);
  }
  return out;
}

}  // namespace brev::testing
