#include "config/install_record.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "common/regular_file.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "config/appliance_names.h"
#include "config/configuration.h"

namespace brev {
namespace {

// The record is three short lines; anything near this size is not one.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The file's content, or nullopt when it is missing or empty.
Result<std::optional<std::string>> readRecordFile(const std::string& path) {
  auto content = ReadRegularFile(path, kMaxRecordBytes);
  if (!content) {
    if (content.error().Is("ENOENT")) return std::optional<std::string>();
    return Fail(content.error());
  }
  if (content->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*content));
}

// A key written without a value ("installdir:") reads as the empty text,
// not as the word "null" that yaml-cpp would make of it.
std::string recordText(const YAML::Node& node) {
  if (node.IsNull()) return "";
  return node.as<std::string>();
}

}  // namespace

Result<std::optional<InstallInfo>> ParseInstallRecord(const std::string& text) {
  InstallInfo record{"", "", 2};
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return std::optional<InstallInfo>();
    if (!root.IsMap()) return Fail("the record is not a mapping");
    if (root["logdir"]) record.LogDir = recordText(root["logdir"]);
    if (root["installdir"]) record.InstallDir = recordText(root["installdir"]);
    if (YAML::Node version = root["version"]; version && !recordText(version).empty()) {
      record.Version = version.as<int64_t>();
    }
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  return std::optional<InstallInfo>(std::move(record));
}

namespace {

// `text` quoted, every byte that is not printable ASCII written as \xNN
// so that the operator sees which ones they are.
std::string quoteBytes(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::string> FormatInstallRecord(const InstallInfo& record) {
  for (const std::string* dir : {&record.LogDir, &record.InstallDir}) {
    // YAML text is UTF-8: the emitter would turn any other byte into U+FFFD,
    // and the record would then name a directory that does not exist.
    if (!IsValidUtf8(*dir)) {
      return Failf("cannot record the directory {}: it is not valid UTF-8", quoteBytes(*dir));
    }
  }
  YAML::Emitter out;
  // A plain scalar loses leading and trailing blanks and folds line breaks
  // and tabs; such a value is written double-quoted, with escapes, so that
  // it reads back byte for byte.
  auto text = [&](const std::string& value) -> YAML::Emitter& {
    bool plainIsLossy = value.empty() || value.front() == ' ' || value.back() == ' ' ||
                        std::any_of(value.begin(), value.end(), [](char c) {
                          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                        });
    if (plainIsLossy) return out << YAML::DoubleQuoted << value;
    return out << value;
  };
  out << YAML::BeginMap;
  out << YAML::Key << "logdir" << YAML::Value;
  text(record.LogDir);
  out << YAML::Key << "installdir" << YAML::Value;
  text(record.InstallDir);
  out << YAML::Key << "version" << YAML::Value << record.Version;
  out << YAML::EndMap;
  std::string written = std::string(out.c_str()) + "\n";
  // The emitter replaces a few code points (the noncharacters U+FFFE,
  // U+FFFF and the like) inside double quotes; a record that would name
  // another directory when read back is refused instead of written.
  auto back = ParseInstallRecord(written);
  for (auto [dir, read] : {std::pair{&record.LogDir, &InstallInfo::LogDir},
                           std::pair{&record.InstallDir, &InstallInfo::InstallDir}}) {
    if (!back || !*back || (**back).*read != *dir) {
      return Failf("cannot record the directory {}: YAML cannot hold it byte for byte",
                   quoteBytes(*dir));
    }
  }
  return written;
}

namespace {

// Writes `content` to a new file beside `path` and renames it into place,
// so the old record stays whole until the new one is complete on disk.
Result<void> writeAtomically(const std::string& path, const std::string& content) {
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) return Fail(SystemError("create", temp, errno));
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlink(temp.c_str());
      return Fail(SystemError("write", temp, err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return Fail(SystemError("write", temp, err));
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return Fail(SystemError("rename", temp, err));
  }
  return {};
}

}  // namespace

std::string NormaliseInstallDir(std::string dir) {
  std::string out;
  for (std::size_t i = 0; i < dir.size();) {
    if (dir.compare(i, 2, "//") == 0) {
      out += '/';
      i += 2;
    } else {
      out += dir[i++];
    }
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> InstallFilePath() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return PathJoin(home, ".brevinode");
  if (const passwd* pw = getpwuid(geteuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
    return PathJoin(pw->pw_dir, ".brevinode");
  }
  return Fail("$HOME is not defined");
}

Result<std::string> KeptAnswerPath() { return BREV_TRY(InstallFilePath()) + "-answer"; }

bool UnfinishedInstallationKept() {
  auto path = KeptAnswerPath();
  struct stat info {};
  return path && ::lstat(path->c_str(), &info) == 0;
}

Result<void> saveInstallFile() {
  auto& info = Config().InstallInfo;
  if (!info.InstallDir.empty()) {
    info.InstallDir = NormaliseInstallDir(info.InstallDir);
    info.LogDir = PathJoin(info.InstallDir, "logs");
  }
  std::string content = BREV_TRY(FormatInstallRecord(info));
  std::string path = BREV_TRY(InstallFilePath());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec)
    return Failf("mkdir {}: {}", std::filesystem::path(path).parent_path().string(), ec.message());
  return writeAtomically(path, content);
}

Result<void> loadInstallFile() {
  auto path = InstallFilePath();
  if (!path) return {};  // no home directory: as if there were no record
  auto text = readRecordFile(*path);
  if (!text) return FailWrap("unable to read .brevinode file: {}", text.error());
  if (!*text) return {};
  auto parsed = ParseInstallRecord(**text);
  if (!parsed) return FailWrap("unable to read .brevinode file: {}", parsed.error());
  if (!*parsed) return {};
  const InstallInfo* record = &**parsed;

  Configuration& config = Config();
  config.InstallInfo = *record;
  if (!config.InstallInfo.InstallDir.empty()) {
    config.InstallInfo.InstallDir = NormaliseInstallDir(config.InstallInfo.InstallDir);
    config.InstallInfo.LogDir = PathJoin(config.InstallInfo.InstallDir, "logs");
  }
  config.Kubernetes.Namespace = appliance::kNamespace;
  if (!record->LogDir.empty()) {
    std::error_code ignored;  // logging to it fails later, with a clearer error
    std::filesystem::create_directories(config.InstallInfo.LogDir, ignored);
    config.Log.Directory = record->LogDir;
    config.Log.Path = PathJoin(config.Log.Directory, config.Log.Name);
  }
  return {};
}

Result<void> createInstallFile() {
  BREV_CHECK(saveInstallFile());
  return loadInstallFile();
}

Result<void> removeInstallFile() {
  auto path = InstallFilePath();
  if (!path) return {};
  if (unlink(path->c_str()) != 0 && errno != ENOENT)
    return Fail(SystemError("remove", *path, errno));
  return {};
}

}  // namespace brev
