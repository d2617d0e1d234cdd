#include "config/install_record.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "common/strings.h"
#include "config/configuration.h"

namespace brev {
namespace {

struct Record {
  std::string logdir;
  std::string installdir;
  int64_t version = 2;
};

// The file's content, or nullopt when it is missing or empty.
Result<std::optional<std::string>> readRecordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(SystemError("open", path, errno));
  }
  std::stringstream content;
  content << in.rdbuf();
  if (content.str().empty()) return std::optional<std::string>();
  return std::optional<std::string>(content.str());
}

Result<Record> parseRecord(const std::string& text) {
  Record record;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return Fail("the record is not a mapping");
    if (root["logdir"]) record.logdir = root["logdir"].as<std::string>();
    if (root["installdir"]) record.installdir = root["installdir"].as<std::string>();
    if (root["version"]) record.version = root["version"].as<int64_t>();
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  return record;
}

std::string emitRecord(const Record& record) {
  YAML::Emitter out;
  auto text = [&](const std::string& value) -> YAML::Emitter& {
    if (value.empty()) return out << YAML::DoubleQuoted << value;
    return out << value;
  };
  out << YAML::BeginMap;
  out << YAML::Key << "logdir" << YAML::Value;
  text(record.logdir);
  out << YAML::Key << "installdir" << YAML::Value;
  text(record.installdir);
  out << YAML::Key << "version" << YAML::Value << record.version;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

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

Result<void> saveInstallFile() {
  auto& info = Config().InstallInfo;
  if (!info.InstallDir.empty()) {
    info.InstallDir = NormaliseInstallDir(info.InstallDir);
    info.LogDir = PathJoin(info.InstallDir, "logs");
  }
  std::string path = BREV_TRY(InstallFilePath());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec)
    return Failf("mkdir {}: {}", std::filesystem::path(path).parent_path().string(), ec.message());
  return writeAtomically(path, emitRecord(Record{info.LogDir, info.InstallDir, info.Version}));
}

Result<void> loadInstallFile() {
  auto path = InstallFilePath();
  if (!path) return {};  // no home directory: as if there were no record
  auto text = readRecordFile(*path);
  if (!text) return FailWrap("unable to read .brevinode file: {}", text.error());
  if (!*text) return {};
  auto record = parseRecord(**text);
  if (!record) return FailWrap("unable to read .brevinode file: {}", record.error());

  Configuration& config = Config();
  config.InstallInfo.LogDir = record->logdir;
  config.InstallInfo.InstallDir = record->installdir;
  config.InstallInfo.Version = record->version;
  if (!config.InstallInfo.InstallDir.empty()) {
    config.InstallInfo.InstallDir = NormaliseInstallDir(config.InstallInfo.InstallDir);
    config.InstallInfo.LogDir = PathJoin(config.InstallInfo.InstallDir, "logs");
  }
  config.Kubernetes.Namespace = "tarnwick";
  if (!record->logdir.empty()) {
    std::error_code ignored;  // logging to it fails later, with a clearer error
    std::filesystem::create_directories(config.InstallInfo.LogDir, ignored);
    config.Log.Directory = record->logdir;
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
