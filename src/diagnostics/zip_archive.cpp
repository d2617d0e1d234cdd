/*
 * Writes collected data into a zip archive through libzip. WriteSupportBundle opens the archive
 * and calls addMember for each entry, which hands text over as a buffer and a file as a FileMember
 * whose callback libzip drives. Adding a member reads nothing from its file: that happens inside
 * zip_close, which has each FileMember open, read and close. The collectors and `topLevel` must
 * therefore stay alive and unchanged until WriteSupportBundle returns.
 */
#include "diagnostics/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace brev {
namespace {

// Returns a copy, because the string belongs to the error and is gone after zip_error_fini.
std::string zipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

// A member read from a file only while libzip writes it: opened then
// (never through a symbolic link, and only when it is still the regular
// file the collector saw), read in pieces, closed. When the file cannot be
// taken, the member holds the reason instead, so one unreadable file does
// not cost the whole bundle.
class FileMember {
 public:
  explicit FileMember(const CollectorEntry& entry) : entry_(entry) { zip_error_init(&error_); }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    return static_cast<FileMember*>(state)->handle(data, length, cmd);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      // Reports success even when the file could not be taken: libzip then goes on to read, and
      // read() supplies the reason as content.
      case ZIP_SOURCE_OPEN: open(); return 0;
      case ZIP_SOURCE_READ: return read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        // The size is not known ahead: the file may still grow.
        auto* st = static_cast<zip_stat_t*>(data);
        // Leaves every field marked as not valid, so libzip learns no size and reads until it gets
        // 0.
        zip_stat_init(st);
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, length);
      // The last command libzip sends: it owns the object once a source was made from it and gives
      // it up here. No member may be touched after `delete this`.
      case ZIP_SOURCE_FREE:
        if (fd_ >= 0) ::close(fd_);
        zip_error_fini(&error_);
        delete this;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

  // Resets the state, so a repeated open starts from the beginning. Afterwards either `fd_` is
  // valid or `instead_` holds the reason, and read() chooses between them by `fd_` alone.
  void open() {
    instead_.clear();
    offset_ = 0;
    fd_ = ::open(entry_.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      instead_ = SystemError("open", entry_.file, errno).message();
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
        (entry_.inode != 0 && (st.st_dev != entry_.device || st.st_ino != entry_.inode))) {
      ::close(fd_);
      fd_ = -1;
      instead_ = fmt::format("{} changed after it was collected and was not taken", entry_.file);
    }
  }

  zip_int64_t read(char* data, zip_uint64_t length) {
    if (fd_ < 0) {
      // With a reason of 50 bytes and room for 8,192, the first call copies 50 and the next finds
      // 0 left, which libzip takes as the end.
      size_t n = std::min<size_t>(length, instead_.size() - offset_);
      std::memcpy(data, instead_.data() + offset_, n);
      offset_ += n;
      return static_cast<zip_int64_t>(n);
    }
    for (;;) {
      ssize_t n = ::read(fd_, data, length);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      // Unlike a failed open, an error in the middle of a file is passed to libzip, which makes
      // zip_close fail.
      zip_error_set(&error_, ZIP_ER_READ, errno);
      return -1;
    }
  }

  const CollectorEntry& entry_;
  int fd_ = -1;
  std::string instead_;
  size_t offset_ = 0;
  zip_error_t error_{};
};

Result<void> addMember(zip_t* archive, const std::string& name, const CollectorEntry& entry) {
  zip_source_t* source = nullptr;
  if (entry.file.empty()) {
    // The last argument of 0 leaves the text in the entry's ownership: libzip uses it in place and
    // does not free it.
    source = zip_source_buffer(archive, entry.text.data(), entry.text.size(), 0);
  } else {
    auto* member = new FileMember(entry);
    source = zip_source_function(archive, FileMember::Callback, member);
    // Without a source libzip never sends ZIP_SOURCE_FREE, so the object has to be deleted here.
    if (source == nullptr) delete member;
  }
  if (source == nullptr) return Failf("adding {}: {}", name, zip_strerror(archive));
  zip_int64_t index =
      zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // A failed zip_file_add leaves the source with the caller, and freeing it also deletes a
    // FileMember through its callback. After success the archive owns the source, so the failure
    // below frees nothing.
    zip_source_free(source);
    return Failf("adding {}: {}", name, zip_strerror(archive));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(archive, i, 0, 0) != 0) {
    return Failf("adding {}: {}", name, zip_strerror(archive));
  }
  return {};
}

}  // namespace

std::string SupportBundlePath(const std::string& directory,
                              std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m-%d-%Y_%H:%M:%S", &local);
  return fmt::format("{}{}Brevinode-supportbundle-{}.zip", directory, '/', stamp);
}

Result<void> WriteSupportBundle(const std::string& path,
                                const std::vector<std::unique_ptr<Collector>>& collectors,
                                const CollectorData& topLevel) {
  int errorCode = 0;
  // libzip writes to a temporary file beside `path` and renames it on close.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
  // There is no archive to ask for the error, so its text is made from the code alone.
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, errorCode);
    std::string text = zipErrorText(&error);
    zip_error_fini(&error);
    return Failf("open {}: {}", path, text);
  }
  for (const auto& collector : collectors) {
    for (const auto& [entry, content] : collector->GetData()) {
      auto added = addMember(archive, collector->GetName() + "/" + entry, content);
      if (!added) {
        // Releases the archive together with the sources added so far, without writing anything to
        // `path`.
        zip_discard(archive);
        return added;
      }
    }
  }
  for (const auto& [entry, content] : topLevel) {
    if (auto added = addMember(archive, entry, content); !added) {
      zip_discard(archive);
      return added;
    }
  }
  // A failed close leaves the archive open, so its error text is copied first and zip_discard must
  // then release it.
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return Failf("write {}: {}", path, text);
  }
  // Logs and the installation record: for root's eyes only.
  if (::chmod(path.c_str(), 0600) != 0) return Fail(SystemError("chmod", path, errno));
  return {};
}

}  // namespace brev
