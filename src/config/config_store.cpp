#include "config/config_store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace brev {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

void ConfigStore::BindFlag(std::string_view key, Flag flag) { flags_[lower(key)] = std::move(flag); }

void ConfigStore::SetDefault(std::string_view key, std::string value) {
  defaults_[lower(key)] = std::move(value);
}

std::optional<YAML::Node> ConfigStore::lookup(const std::string& key) const {
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second.changed()) return YAML::Node(flag->second.value());
  bool known = flag != flags_.end() || defaults_.count(key) != 0 || file_.count(key) != 0;
  if (automaticEnv_ && known) {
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

// ReadInConfig and Unmarshal arrive with configuration loading.
namespace brev {
Result<void> ConfigStore::ReadInConfig(const std::string&) { return {}; }
Result<void> ConfigStore::Unmarshal(Configuration&) const { return {}; }
}  // namespace brev
