#include "diagnostics/file_collector.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/strings.h"
#include "config/install_record.h"

namespace brev {
namespace {

namespace fs = std::filesystem;

bool withinDepth(const std::string& path) { return std::count(path.begin(), path.end(), '/') < 3; }

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(SystemError("open", path, errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Fail(SystemError("read", path, errno != 0 ? errno : EIO));
  return content.str();
}

// Only what reads to an end: a FIFO, socket or device among the sources
// would block the bundle or stream without end. Dangling links are taken so
// that their read error is recorded.
bool readable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode);
}

}  // namespace

std::vector<filePattern> DefaultFileSources(const std::string& logDir,
                                            const std::string& installDir) {
  std::vector<filePattern> sources = {
      {"logs", "logs", ".*", DepthLimit::Apply},
      {"etc", "/etc/", ".*-release", DepthLimit::Apply},
      {"installation", "~/.brevinode", ".*", DepthLimit::Apply},
  };
  if (!logDir.empty() && !installDir.empty()) sources[0] = {"logs", logDir, ".*", DepthLimit::None};
  return sources;
}

Result<void> FileCollector::Collect() {
  for (auto& source : sources_) {
    if (HasPrefix(source.dirName, "~")) {
      // The installation record's own path: the home directory it is kept in.
      std::string record = BREV_TRY(InstallFilePath());
      std::string home = fs::path(record).parent_path().string();
      source.dirName = home + source.dirName.substr(1);
    }
  }
  for (const auto& source : sources_) collectSource(source);
  return {};
}

void FileCollector::collectSource(const filePattern& source) {
  std::error_code ec;
  auto status = fs::symlink_status(source.dirName, ec);
  if (ec) return;
  if (!fs::is_directory(status)) {
    // A single file is walked as itself. The depth limit is about how far a
    // walk descends, so it never drops the source's own file (the record
    // may sit in a deep home directory).
    take(source, source.dirName);
    return;
  }
  fs::recursive_directory_iterator it(source.dirName, fs::directory_options::skip_permission_denied,
                                      ec);
  if (ec) return;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    std::error_code typeError;
    std::string path = it->path().string();
    if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
      // Nothing below a directory at the limit can be taken: skip the
      // descent rather than walk all of /etc.
      if (source.checkDepth == DepthLimit::Apply && !withinDepth(path + "/x"))
        it.disable_recursion_pending();
      continue;
    }
    if (source.checkDepth == DepthLimit::Apply && !withinDepth(path)) continue;
    take(source, path);
  }
}

void FileCollector::take(const filePattern& source, const std::string& path) {
  std::string base = fs::path(path).filename().string();
  if (!std::regex_search(base, std::regex(source.regEx))) return;
  if (!readable(path)) return;
  auto content = readWhole(path);
  data_[source.key + "-" + base] = content ? *content : content.error().message();
}

}  // namespace brev
