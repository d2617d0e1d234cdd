#include "diagnostics/file_collector.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "common/strings.h"
#include "config/install_record.h"

namespace brev {
namespace {

namespace fs = std::filesystem;

bool withinDepth(const std::string& path) { return std::count(path.begin(), path.end(), '/') < 3; }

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
  struct stat st {};
  if (::lstat(source.dirName.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    // A single file is walked as itself. The depth limit is about how far a
    // walk descends, so it never drops the source's own file (the record
    // may sit in a deep home directory).
    take(source, source.dirName);
    return;
  }
  std::error_code ec;
  // Directory links are not followed (the iterator's default), so nothing
  // outside the source's own tree is reached.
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
  // Regular files only. A symbolic link is followed only when root made it
  // (as /etc/os-release often is): a link planted in a source by any other
  // user who can write there must not put a file that user may not read
  // into the archive. FIFOs, sockets and devices would block or never end.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  std::string file = path;
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != 0) return;
    std::error_code ec;
    file = fs::canonical(path, ec).string();
    if (ec || ::lstat(file.c_str(), &st) != 0) return;
  }
  if (!S_ISREG(st.st_mode)) return;
  // The bytes are streamed when the archive is written, from this very file.
  data_[source.key + "-" + base] = CollectorEntry::File(file, st.st_dev, st.st_ino);
}

}  // namespace brev
