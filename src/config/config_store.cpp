#include "config/config_store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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
  if (automaticEnv_) {
    if (const char* env = std::getenv(upper(key).c_str()); env != nullptr) {
      return YAML::Node(std::string(env));
    }
  }
  if (auto f = file_.find(key); f != file_.end()) return f->second;
  if (auto d = defaults_.find(key); d != defaults_.end()) return YAML::Node(d->second);
  if (flag != flags_.end()) return YAML::Node(flag->second.value());
  return std::nullopt;
}

std::optional<std::string> ConfigStore::GetString(std::string_view key) const {
  auto node = lookup(lower(key));
  if (!node || !node->IsScalar()) return std::nullopt;
  return node->Scalar();
}

Result<void> ConfigStore::ReadInConfig(const std::string& directory) {
  file_.clear();  // a re-read replaces what an earlier read found
  auto path = findConfigFile(directory);
  if (!path) return {};
  std::ifstream in(*path);
  if (!in) return Fail(SystemError("open", path->string(), errno));
  std::stringstream content;
  content << in.rdbuf();
  YAML::Node root;
  try {
    root = YAML::Load(content.str());
  } catch (const YAML::Exception& e) {
    return Failf("While parsing config: {}", e.what());
  }
  if (root.IsNull()) return {};
  if (!root.IsMap()) return Fail("While parsing config: the document is not a mapping of settings");
  flatten(root, file_);
  return {};
}

Result<void> ConfigStore::Unmarshal(Configuration& config) const {
  // Only keys the store knows take part: bound flags, defaults and the file.
  std::set<std::string> keys;
  for (const auto& [key, _] : flags_) keys.insert(key);
  for (const auto& [key, _] : defaults_) keys.insert(key);
  for (const auto& [key, _] : file_) keys.insert(key);

  for (const ConfigField& field : ConfigFields()) {
    std::string key = lower(std::string(field.section) + "." + field.name);
    if (keys.count(key) == 0) continue;
    auto value = lookup(key);
    if (!value) continue;
    BREV_CHECK(field.decode(config, *value));
  }
  return {};
}

void ConfigStore::Reset() {
  automaticEnv_ = false;
  flags_.clear();
  defaults_.clear();
  file_.clear();
}

ConfigStore& Store() {
  static ConfigStore store;
  return store;
}

}  // namespace brev
