#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace brev {

// Entry name → entry content of one support-bundle source.
using CollectorData = std::map<std::string, std::string>;

// One data source of a support bundle. Collect gathers into the
// collector's own table; GetData may be read afterwards even when Collect
// failed (what was gathered so far is kept). GetName is the folder the
// entries go to in the archive.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<void> Collect() = 0;
  virtual const CollectorData& GetData() const = 0;
  virtual std::string GetName() const = 0;
};

// Runs every collector's Collect on a task of its own, all started
// together, logging each outcome; returns when all have finished.
void CollectAll(const std::vector<std::unique_ptr<Collector>>& collectors);

}  // namespace brev
