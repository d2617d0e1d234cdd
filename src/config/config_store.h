#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"
#include "config/configuration.h"

namespace brev {

// The kind of the error for a configuration file that others could control.
inline constexpr const char* kUnsafeConfigFile = "UNSAFE_CONFIG_FILE";

// The layered key-value store behind the configuration. Keys such as
// "setting.timeoutseconds" are compared without case. Precedence, highest
// first: a flag given on the command line, the environment variable named
// by the upper-cased key (with automatic lookup on), the configuration
// file, a store default, the default of a bound flag that was not given.
class ConfigStore {
 public:
  // A flag bound to a key: whether it was given, and its value as text
  // (the flag's default when not given). A flag that holds a secret has
  // `secret` instead, a view of its guarded value, so that the text never
  // passes through a plain string.
  struct Flag {
    std::function<bool()> changed;
    std::function<std::string()> value;
    std::function<std::string_view()> secret = {};
  };

  void BindFlag(std::string_view key, Flag flag);
  void SetDefault(std::string_view key, std::string value);
  // Makes every key the store knows also look in the environment.
  void AutomaticEnv() { automaticEnv_ = true; }

  // Reads "config" (config.yaml, config.yml, config.json, … or no
  // extension) from `directory`. No such file is not an error. A file that
  // belongs to neither root nor the invoking user (SUDO_UID when set), or
  // that group or others may write, is refused with an error of kind
  // kUnsafeConfigFile.
  Result<void> ReadInConfig(const std::string& directory);
  // Takes `content` as the configuration file's text (a YAML mapping of
  // sections), replacing what an earlier read found.
  Result<void> ReadConfigText(const std::string& content);

  // The winning value of `key` as text; nullopt when no source has it, and
  // always for a secret's key (a code, passphrase or PIN), which is only
  // ever decoded into its guarded field.
  std::optional<std::string> GetString(std::string_view key) const;

  // Decodes every known key "section.field" into the record by field name,
  // ignoring case; a value of the wrong type is an error.
  Result<void> Unmarshal(Configuration& config) const;

  // The keys of the configuration file that no setting has (lower case,
  // "section.field" or a top-level name), in key order, each with the nearest known key when one is
  // close enough ("" when none is): a typo is reported instead of silently ignored.
  struct UnknownKey {
    std::string key;
    std::string nearest;
  };
  std::vector<UnknownKey> UnknownFileKeys() const;
  // The base name of the configuration file read ("config.yaml"), or "".
  const std::string& FileName() const { return fileName_; }

  // Forgets bindings, defaults and the file (tests, and each new run).
  void Reset();

 private:
  std::optional<YAML::Node> lookup(const std::string& key) const;
  // The winning value of a secret's key, in the order of lookup; nullopt
  // when no source has it or when the file's value is not text (decoding
  // that node reports it).
  std::optional<GuardedText> lookupSecret(const std::string& key) const;

  bool automaticEnv_ = false;
  std::map<std::string, Flag> flags_;
  std::map<std::string, std::string> defaults_;
  std::map<std::string, YAML::Node> file_;  // flattened "section.field" → value
  // The file's secrets, taken out of the YAML tree as soon as it is read
  // (the tree's copies are zeroed).
  std::map<std::string, GuardedText> fileSecrets_;
  std::string fileName_;
};

// "unknown key \"setting.timeoutsecond\" in config.yaml is ignored; did you
// mean setting.timeoutseconds?" for each unknown key of the file read by
// the process-wide store; keys only, never their values.
std::vector<std::string> UnknownConfigKeyWarnings();

// The process-wide store.
ConfigStore& Store();

}  // namespace brev
