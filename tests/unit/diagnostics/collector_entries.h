#pragma once

#include <map>
#include <string>

#include "diagnostics/collector.h"
#include "test_support.h"

namespace brev::testing {

// What an entry puts into the archive: its text, or its file's bytes.
inline std::string Content(const CollectorEntry& entry) {
  return entry.file.empty() ? entry.text : ReadFile(entry.file);
}

inline std::map<std::string, std::string> Contents(const CollectorData& data) {
  std::map<std::string, std::string> out;
  for (const auto& [name, entry] : data) out[name] = Content(entry);
  return out;
}

}  // namespace brev::testing
