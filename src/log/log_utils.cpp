#include "log/log_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/scope_guard.h"
#include "log/file_hook.h"

namespace brev {
namespace {

constexpr std::size_t kStampDigits = 14;

bool isBackupName(std::string_view name, std::string_view fileName) {
  if (name.size() != fileName.size() + 1 + kStampDigits) return false;
  if (name.substr(0, fileName.size()) != fileName || name[fileName.size()] != '.') return false;
  for (char c : name.substr(fileName.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct LogFileNames {
  std::vector<std::string> all;  // the current file and its backups
  std::string oldestBackup;      // empty when there is none
};

// The non-directory entries of `directory` named `fileName` or
// `fileName`.<14 digits>.
Result<LogFileNames> getLogFileNames(const std::string& directory, const std::string& fileName) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return Fail(SystemError("open", directory, errno));
  LogFileNames names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    bool backup = isBackupName(name, fileName);
    if (name != fileName && !backup) continue;
    struct stat info {};
    std::string path = directory + "/" + name;
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    names.all.push_back(name);
    // Equal lengths, so the smallest name holds the smallest stamp.
    if (backup && (names.oldestBackup.empty() || name < names.oldestBackup)) {
      names.oldestBackup = name;
    }
    errno = 0;
  }
  int readError = errno;
  ::closedir(dir);
  if (readError != 0) return Fail(SystemError("readdirent", directory, readError));
  return names;
}

std::string backupStamp(std::time_t modified) {
  std::tm local{};
  localtime_r(&modified, &local);
  return fmt::format("{}{:02}{:02}{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

Result<void> copyAll(int in, int out, const std::string& from, const std::string& to) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", from, errno));
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(SystemError("write", to, errno));
      done += w;
    }
  }
}

// Copies the log `from` to the backup `to` with the log's own mode, flushed
// to disk so the previous run's log survives a crash right after rotation.
// The copy is written under a fresh name and renamed into place: whatever
// sits at `to` (a link planted there by someone else) is replaced, never
// written through, and a copy that fails half-way (a full disk) leaves no
// backup behind.
Result<void> copyToDisk(const std::string& from, const std::string& directory,
                        const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Fail(SystemError("open", from, errno));
  struct stat source {};
  if (::fstat(in.get(), &source) != 0) return Fail(SystemError("stat", from, errno));
  BREV_CHECK(CheckLogFileStatus(from, source));

  std::string temp = directory + "/.backup.XXXXXX";
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return Fail(SystemError("create", temp, errno));
  Result<void> result = copyAll(in.get(), out.get(), from, temp);
  if (result && ::fchmod(out.get(), source.st_mode & 07777) != 0) {
    result = Fail(SystemError("chmod", temp, errno));
  }
  if (result && ::fsync(out.get()) != 0) result = Fail(SystemError("sync", to, errno));
  int closed = ::close(out.release());
  if (result && closed != 0) result = Fail(SystemError("close", to, errno));
  if (result && ::rename(temp.c_str(), to.c_str()) != 0) {
    result = Fail(SystemError("rename", to, errno));
  }
  if (!result) ::unlink(temp.c_str());
  return result;
}

Result<void> backupLog(const LogOptions& options) {
  struct stat current {};
  if (::lstat(options.Path.c_str(), &current) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SystemError("stat", options.Path, errno));
  }
  BREV_CHECK(CheckLogFileStatus(options.Path, current));
  auto names = BREV_TRY(getLogFileNames(options.Directory, options.FileName));
  if (names.all.empty()) return {};

  std::string stamp = backupStamp(current.st_mtim.tv_sec);
  if (static_cast<int64_t>(names.all.size()) >= options.MaxCount && !names.oldestBackup.empty()) {
    std::string oldest = options.Directory + "/" + names.oldestBackup;
    if (::unlink(oldest.c_str()) != 0) return Fail(SystemError("remove", oldest, errno));
  }
  return copyToDisk(options.Path, options.Directory,
                    options.Directory + "/" + options.FileName + "." + stamp);
}

}  // namespace

Result<void> logUtils::SetupLogFile(const LogOptions& options) {
  struct stat info {};
  if (::stat(options.Directory.c_str(), &info) != 0 && errno == ENOENT) {
    if (::mkdir(options.Directory.c_str(), 0755) != 0) {
      return Fail(SystemError("mkdir", options.Directory, errno));
    }
  }
  return backupLog(options);
}

std::unique_ptr<LogUtils> DefaultService<LogUtils>::Make() { return std::make_unique<logUtils>(); }

}  // namespace brev
