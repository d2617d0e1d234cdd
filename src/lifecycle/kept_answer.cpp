/*
 * Keeps the cloud's answer in one file, made of a JSON header line followed by the encoded
 * bootstrap objects. WriteKeptAnswer fills a temporary file, syncs it and renames it over the
 * target, so a reader finds either the earlier answer or the complete new one. ReadKeptAnswer
 * checks the file it has opened before it reads, then splits the content at the first newline. The
 * header format is shared by both and must change in both together.
 */
#include "lifecycle/kept_answer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/scope_guard.h"
#include "common/secure_memory.h"
#include "config/install_record.h"

namespace brev {
namespace {

// The first line: what the answer is for. The rest: the objects.
std::string headerLine(const KeptAnswer& answer) {
  nlohmann::json header = {{"command", answer.command},
                           {"code", answer.codeDigest},
                           {"k3sInstalled", answer.k3sInstalled}};
  // dump() without an indent writes a single line and escapes newlines inside strings, so the
  // first '\n' in the file is sure to end the header.
  return header.dump() + "\n";
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  // write may accept only part of the data. If it takes 60 of 100 bytes, the view shrinks to the
  // other 40 and the loop goes on.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A call interrupted by a signal before it wrote anything is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", path, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Nothing but a regular file of our own may stand at `path`.
Result<void> refuseForeign(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a link is found even when its target is missing.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SystemError("stat", path, errno));
  }
  if (S_ISLNK(info.st_mode)) return Failf("{} is a symbolic link; it was left alone", path);
  if (!S_ISREG(info.st_mode)) return Failf("{} is not a regular file; it was left alone", path);
  return {};
}

}  // namespace

bool KeptAnswerExists(const std::string& path) {
  struct stat info {};
  // Any lstat failure counts as no answer, not only a missing file. The content is not examined.
  return ::lstat(path.c_str(), &info) == 0;
}

// An empty code still gives a full digest, so a caller that wants the empty codeDigest must leave
// the field alone.
std::string CodeDigest(std::string_view code) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(code.data(), code.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits for each byte keep leading zeros: 0x0a becomes "0a", and the 32 bytes of SHA-256
  // give 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<void> WriteKeptAnswer(const std::string& path, const KeptAnswer& answer) {
  // This check comes first because the rename at the end would replace a link standing at `path`.
  BREV_CHECK(refuseForeign(path));
  // Encoding precedes the creation of the file, so a failure here leaves no temporary behind.
  SecureBytes objects = BREV_TRY(answer.objects.Encode());
  // mkstemp creates the file exclusively (O_EXCL, so never through a link)
  // with mode 0600, in the same directory so that the rename is atomic.
  std::string temporary = path + ".new-XXXXXX";
  // mkostemp replaces the X characters in the string itself; from here on `temporary` is the real
  // name, which the clean-up needs.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("create", temporary, errno));
  // Callers build the SystemError argument before this body runs, so errno is read before close
  // and unlink can change it.
  auto abandon = [&](Error error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return Fail(std::move(error));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(SystemError("chmod", temporary, errno));
  if (auto written = writeAll(fd, headerLine(answer), temporary); !written) {
    return abandon(written.error());
  }
  if (auto written = writeAll(fd, objects.view(), temporary); !written) {
    return abandon(written.error());
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return abandon(SystemError("sync", temporary, errno));
  // `abandon` is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return Fail(SystemError("close", temporary, error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return Fail(SystemError("rename", path, error));
  }
  return {};
}

Result<std::optional<KeptAnswer>> ReadKeptAnswer(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<KeptAnswer>();
    if (errno == ELOOP) return Failf("{} is a symbolic link; it was not read", path);
    return Fail(SystemError("open", path, errno));
  }
  UniqueFd closer(fd);
  struct stat info {};
  // fstat asks about the open descriptor, so the file that is checked is the very file that is
  // read, even if the path changes meanwhile.
  if (::fstat(fd, &info) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return Failf("{} is not a regular file; it was not read", path);
  // The mask 077 covers the group and other bits: mode 0640 leaves 040 and is refused, while 0600
  // leaves 0.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return Failf("{} is not private to this user (owner {}, mode {:o}); it was not read", path,
                 info.st_uid, info.st_mode & 07777);
  }
  // Sized once, so no outgrown buffer keeps a piece of the secrets.
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  ScopeExit wipe([&text] { SecureZero(text); });
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", path, errno));
    // The file may have become shorter since fstat; the text is then cut to what was read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);

  auto newline = text.find('\n');
  if (newline == std::string::npos) return Failf("{} is damaged: no header line", path);
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value,
  // tested next.
  auto header = nlohmann::json::parse(std::string_view(text).substr(0, newline), nullptr, false);
  if (header.is_discarded() || !header.is_object() || !header.contains("command") ||
      !header["command"].is_string() || !header.contains("code") || !header["code"].is_string() ||
      !header.contains("k3sInstalled") || !header["k3sInstalled"].is_boolean()) {
    return Failf("{} is damaged: its header does not decode", path);
  }
  KeptAnswer answer;
  answer.command = header["command"].get<std::string>();
  answer.codeDigest = header["code"].get<std::string>();
  answer.k3sInstalled = header["k3sInstalled"].get<bool>();
  // The header turns into white space, which the objects' decoder skips:
  // the secrets are never copied out of the one buffer that is wiped.
  std::fill(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(newline) + 1, ' ');
  auto objects = BootstrapObjects::Decode(text);
  // The doubled braces survive fmt::format as "{}", which FailWrap then fills with the decoder's
  // error.
  if (!objects) return FailWrap(fmt::format("{} is damaged: {{}}", path), objects.error());
  answer.objects = std::move(*objects);
  return std::optional<KeptAnswer>(std::move(answer));
}

Result<void> RemoveKeptAnswer(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(SystemError("remove", path, errno));
  }
  return {};
}

}  // namespace brev
