/*
 * Turns YAML values into typed members of the Configuration record through one table, which
 * ConfigStore walks to match keys, decode values and find secrets. A row's decode function reads
 * the node as text, parses that text for the member's type and assigns the member only once the
 * value is accepted. Secrets take a separate path: their text goes from the node into guarded
 * memory without an intermediate string, and their rows also hand out the address of the field.
 */
#include "config/config_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace brev {
namespace {

// yaml-cpp tags a quoted scalar "!" and a plain one "?". Nodes that the store builds from flags or
// environment variables carry no such tag, so they count as unquoted.
bool isQuoted(const YAML::Node& node) { return node.Tag() == "!"; }

// Text: any scalar as it is written; null is the empty text.
Result<std::string> asText(const YAML::Node& v, const std::string& field) {
  if (v.IsNull()) return std::string();
  if (!v.IsScalar())
    return Failf("'{}' expected a text value, got a {}", field, v.IsMap() ? "map" : "list");
  // The text is never reinterpreted, so a version written 1.10 stays "1.10" instead of shrinking
  // to 1.1.
  return v.Scalar();
}

// Booleans the way operators write them: 1, t, true, 0, f, false in the
// usual cases; an empty value is false.
Result<bool> asBool(const YAML::Node& v, const std::string& field) {
  auto text = asText(v, field);
  if (!text) return Fail(text.error());
  const std::string& s = *text;
  if (s.empty()) return false;
  // The match is exact: "yes", "on" and "tRUE" fall through both lists and are refused.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return Failf("cannot parse '{}' as bool: invalid syntax: \"{}\"", field, s);
}

// Tries the text as a 64-bit integer first and falls back to a floating-point reading only for
// unquoted values. An empty value is 0.
Result<int64_t> asInt(const YAML::Node& v, const std::string& field) {
  auto text = asText(v, field);
  if (!text) return Fail(text.error());
  const std::string& s = *text;
  if (s.empty()) return int64_t{0};
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE would make a good number
  // look out of range.
  errno = 0;
  char* end = nullptr;
  // Base 0 follows C prefixes: "0x1F" gives 31 and "010" gives 8.
  long long n = std::strtoll(s.c_str(), &end, 0);
  bool whole = end != s.c_str() && *end == '\0';
  // On overflow strtoll returns the nearest limit, so without this test 9223372036854775808 would
  // be stored as 9223372036854775807.
  if (whole && errno == ERANGE) {
    return Failf("cannot parse '{}' as int: value out of range: \"{}\"", field, s);
  }
  if (whole) return static_cast<int64_t>(n);
  // For 60.0 strtoll stops at the point, so the text is not whole and strtod reads it here, giving
  // 60; 1e3 gives 1000 the same way. Quoted "60.0" skips this and is a syntax error.
  if (!isQuoted(v)) {
    // A plain YAML number such as 60.0 is truncated, as a float would be;
    // one that no 64-bit integer can hold (1e22, nan, .inf) is refused
    // rather than converted into nonsense.
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() && *end == '\0') {
      // The largest int64_t, 2^63 - 1, has no exact double, so the upper bound is 2^63 itself and
      // excluded, while -2^63 is exact and allowed. Casting a double outside this range is
      // undefined behaviour.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      if (std::isfinite(d) && d >= -kLimit && d < kLimit) return static_cast<int64_t>(d);
      return Failf("cannot parse '{}' as int: value out of range: \"{}\"", field, s);
    }
  }
  return Failf("cannot parse '{}' as int: invalid syntax: \"{}\"", field, s);
}

// Time-outs end up in deadline arithmetic on nanosecond clocks: a week is
// longer than any wait of the tool, and far from any overflow.
constexpr int64_t kMaxTimeoutSeconds = 7 * 24 * 60 * 60;

// The range is checked after asInt has truncated, so 604800 and 604800.9 both pass as one week and
// 604801 is refused. An empty value passes as 0.
Result<int64_t> asSeconds(const YAML::Node& v, const std::string& field) {
  int64_t seconds = BREV_TRY(asInt(v, field));
  if (seconds < 0 || seconds > kMaxTimeoutSeconds) {
    return Failf("'{}' must be between 0 and {} seconds, got {}", field, kMaxTimeoutSeconds,
                 seconds);
  }
  return seconds;
}

Result<double> asFloat(const YAML::Node& v, const std::string& field) {
  auto text = asText(v, field);
  if (!text) return Fail(text.error());
  if (text->empty()) return 0.0;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text->c_str(), &end);
  // Both tests are needed: the first catches text with no number at all, the second trailing
  // characters, as in "22.04 LTS".
  if (end == text->c_str() || *end != '\0') {
    return Failf("cannot parse '{}' as float: invalid syntax: \"{}\"", field, *text);
  }
  // strtod accepts "nan" and "inf" as valid syntax, so finiteness is tested separately; 1e400
  // overflows and is refused here too.
  if (errno == ERANGE || !std::isfinite(d)) {
    return Failf("cannot parse '{}' as float: value out of range: \"{}\"", field, *text);
  }
  return d;
}

// Reads a map one level deep. Keys keep their case, unlike the section and field names the store
// lower-cases, and an entry with a null value stays in the map as empty text.
Result<std::map<std::string, std::string>> asTextMap(const YAML::Node& v,
                                                     const std::string& field) {
  std::map<std::string, std::string> out;
  if (v.IsNull()) return out;
  if (!v.IsMap())
    return Failf("'{}' expected a map, got unconvertible type, value: '{}'", field,
                 v.IsScalar() ? v.Scalar() : "list");
  for (const auto& kv : v) {
    // The key becomes part of the field name, so a nested list is reported as, say,
    // 'Brev.ProxyValues[no_proxy]'.
    auto value = asText(kv.second, field + "[" + kv.first.Scalar() + "]");
    if (!value) return Fail(value.error());
    out[kv.first.Scalar()] = *value;
  }
  return out;
}

// Builds the decode function for one member; Section and Member are
// pointers-to-member so each table row stays one line.
template <auto Section, auto Member, auto Decode>
Result<void> decodeInto(Configuration& config, const YAML::Node& value, const std::string& field) {
  // Decoding finishes before the member is touched, so a refused value leaves the earlier one in
  // place.
  auto decoded = Decode(value, field);
  if (!decoded) return Fail(decoded.error());
  (config.*Section).*Member = std::move(*decoded);
  return {};
}

// The member names are turned into strings, so they are also the setting names: renaming a C++
// member renames its key in the file and the environment. The lambda captures nothing, which lets
// it convert to the plain function pointer in ConfigField.
#define BREV_FIELD(SECTION, TYPE, MEMBER, DECODE)                                      \
  ConfigField {                                                                        \
#SECTION, #MEMBER, [](Configuration& c, const YAML::Node& v) -> Result<void> {       \
      return decodeInto<&Configuration::SECTION, &TYPE::MEMBER, DECODE>(c, v,           \
                                                                       #SECTION "." #MEMBER); \
    } \
  }

// A secret is text, as any other, but copied straight from the node's
// scalar into guarded memory.
template <auto Section, auto Member>
Result<void> decodeSecret(Configuration& config, const YAML::Node& v, const std::string& field) {
  // ConfigStore takes secret text out before decoding, so what it passes here is a map or list.
  // The message gives only the kind of node, never its content.
  if (!v.IsNull() && !v.IsScalar())
    return Failf("'{}' expected a text value, got a {}", field, v.IsMap() ? "map" : "list");
  (config.*Section).*Member = v.IsNull() ? std::string_view() : std::string_view(v.Scalar());
  return {};
}

// The second lambda fills ConfigField::secret. A non-null pointer there is what marks a key as
// secret to the store, which then keeps it out of GetString.
#define BREV_SECRET_FIELD(SECTION, TYPE, MEMBER)                                             \
  ConfigField {                                                                              \
#SECTION, #MEMBER,                                                                         \
        [](Configuration& c, const YAML::Node& v) -> Result<void> {                          \
          return decodeSecret<&Configuration::SECTION, &TYPE::MEMBER>(c, v,                  \
                                                                      #SECTION "." #MEMBER); \
        },                                                                                   \
        [](Configuration& c) -> GuardedText* { return &c.SECTION.MEMBER; } \
  }

Result<CloudRegion> asRegion(const YAML::Node& v, const std::string& field) {
  // Checked as the flag checks it: a region such as "EU" from the file or
  // the environment must not quietly select the US service.
  auto text = asText(v, field);
  if (!text) return Fail(text.error());
  CloudRegion region;
  if (text->empty()) return region;  // no region chosen: the default service
  // Set compares case-sensitively, so "EU" is an error while "eu" is stored.
  BREV_CHECK(region.Set(*text));
  return region;
}

}  // namespace

// Unmarshal decodes in table order and stops at the first error, so rows before the failing one
// are already stored.
const std::vector<ConfigField>& ConfigFields() {
  using S = SettingConfiguration;
  using L = LogConfiguration;
  using K = KubernetesConfiguration;
  using B = BrevConfiguration;
  using O = OsInformation;
  using I = InstallInfo;
  using H = HSMConfiguration;
  // Built once, on the first call, and constant afterwards; the store keeps pointers to its rows
  // while it works. A member without a row, such as HalvexRegistryData or ClientSet, cannot be set
  // from configuration, and its key in the file is reported as unknown. A new secret needs
  // BREV_SECRET_FIELD, or its value travels through plain strings.
  static const std::vector<ConfigField> fields = {
      BREV_FIELD(Setting, S, Silent, asBool),
      BREV_FIELD(Setting, S, Development, asBool),
      BREV_FIELD(Setting, S, SkipK8s, asBool),
      BREV_FIELD(Setting, S, SkipPairing, asBool),
      BREV_FIELD(Setting, S, KubeConfig, asText),
      BREV_FIELD(Setting, S, TimeoutSeconds, asSeconds),
      BREV_FIELD(Setting, S, NetworkInstallWaitSeconds, asSeconds),
      BREV_FIELD(Setting, S, ForceUninstall, asBool),
      BREV_FIELD(Setting, S, HalvexRegistry, asBool),
      BREV_FIELD(Setting, S, SupportBundleDirectory, asText),
      BREV_FIELD(Setting, S, HalvexRegistryFile, asText),
      BREV_FIELD(Setting, S, ForceProceed, asBool),
      BREV_FIELD(Setting, S, Reinstall, asBool),
      BREV_FIELD(Setting, S, Image, asText),
      BREV_FIELD(Setting, S, Reset, asBool),
      BREV_FIELD(Setting, S, SkipImageVerification, asBool),
      BREV_FIELD(Setting, S, BaseDirectory, asText),
      BREV_FIELD(Setting, S, SetupDirectory, asText),
      BREV_FIELD(Setting, S, CommandAction, asText),
      BREV_FIELD(Setting, S, StepCount, asInt),
      BREV_FIELD(Setting, S, BootstrapSteps, asInt),
      BREV_FIELD(Setting, S, UseServiceAccount, asBool),
      BREV_FIELD(Log, L, Level, asText),
      BREV_FIELD(Log, L, Name, asText),
      BREV_FIELD(Log, L, Directory, asText),
      BREV_FIELD(Log, L, Count, asInt),
      BREV_FIELD(Log, L, Syslog, asBool),
      BREV_FIELD(Log, L, Path, asText),
      BREV_FIELD(Kubernetes, K, Distribution, asText),
      BREV_FIELD(Kubernetes, K, Namespace, asText),
      BREV_FIELD(Kubernetes, K, Version, asText),
      BREV_FIELD(Kubernetes, K, K3sInstallURL, asText),
      BREV_FIELD(Kubernetes, K, ClusterCIDR, asText),
      BREV_FIELD(Kubernetes, K, ServiceCIDR, asText),
      BREV_FIELD(Kubernetes, K, ResolvConf, asText),
      BREV_FIELD(Brev, B, BrevName, asText),
      BREV_FIELD(Brev, B, BrevLocation, asText),
      BREV_FIELD(Brev, B, Region, asRegion),
      BREV_SECRET_FIELD(Brev, B, PairingCode),
      BREV_SECRET_FIELD(Brev, B, RecoveryCode),
      BREV_FIELD(Brev, B, DEK, asText),
      BREV_SECRET_FIELD(Brev, B, Passphrase),
      BREV_FIELD(Brev, B, CloudAPIBaseURL, asText),
      BREV_FIELD(Brev, B, Devstack, asText),
      BREV_FIELD(Brev, B, InventoryFile, asText),
      BREV_FIELD(Brev, B, StatusPort, asInt),
      BREV_FIELD(Brev, B, Docker, asBool),
      BREV_FIELD(Brev, B, HalvexRegistryURL, asText),
      BREV_FIELD(Brev, B, PrivateRegistryURL, asText),
      BREV_FIELD(Brev, B, ProxyValues, asTextMap),
      BREV_FIELD(Brev, B, UseBundle, asBool),
      BREV_FIELD(OsInfo, O, Distribution, asText),
      BREV_FIELD(OsInfo, O, Version, asFloat),
      BREV_FIELD(OsInfo, O, Architecture, asText),
      BREV_FIELD(InstallInfo, I, LogDir, asText),
      BREV_FIELD(InstallInfo, I, InstallDir, asText),
      BREV_FIELD(InstallInfo, I, Version, asInt),
      BREV_FIELD(HSM, H, PartitionLabel, asText),
      BREV_FIELD(HSM, H, PartitionSerialNumber, asText),
      BREV_SECRET_FIELD(HSM, H, Pin),
      BREV_FIELD(HSM, H, ClientPath, asText),
      BREV_FIELD(HSM, H, LibPath, asText),
      BREV_FIELD(HSM, H, ConfigFile, asText),
  };
  return fields;
}

#undef BREV_FIELD
#undef BREV_SECRET_FIELD

}  // namespace brev
