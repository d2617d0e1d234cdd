#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/secure_memory.h"
#include "keys/base64.h"

namespace brev {

// The bootstrap objects decoded for editing. Ordered, so that objects an
// edit does not touch keep their keys in the cloud's order; the arrays and
// mappings zero their storage when they outgrow or drop it (the objects
// carry the appliance's private key and encryption keys), and
// ZeroJsonStrings wipes the texts before a tree is dropped.
using BootstrapJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                           std::int64_t, std::uint64_t, double, ZeroingAlloc>;

// Decodes `objects` (a JSON array of Kubernetes objects) for editing. An
// array element that is an object but whose "kind" is not a string, or whose
// "metadata" is present and not a mapping, is reported with the object's
// position (and name when it has one): edits never skip a malformed object
// silently.
Result<BootstrapJson> DecodeBootstrapObjects(const std::string& objects);

// The array as compact JSON bytes.
Result<std::string> EncodeBootstrapObjects(const BootstrapJson& list);

// True when `object` has "kind" "configmap" (letter case ignored) and
// "metadata"."name" exactly `name`. The namespace is not compared.
bool isTargetConfigMap(const BootstrapJson& object, std::string_view name);
// As isTargetConfigMap, for kind "deployment".
bool isTargetDeployment(const BootstrapJson& object, std::string_view name);

// A "v1" ConfigMap named `name` in `ns` whose "data" holds `data` in order.
BootstrapJson NewConfigMap(std::string_view name, std::string_view ns,
                           const std::vector<std::pair<std::string, std::string>>& data);

// Inserts `configMap` immediately before the last element of `list` (the
// last element stays last; an empty list gets it as its only element) and
// returns the re-encoded array.
Result<std::string> addConfigMapIntoBootstrapObjects(BootstrapJson& list, BootstrapJson configMap);

// Inserts `newObjects`, in order, immediately before the last element.
void InsertBeforeLast(BootstrapJson& list, std::vector<BootstrapJson> newObjects);

// Serialises `value` straight into guarded memory (for objects that carry
// keys or PINs): no partial copy is left behind in ordinary freed memory.
Result<SecureBytes> EncodeToSecureBytes(const BootstrapJson& value);

// As EncodeBootstrapObjects, for an array that carries secrets: the text is
// built in guarded memory and copied once into the exactly sized result.
Result<std::string> EncodeSecretBearingObjects(const BootstrapJson& list);

// Overwrites every string inside `value` with zeros, for trees that held
// keys or PINs, before they are destroyed.
void ZeroJsonStrings(BootstrapJson& value);

// The cloud's bootstrap objects for one installation, decoded once and
// edited in place on their way from pairing to the cluster. The array keeps
// the cloud's order (and each object its keys' order); it carries the
// appliance's private key and encryption keys, so its storage is zeroed
// when it is released. Move-only: there is one copy of the secrets.
class BootstrapObjects {
 public:
  BootstrapObjects() = default;
  // Decodes `text` (a JSON array) with the checks of DecodeBootstrapObjects.
  static Result<BootstrapObjects> Decode(const std::string& text);
  ~BootstrapObjects();
  BootstrapObjects(BootstrapObjects&& other) noexcept;
  BootstrapObjects& operator=(BootstrapObjects&& other) noexcept;
  BootstrapObjects(const BootstrapObjects&) = delete;
  BootstrapObjects& operator=(const BootstrapObjects&) = delete;

  // The array, compact, straight into guarded memory.
  Result<SecureBytes> Encode() const;
  std::size_t size() const { return list_.size(); }
  BootstrapJson& items() { return list_; }
  const BootstrapJson& items() const { return list_; }

 private:
  BootstrapJson list_ = BootstrapJson::array();
};

// An edit of the objects in place; on failure the objects may be half
// edited and are not used further.
using BootstrapEdit = std::function<Result<void>(BootstrapObjects&)>;

// Decodes `objects`, applies `edit` and encodes the result: the text form
// of an edit, for callers that hold the objects as JSON bytes.
Result<std::string> EditEncoded(const std::string& objects, const BootstrapEdit& edit);

// The number of objects; every element must be a JSON object (or null).
Result<std::size_t> CountBootstrapObjects(const BootstrapObjects& objects);

}  // namespace brev
