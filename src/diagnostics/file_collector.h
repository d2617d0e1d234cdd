#pragma once

#include <string>
#include <vector>

#include "diagnostics/collector.h"

namespace brev {

enum class DepthLimit { Apply, None };

// One file source: where the walk starts, the pattern a file's base name
// must contain a match of, and whether the depth limit applies (a path with
// three or more "/" characters is then passed over).
struct filePattern {
  std::string key;
  std::string dirName;
  std::string regEx;
  DepthLimit checkDepth = DepthLimit::Apply;
};

// The sources for log directory `logDir` and installation directory
// `installDir` (either may be empty): the "logs" folder of the working
// directory (or `logDir` without depth limit when both are set), the
// operating-system release files under /etc/ and the installation record
// "~/.brevinode".
std::vector<filePattern> DefaultFileSources(const std::string& logDir,
                                            const std::string& installDir);

// "file": every matching regular file of every source, under
// "<key>-<base name>", as a file entry (its bytes, or the text of its read
// error, are taken when the archive is written); a later file with the
// same base name replaces an earlier one. Anything but regular files is
// passed over, and so is a symbolic link that root did not make (one that
// root made is followed to its regular file); directory links are never
// descended into. Walk errors and unreadable directories are skipped. A leading "~" of a source
// stands for the running user's home directory; failing to find it fails the collector.
class FileCollector : public Collector {
 public:
  explicit FileCollector(std::vector<filePattern> sources) : sources_(std::move(sources)) {}

  Result<void> Collect() override;
  const CollectorData& GetData() const override { return data_; }
  std::string GetName() const override { return "file"; }

 private:
  void collectSource(const filePattern& source);
  void take(const filePattern& source, const std::string& path);

  std::vector<filePattern> sources_;
  CollectorData data_;
};

}  // namespace brev
