/*
 * Removes from a bootstrap list, in place, the objects that isKnative picks out. A first pass
 * rejects the whole list when an element is not an object, so that failure leaves the list
 * untouched. A second pass moves the survivors into a new array and wipes the strings of the
 * dropped ones, and then the new array replaces the old.
 */
#include "bootstrap/knative_filter.h"

#include <string>
#include <string_view>

#include "common/strings.h"

namespace brev {
namespace {

constexpr std::string_view kKnativeGroup = "knative.dev";

// Null covers both a missing key and a value that is not a string; otherwise the pointer refers
// into `object` itself.
const std::string* stringMember(const BootstrapJson& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// "serving.knative.dev/v1" → "serving.knative.dev"; "v1" (the core group)
// → "".
std::string_view apiGroup(const BootstrapJson& object) {
  const std::string* apiVersion = stringMember(object, "apiVersion");
  if (apiVersion == nullptr) return {};
  std::string_view text = *apiVersion;
  auto slash = text.find('/');
  return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
}

bool isKnative(const BootstrapJson& object) {
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) return true;
  const std::string* nameSpace = stringMember(*metadata, "namespace");
  if (nameSpace != nullptr && *nameSpace == "knative-serving") return true;
  const std::string* name = stringMember(*metadata, "name");
  if (name != nullptr && name->find("knative") != std::string::npos) return true;
  std::string_view group = apiGroup(object);
  // The suffix includes its dot, so "serving.knative.dev" matches and "myknative.dev" does not.
  return group == kKnativeGroup ||
         (group.size() > kKnativeGroup.size() && HasSuffix(group, ".knative.dev"));
}

}  // namespace

Result<void> filterOutKNativeObjects(BootstrapObjects& objects) {
  BootstrapJson& list = objects.items();
  for (const BootstrapJson& object : list) {
    if (!object.is_object()) {
      return Fail("failed to decode bootstrap objects: an element is not a JSON object");
    }
  }
  BootstrapJson kept = BootstrapJson::array();
  for (BootstrapJson& object : list) {
    if (isKnative(object)) {
      // Wiping must come before the old list is replaced below, while the dropped object's strings
      // can still be reached.
      ZeroJsonStrings(object);
      continue;
    }
    kept.push_back(std::move(object));
  }
  list = std::move(kept);
  return {};
}

}  // namespace brev
