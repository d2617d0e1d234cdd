#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/services.h"

namespace brev {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Reading, writing, copying and opening host files.
class FileOperation {
 public:
  virtual ~FileOperation() = default;
  // Copies `source` over `destination` (created or truncated) and flushes
  // it to disk.
  virtual Result<void> CopyFile(const std::string& source, const std::string& destination) = 0;
  // open(2) with `flags` and `mode`, as a stdio stream.
  virtual Result<FilePtr> OpenFile(const std::string& path, int flags, mode_t mode) = 0;
  // The "bootstrapObjects" member of a saved registration answer, as the
  // JSON text it is in the file.
  virtual Result<std::string> ReadBootstrapObjectsFromFile(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates or truncates `path` (with `mode` when created) and writes all
  // of `content`.
  virtual Result<void> WriteFile(const std::string& path, const std::string& content,
                                 mode_t mode) = 0;
  // Creates or truncates `path` (0666 before the umask), writes `content`
  // and returns the bytes written.
  virtual Result<size_t> WriteToFile(const std::string& content, const std::string& path) = 0;
};

template <>
struct DefaultService<FileOperation> {
  static std::unique_ptr<FileOperation> Make();
};

// The raw text of the value of `key` in the JSON object `document`; empty
// when the object has no such member (keys match as the registration
// answer's decoder matches them: exactly, else without regard to case; the
// last match wins). Invalid JSON, or a document that is neither an object
// nor null, is an error.
Result<std::string> RawJsonMember(const std::string& document, const std::string& key);

}  // namespace brev
