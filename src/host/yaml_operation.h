#pragma once

#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "common/services.h"

namespace brev {

// Small YAML files named by paths that may begin with "~". Reading, testing
// and removing go through cat and rm on the process-wide CommandRunner, so
// an empty file counts as absent.
class YAMLOperation {
 public:
  virtual ~YAMLOperation() = default;
  // True when `path` can be read and holds at least one byte.
  virtual bool FileExists(const std::string& path) = 0;
  // `path` with a leading "~" (only the first one) replaced by the home
  // directory.
  virtual Result<std::string> GetHomePath(const std::string& path) = 0;
  virtual Result<YAML::Node> ReadYAML(const std::string& path) = 0;
  // Runs "rm" on the path (no -f: a missing file is an error).
  virtual Result<void> RemoveFile(const std::string& path) = 0;
  // Creates the parent directory (mkdir -p) and writes `value` with mode
  // 0600.
  virtual Result<void> SaveYAML(const YAML::Node& value, const std::string& path) = 0;
};

template <>
struct DefaultService<YAMLOperation> {
  static std::unique_ptr<YAMLOperation> Make();
};

// The running user's home directory: $HOME, else the password database.
Result<std::string> HomeDirectory();

}  // namespace brev
