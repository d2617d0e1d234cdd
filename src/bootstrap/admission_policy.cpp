/*
 * Rewrites the admission controller's settings inside the encoded bootstrap objects before they
 * reach the cluster. The object-level functions decode the array, pass the text of "config.yaml"
 * to text-level functions and encode the result. Those parse the YAML, change the node tree and
 * emit it again, so the text is the state handed from step to step. Order matters: validators are
 * filled or removed first, and dangling rules are repointed last, because that step looks up which
 * validator names are left. The detection mode is different: it is set directly on the decoded
 * objects.
 */
#include "bootstrap/admission_policy.h"

#include <functional>
#include <set>
#include <utility>

#include "bootstrap/bootstrap_objects.h"
#include "bootstrap/yaml_text.h"
#include "config/appliance_names.h"

namespace brev {
namespace {

constexpr std::string_view kAppConfigMap = "connaisseur-app-config";
constexpr std::string_view kEnvConfigMap = "connaisseur-env";
constexpr std::string_view kRuntimeConfigMap = "tarnwick-runtime-config";
constexpr const char* kConfigKey = "config.yaml";
constexpr const char* kAllowValidator = "allow";
constexpr const char* kDefaultTrustRoot = "default";

// An empty document counts as an empty mapping, so callers find no "validators" or "policy" in it
// and take their own path for a missing section. A list or bare scalar at the top is an error.
Result<YAML::Node> parseConfig(const std::string& config) {
  auto document = ParseYamlText(config);
  if (!document) return FailWrap("failed to parse connaisseur config: {}", document.error());
  if (document->IsNull() || !document->IsDefined()) return YAML::Node(YAML::NodeType::Map);
  if (!document->IsMap()) {
    return Fail("failed to parse connaisseur config: the document is not a mapping");
  }
  return *document;
}

// The member `key` of a mapping, without adding it when it is missing.
YAML::Node member(const YAML::Node& mapping, const char* key) {
  // A node that is no mapping is answered like a missing key, so callers need to test just the
  // shape they expect of the result. A yaml-cpp node is a handle: what is found here still belongs
  // to the document, and edits through it show up when the document is emitted.
  if (!mapping.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node child = std::as_const(mapping)[key];
  // yaml-cpp's answer for a missing key throws on every question but this.
  return child.IsDefined() ? child : YAML::Node(YAML::NodeType::Undefined);
}

// A missing or non-scalar node gives "", which equals neither managed validator name.
std::string scalarText(const YAML::Node& node) { return node.IsScalar() ? node.Scalar() : ""; }

bool isManagedValidator(const std::string& name) {
  return name == kCosignValidator || name == kNotationValidator;
}

// A boolean set from code, written plain (see EmitYamlText).
YAML::Node plainBoolean(bool value) {
  // "?" is the tag yaml-cpp's parser puts on unquoted scalars, so this node looks like one that
  // was read from a file.
  YAML::Node node(value);
  node.SetTag("?");
  return node;
}

// The cloud writes line breaks inside keys and certificates as the two
// characters backslash and "n".
std::string withLineBreaks(std::string text) {
  // Two characters shrink to one, so the search goes on right behind the new line break. The four
  // characters a, backslash, n, b become three.
  for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1)) {
    text.replace(at, 2, "\n");
  }
  return text;
}

// Runs `edit` on "config.yaml" of the first config map
// "connaisseur-app-config"; the objects pass unchanged without one.
Result<std::string> editConnaisseurConfig(
    const std::string& objects,
    const std::function<Result<std::string>(const std::string&)>& edit) {
  BootstrapJson list = BREV_TRY(DecodeBootstrapObjects(objects));
  for (BootstrapJson& object : list) {
    if (!isTargetConfigMap(object, kAppConfigMap)) continue;
    auto data = object.find("data");
    // A config map that is present but has no usable data is an error, whereas an absent config
    // map is not.
    if (data == object.end() || !data->is_object()) {
      return Failf("failed to find {} data", kAppConfigMap);
    }
    auto config = data->find(kConfigKey);
    if (config == data->end() || !config->is_string()) {
      return Failf("failed to find {} in {}", kConfigKey, kAppConfigMap);
    }
    *config = BREV_TRY(edit(config->get_ref<const std::string&>()));
    return EncodeBootstrapObjects(list);
  }
  // The input bytes are returned, not a re-encoded list.
  return objects;
}

}  // namespace

// Drops each entry of that name, duplicates included, and keeps entries that are not mappings.
// Without a validator list the text comes back as it was; with one it is emitted anew even if
// nothing matched. Policy rules naming the validator are left dangling here, so
// repointDanglingPolicies has to run afterwards.
Result<std::string> removeValidator(const std::string& config, const std::string& name) {
  YAML::Node document = BREV_TRY(parseConfig(config));
  YAML::Node validators = member(document, "validators");
  if (!validators.IsSequence()) return config;
  YAML::Node kept(YAML::NodeType::Sequence);
  for (const YAML::Node& entry : validators) {
    if (entry.IsMap() && scalarText(member(entry, "name")) == name) continue;
    kept.push_back(entry);
  }
  document["validators"] = kept;
  return EmitYamlText(document);
}

// Replaces the whole trust root list of the first validator with that name. Unlike in
// removeValidator, a missing validator is an error here, since the keys or certificates would
// otherwise be lost silently.
Result<std::string> updateValidatorTrustRoots(const std::string& config, const std::string& name,
                                              const std::vector<std::string>& trustRoots,
                                              const std::string& field) {
  YAML::Node document = BREV_TRY(parseConfig(config));
  YAML::Node validators = member(document, "validators");
  if (!validators.IsSequence()) return Fail("failed to find validators in connaisseur config");
  // The loop variable is a handle, not a deep copy, so setting "trustRoots" on it changes the
  // document emitted below.
  for (YAML::Node entry : validators) {
    if (!entry.IsMap() || scalarText(member(entry, "name")) != name) continue;
    YAML::Node roots(YAML::NodeType::Sequence);
    for (size_t i = 0; i < trustRoots.size(); ++i) {
      YAML::Node root(YAML::NodeType::Map);
      // The index starts at 0, so three roots are named "default", "default-2" and "default-3";
      // there is no "default-1".
      root["name"] =
          i == 0 ? std::string(kDefaultTrustRoot) : fmt::format("{}-{}", kDefaultTrustRoot, i + 1);
      root[field] = trustRoots[i];
      roots.push_back(root);
    }
    entry["trustRoots"] = roots;
    return EmitYamlText(document);
  }
  return Failf("failed to find {} validator in connaisseur config", name);
}

// Switches just the rules that already name one of the two managed validators; a rule on "allow"
// or on a foreign validator stays as it is. A missing policy list is an error.
Result<std::string> setPolicyValidator(const std::string& config, const std::string& validator) {
  YAML::Node document = BREV_TRY(parseConfig(config));
  YAML::Node policy = member(document, "policy");
  if (!policy.IsSequence()) return Fail("failed to find policy in connaisseur config");
  for (YAML::Node rule : policy) {
    if (!rule.IsMap() || !isManagedValidator(scalarText(member(rule, "validator")))) continue;
    rule["validator"] = validator;
    // An existing "with" mapping is extended, not replaced, so other options of the rule survive.
    if (!member(rule, "with").IsMap()) rule["with"] = YAML::Node(YAML::NodeType::Map);
    YAML::Node with = rule["with"];
    if (validator == kNotationValidator) {
      with["trustRoot"] = "*";
    } else if (validator == kCosignValidator) {
      // This is the name updateValidatorTrustRoots gives to the first key, so the two must stay
      // equal.
      with["trustRoot"] = kDefaultTrustRoot;
      with["verifyInTransparencyLog"] = plainBoolean(false);
    }
  }
  return EmitYamlText(document);
}

Result<std::string> repointDanglingPolicies(const std::string& config) {
  YAML::Node document = BREV_TRY(parseConfig(config));
  // Stays empty when there is no validator list; then each rule with a non-empty validator text
  // counts as dangling.
  std::set<std::string> names;
  YAML::Node validators = member(document, "validators");
  if (validators.IsSequence()) {
    for (const YAML::Node& entry : validators) {
      std::string name = entry.IsMap() ? scalarText(member(entry, "name")) : "";
      if (!name.empty()) names.insert(name);
    }
  }
  YAML::Node policy = member(document, "policy");
  if (!policy.IsSequence()) return config;
  bool changed = false;
  for (YAML::Node rule : policy) {
    if (!rule.IsMap()) continue;
    YAML::Node validator = member(rule, "validator");
    // Only a text names a validator.
    if (!validator.IsScalar() || validator.Scalar().empty() || names.count(validator.Scalar())) {
      continue;
    }
    rule["validator"] = kAllowValidator;
    // The options belonged to the validator that is gone, so they are dropped together with its
    // name.
    rule.remove("with");
    changed = true;
  }
  return changed ? EmitYamlText(document) : config;
}

Result<std::string> setNotationTrustRootCerts(const std::string& config,
                                              const std::vector<CertChainEntry>& certChains) {
  // Without chains the validator is removed, not left with an empty trust root list.
  if (certChains.empty()) return removeValidator(config, kNotationValidator);
  std::vector<std::string> roots;
  for (const CertChainEntry& entry : certChains) roots.push_back(withLineBreaks(entry.CertChain));
  return updateValidatorTrustRoots(config, kNotationValidator, roots, "cert");
}

Result<std::string> setCosignTrustRootKeys(const std::string& config,
                                           const std::vector<std::string>& keys) {
  if (keys.empty()) return removeValidator(config, kCosignValidator);
  std::vector<std::string> roots;
  for (const std::string& key : keys) roots.push_back(withLineBreaks(key));
  return updateValidatorTrustRoots(config, kCosignValidator, roots, "key");
}

// Both removals come before the repointing: only then do the rules of the managed validators
// dangle. A rule on kCosignValidator with a trust root ends up as plain "allow" without "with".
Result<std::string> disableTarnwickAdmission(const std::string& objects) {
  return editConnaisseurConfig(objects, [](const std::string& config) -> Result<std::string> {
    std::string text = BREV_TRY(removeValidator(config, kCosignValidator));
    text = BREV_TRY(removeValidator(text, kNotationValidator));
    return repointDanglingPolicies(text);
  });
}

Result<std::string> injectAdmissionTrustRoots(const std::string& objects,
                                              const std::vector<CertChainEntry>& certChains,
                                              const std::vector<std::string>& keys) {
  return editConnaisseurConfig(objects, [&](const std::string& config) -> Result<std::string> {
    // Each empty list removes its own validator only, so a rule may dangle until
    // setConnaisseurPolicyValidator has run on the result.
    std::string text = BREV_TRY(setNotationTrustRootCerts(config, certChains));
    return setCosignTrustRootKeys(text, keys);
  });
}

Result<std::string> setConnaisseurPolicyValidator(const std::string& objects,
                                                  const std::string& validator) {
  return editConnaisseurConfig(objects, [&](const std::string& config) -> Result<std::string> {
    std::string text = config;
    // Switching must precede repointing. With mode "KEY" and no chains, a rule on the removed
    // notation validator is moved to the cosign one; in the other order it would first become
    // "allow", which setPolicyValidator no longer recognises as managed.
    if (!validator.empty()) text = BREV_TRY(setPolicyValidator(text, validator));
    return repointDanglingPolicies(text);
  });
}

Result<std::string> applyAdmissionPolicyMode(const std::string& objects, const std::string& mode) {
  std::string validator;
  // The comparison is exact. With another mode the validator stays empty, and rules keep theirs
  // unless it no longer exists.
  if (mode == "KEY") validator = kCosignValidator;
  if (mode == "CERT") validator = kNotationValidator;
  return setConnaisseurPolicyValidator(objects, validator);
}

Result<std::string> addRuntimeConfigToBootstrapObjects(const std::string& objects,
                                                       const std::string& mode,
                                                       const std::string& timestamp) {
  // One non-empty value is enough to write the config map; the other is then recorded as an empty
  // text.
  if (mode.empty() && timestamp.empty()) return objects;
  BootstrapJson list = BREV_TRY(DecodeBootstrapObjects(objects));
  // Appended, not inserted before the last element: every later insertion
  // goes before it, so it stays last and is created last.
  list.push_back(NewConfigMap(kRuntimeConfigMap, appliance::kNamespace,
                              {{"mode", mode}, {"admissionPolicyUpdatedAt", timestamp}}));
  return EncodeBootstrapObjects(list);
}

// Without the config map this succeeds and changes nothing. The value is written as text, not as a
// JSON boolean, because Kubernetes accepts only strings in a config map's data.
Result<void> setConnaisseurDetectionMode(BootstrapObjects& objects, DetectionMode mode) {
  for (BootstrapJson& object : objects.items()) {
    if (!isTargetConfigMap(object, kEnvConfigMap)) continue;
    auto data = object.find("data");
    if (data == object.end() || !data->is_object()) {
      return Failf("failed to find {} data", kEnvConfigMap);
    }
    (*data)["DETECTION_MODE"] = mode == DetectionMode::On ? "true" : "false";
    return {};
  }
  return {};
}

Result<std::string> setConnaisseurDetectionMode(const std::string& objects, DetectionMode mode) {
  return EditEncoded(
      objects, [mode](BootstrapObjects& list) { return setConnaisseurDetectionMode(list, mode); });
}

Result<std::string> addAdmissionKeysAndCertsToBootstrapObjects(
    const std::string& objects, const std::vector<CertChainEntry>& certChains,
    const std::vector<std::string>& keys, const std::string& mode, const std::string& timestamp) {
  // Only the material of the chosen mode counts: "KEY" without keys is disabled even if chains
  // were sent. An empty or unknown mode is not disabled and goes through the other branch.
  bool disabled =
      mode == "OFF" || (mode == "KEY" && keys.empty()) || (mode == "CERT" && certChains.empty());
  std::string edited;
  if (disabled) {
    edited = BREV_TRY(disableTarnwickAdmission(objects));
    edited = BREV_TRY(setConnaisseurDetectionMode(edited, DetectionMode::On));
  } else {
    edited = BREV_TRY(injectAdmissionTrustRoots(objects, certChains, keys));
    edited = BREV_TRY(applyAdmissionPolicyMode(edited, mode));
  }
  // Records the mode as requested, so "KEY" without keys is still stored as "KEY" although the
  // validators were removed.
  return addRuntimeConfigToBootstrapObjects(edited, mode, timestamp);
}

}  // namespace brev
