#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/file_operation.h"

namespace brev::testing {

// Files in memory: ReadFile answers from `files` (a missing path fails the
// way the real one does, naming the path) and records each path asked for.
// The other operations are not expected and fail.
class FakeFileOperation : public FileOperation {
 public:
  Result<void> CopyFile(const std::string&, const std::string&) override { return notFaked(); }
  Result<FilePtr> OpenFile(const std::string&, int, mode_t) override { return notFaked(); }
  Result<std::string> ReadBootstrapObjectsFromFile(const std::string&) override {
    return notFaked();
  }
  Result<std::string> ReadFile(const std::string& path) override {
    reads.push_back(path);
    auto file = files.find(path);
    if (file == files.end()) return Fail("open " + path + ": no such file or directory");
    return file->second;
  }
  Result<void> WriteFile(const std::string&, const std::string&, mode_t) override {
    return notFaked();
  }
  Result<size_t> WriteToFile(const std::string&, const std::string&) override { return notFaked(); }

  std::map<std::string, std::string> files;
  std::vector<std::string> reads;

 private:
  static tl::unexpected<Error> notFaked() { return Fail("FakeFileOperation: operation not faked"); }
};

}  // namespace brev::testing
