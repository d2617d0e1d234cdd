#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace brev {

// One archive member of a collector: short content held as text, or a file
// whose bytes are streamed into the archive when it is written (so that a
// large log never sits in memory). A file entry names the file as the
// collector saw it (device and inode): what is found at the path when the
// archive is written must be that same regular file, reached without a
// symbolic link; otherwise the member holds why it was not taken.
struct CollectorEntry {
  std::string text;
  std::string file;
  dev_t device = 0;
  ino_t inode = 0;

  static CollectorEntry Text(std::string text) { return {std::move(text), "", 0, 0}; }
  static CollectorEntry File(std::string path, dev_t device, ino_t inode) {
    return {"", std::move(path), device, inode};
  }
  bool operator==(const CollectorEntry&) const = default;
};

// Entry name → entry of one support-bundle source.
using CollectorData = std::map<std::string, CollectorEntry>;

// Told one short line per step of a collection ("container-logs: ns/pod");
// may be called from several collectors' threads at once.
using ProgressLine = std::function<void(const std::string& line)>;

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

// Entries already gathered, under a folder name: what goes into the
// archive once the collected entries have been filtered.
class FixedCollector : public Collector {
 public:
  FixedCollector(std::string name, CollectorData data)
      : name_(std::move(name)), data_(std::move(data)) {}
  Result<void> Collect() override { return {}; }
  const CollectorData& GetData() const override { return data_; }
  std::string GetName() const override { return name_; }

 private:
  std::string name_;
  CollectorData data_;
};

// Runs every collector's Collect on a task of its own, all started
// together, logging each outcome and telling `progress` (when set) as each
// starts and ends; returns when all have finished.
void CollectAll(const std::vector<std::unique_ptr<Collector>>& collectors,
                const ProgressLine& progress = nullptr);

}  // namespace brev
