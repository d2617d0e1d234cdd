#include "config/config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/regular_file.h"
#include "common/scope_guard.h"
#include "common/strings.h"
#include "config/config_fields.h"

namespace brev {
namespace {

std::string lower(std::string_view s) { return ToLower(s); }
std::string upper(std::string_view s) { return ToUpper(s); }

// The configuration file: base name "config" with one of the extensions the
// store knows, or none; the first one found in this order is read.
constexpr const char* kConfigExtensions[] = {".json",  ".toml", ".yaml", ".yml",    ".properties",
                                             ".props", ".prop", ".hcl",  ".tfvars", ".dotenv",
                                             ".env",   ".ini",  ""};

std::optional<std::filesystem::path> findConfigFile(const std::string& directory) {
  for (const char* ext : kConfigExtensions) {
    std::filesystem::path candidate =
        std::filesystem::path(directory) / (std::string("config") + ext);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Flattens a top-level mapping into "section.field" keys; deeper values
// (e.g. a proxyValues map) stay whole.
void flatten(const YAML::Node& root, std::map<std::string, YAML::Node>& out) {
  for (const auto& top : root) {
    std::string key = lower(top.first.Scalar());
    if (top.second.IsMap()) {
      for (const auto& field : top.second) {
        out[key + "." + lower(field.first.Scalar())] = field.second;
      }
    } else {
      out[key] = top.second;
    }
  }
}

// Far more than any settings file needs, little enough to hold in memory.
constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// The user who ran the tool: the one sudo names, else the real user.
uid_t invokingUser() {
  if (const char* sudo = std::getenv("SUDO_UID"); sudo != nullptr && *sudo != '\0') {
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(sudo, &end, 10);
    if (errno == 0 && *end == '\0' && uid <= static_cast<uid_t>(-1) - 1) {
      return static_cast<uid_t>(uid);
    }
  }
  return getuid();
}

// The file steers where root writes (log files, kubeconfig, bundles), so
// only root or the operator who ran the tool may control it, as ssh demands
// of its own files.
Result<void> checkConfigFileOwner(const std::string& path, const struct stat& info) {
  if (info.st_uid != 0 && info.st_uid != invokingUser()) {
    return Fail(Error(fmt::format("refusing to read {}: it belongs to user {}, neither root nor "
                                  "the user running brevctl; remove it or change its owner",
                                  path, info.st_uid))
                    .WithKind(kUnsafeConfigFile));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Error(fmt::format("refusing to read {}: other users can write to it (mode {:04o}); "
                                  "remove their write access with chmod go-w {}",
                                  path, info.st_mode & 07777, path))
                    .WithKind(kUnsafeConfigFile));
  }
  return {};
}

// The field a secret's key (lower case) decodes into; null for any other
// key.
const ConfigField* secretField(const std::string& key) {
  for (const ConfigField& field : ConfigFields()) {
    if (field.secret != nullptr && lower(std::string(field.section) + "." + field.name) == key) {
      return &field;
    }
  }
  return nullptr;
}

// Moves the file's secrets out of the YAML tree into guarded memory and
// zeroes the tree's copy of each; a value that is not text stays for
// decoding to report.
void takeSecrets(std::map<std::string, YAML::Node>& file,
                 std::map<std::string, GuardedText>& secrets) {
  for (auto it = file.begin(); it != file.end();) {
    if (secretField(it->first) == nullptr || !it->second.IsScalar()) {
      ++it;
      continue;
    }
    // The scalar is the tree's own string, shared by every copy of the node.
    auto& scalar = const_cast<std::string&>(it->second.Scalar());
    secrets[it->first] = GuardedText(scalar);
    SecureZero(scalar);
    it = file.erase(it);
  }
}

}  // namespace

void ConfigStore::BindFlag(std::string_view key, Flag flag) {
  flags_[lower(key)] = std::move(flag);
}

void ConfigStore::SetDefault(std::string_view key, std::string value) {
  defaults_[lower(key)] = std::move(value);
}

std::optional<YAML::Node> ConfigStore::lookup(const std::string& key) const {
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second.changed()) return YAML::Node(flag->second.value());
  // An empty variable and a key written with no value ("kubeconfig:")
  // leave the setting to the next source, as if they were not there.
  if (automaticEnv_) {
    if (const char* env = std::getenv(upper(key).c_str()); env != nullptr && *env != '\0') {
      return YAML::Node(std::string(env));
    }
  }
  if (auto f = file_.find(key); f != file_.end() && !f->second.IsNull()) return f->second;
  if (auto d = defaults_.find(key); d != defaults_.end()) return YAML::Node(d->second);
  if (flag != flags_.end()) return YAML::Node(flag->second.value());
  return std::nullopt;
}

std::optional<GuardedText> ConfigStore::lookupSecret(const std::string& key) const {
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second.changed()) {
    if (flag->second.secret) return GuardedText(flag->second.secret());
    std::string text = flag->second.value();
    GuardedText secret(text);
    SecureZero(text);
    return secret;
  }
  if (automaticEnv_) {
    if (const char* env = std::getenv(upper(key).c_str()); env != nullptr && *env != '\0') {
      return GuardedText(env);
    }
  }
  if (auto f = fileSecrets_.find(key); f != fileSecrets_.end()) return f->second;
  if (auto f = file_.find(key); f != file_.end() && !f->second.IsNull()) return std::nullopt;
  if (auto d = defaults_.find(key); d != defaults_.end()) return GuardedText(d->second);
  if (flag != flags_.end()) {
    // A secret flag's default is always empty.
    return flag->second.secret ? GuardedText() : GuardedText(flag->second.value());
  }
  return std::nullopt;
}

std::optional<std::string> ConfigStore::GetString(std::string_view key) const {
  if (secretField(lower(key)) != nullptr) return std::nullopt;
  auto node = lookup(lower(key));
  if (!node || !node->IsScalar()) return std::nullopt;
  return node->Scalar();
}

Result<void> ConfigStore::ReadInConfig(const std::string& directory) {
  file_.clear();  // a re-read replaces what an earlier read found
  fileSecrets_.clear();
  fileName_.clear();
  auto path = findConfigFile(directory);
  if (!path) return {};
  struct stat info {};
  std::string content = BREV_TRY(ReadRegularFile(path->string(), kMaxConfigFileBytes, &info));
  // The text may hold secrets; only their guarded copies may outlive it.
  ScopeExit wipe([&content] { SecureZero(content); });
  BREV_CHECK(checkConfigFileOwner(path->string(), info));
  BREV_CHECK(ReadConfigText(content));
  fileName_ = path->filename().string();
  return {};
}

Result<void> ConfigStore::ReadConfigText(const std::string& content) {
  file_.clear();
  fileSecrets_.clear();
  fileName_ = "config.yaml";
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return Failf("While parsing config: {}", e.what());
  }
  if (root.IsNull()) return {};
  if (!root.IsMap()) return Fail("While parsing config: the document is not a mapping of settings");
  flatten(root, file_);
  takeSecrets(file_, fileSecrets_);
  return {};
}

Result<void> ConfigStore::Unmarshal(Configuration& config) const {
  // Only keys the store knows take part: bound flags, defaults and the file.
  std::set<std::string> keys;
  for (const auto& [key, _] : flags_) keys.insert(key);
  for (const auto& [key, _] : defaults_) keys.insert(key);
  for (const auto& [key, _] : file_) keys.insert(key);
  for (const auto& [key, _] : fileSecrets_) keys.insert(key);

  for (const ConfigField& field : ConfigFields()) {
    std::string key = lower(std::string(field.section) + "." + field.name);
    if (keys.count(key) == 0) continue;
    if (field.secret != nullptr) {
      if (auto secret = lookupSecret(key)) {
        *field.secret(config) = std::move(*secret);
        continue;
      }
    }
    auto value = lookup(key);
    if (!value) continue;
    BREV_CHECK(field.decode(config, *value));
  }
  return {};
}

std::vector<ConfigStore::UnknownKey> ConfigStore::UnknownFileKeys() const {
  std::vector<std::string> known;
  for (const ConfigField& field : ConfigFields()) {
    known.push_back(lower(std::string(field.section) + "." + field.name));
  }
  // Top-level names that other parts of the tool look up in the store.
  for (const char* name : {"brevinode_cluster_cidr", "brevinode_service_cidr", "logger_type",
                           "hostcommandtimeout", "brevinode_k3s_install_cmd"}) {
    known.emplace_back(name);
  }
  std::vector<UnknownKey> unknown;
  for (const auto& [key, _] : file_) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    unknown.push_back({key, NearestWord(key, known)});
  }
  return unknown;
}

void ConfigStore::Reset() {
  automaticEnv_ = false;
  flags_.clear();
  defaults_.clear();
  file_.clear();
  fileSecrets_.clear();
  fileName_.clear();
}

std::vector<std::string> UnknownConfigKeyWarnings() {
  std::vector<std::string> warnings;
  for (const auto& [key, nearest] : Store().UnknownFileKeys()) {
    std::string text =
        fmt::format("unknown key {} in {} is ignored", Quote(key), Store().FileName());
    if (!nearest.empty()) text += fmt::format("; did you mean {}?", nearest);
    warnings.push_back(std::move(text));
  }
  return warnings;
}

ConfigStore& Store() {
  static ConfigStore store;
  return store;
}

}  // namespace brev
