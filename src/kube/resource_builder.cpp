#include "kube/resource_builder.h"

#include <map>
#include <mutex>

namespace brev {
namespace {

// kind -> mapping of one group version, as the server listed it.
using GroupVersionKinds = std::map<std::string, ResourceMapping>;

struct DiscoveryCache {
  std::mutex mutex;
  // server + " " + group version -> its kinds
  std::map<std::string, GroupVersionKinds> entries;
};

DiscoveryCache& cache() {
  static DiscoveryCache c;
  return c;
}

// An absent "namespaced" means cluster-scoped; any value but a boolean is a
// broken answer, not a scope.
Result<bool> namespacedField(const Json& resource, const std::string& where) {
  auto found = resource.find("namespaced");
  if (found == resource.end() || found->is_null()) return false;
  if (!found->is_boolean()) {
    return Failf("{}: namespaced is {}, not a boolean", where, JsonTypeName(*found));
  }
  return found->get<bool>();
}

Result<GroupVersionKinds> fetchGroupVersion(ApiClient& client, const std::string& apiVersion) {
  const std::string path = ApiPrefix(apiVersion);
  Json list = BREV_TRY(client.Get(path));
  const std::string what = fmt::format("the answer to GET {}", path);
  // A resource list always carries "resources"; without it the kinds of
  // the group would silently read as "not served".
  if (!list.is_object()) {
    return Failf("{}: the answer is {}, not a resource list", what, JsonTypeName(list));
  }
  auto resources = list.find("resources");
  if (resources == list.end()) return Failf("{}: the answer has no \"resources\"", what);
  if (!resources->is_array()) {
    return Failf("{}: resources is {}, not a list", what, JsonTypeName(*resources));
  }
  GroupVersionKinds kinds;
  for (std::size_t i = 0; i < resources->size(); ++i) {
    const Json& r = (*resources)[i];
    std::string where = fmt::format("{}: resources[{}]", what, i);
    if (!r.is_object()) return Failf("{} is {}, not an object", where, JsonTypeName(r));
    std::string name = BREV_TRY(TextField(r, "/name", where));
    // Subresources ("deployments/scale") share kinds with their parents.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    ResourceMapping m;
    m.apiVersion = apiVersion;
    m.kind = BREV_TRY(TextField(r, "/kind", where));
    m.resource = name;
    m.namespaced = BREV_TRY(namespacedField(r, where));
    kinds.emplace(m.kind, m);
  }
  return kinds;
}

}  // namespace

void ResourceBuilder::ResetDiscoveryCache() {
  std::lock_guard lock(cache().mutex);
  cache().entries.clear();
}

Result<ResourceMapping> ResourceBuilder::mapping(const std::string& apiVersion,
                                                 const std::string& kind) {
  const std::string key = client_->Config().server + " " + apiVersion;
  std::lock_guard lock(cache().mutex);
  auto found = cache().entries.find(key);
  if (found != cache().entries.end()) {
    auto k = found->second.find(kind);
    if (k != found->second.end()) return k->second;
  }
  // Unknown so far: a kind defined by a resource created earlier in this
  // process may have appeared since, so ask once more before giving up.
  auto fetched = fetchGroupVersion(*client_, apiVersion);
  if (!fetched) {
    if (!fetched.error().Is("NotFound")) return Fail(fetched.error());
    return Failf("no matches for kind \"{}\" in version \"{}\"", kind, apiVersion);
  }
  auto& entry = cache().entries[key] = std::move(*fetched);
  auto k = entry.find(kind);
  if (k == entry.end())
    return Failf("no matches for kind \"{}\" in version \"{}\"", kind, apiVersion);
  return k->second;
}

Result<ResourceInfo> ResourceBuilder::Resolve(const Json& object) {
  if (!object.is_object()) return Fail("object is not a JSON object");
  constexpr const char* what = "the object";
  std::string apiVersion = BREV_TRY(TextField(object, "/apiVersion", what));
  std::string kind = BREV_TRY(TextField(object, "/kind", what));
  if (apiVersion.empty() || kind.empty()) {
    return Fail("object has no apiVersion or kind");
  }
  ResourceInfo info;
  info.name = BREV_TRY(TextField(object, "/metadata/name", what));
  // An object may leave its name to the server and give only a prefix (the
  // key secrets do); it is then known by that prefix until it exists.
  if (info.name.empty()) info.name = BREV_TRY(TextField(object, "/metadata/generateName", what));
  if (info.name.empty()) return Failf("a {} object has no metadata.name", kind);
  info.mapping = BREV_TRY(mapping(apiVersion, kind));
  if (info.mapping.namespaced) {
    info.nameSpace = BREV_TRY(TextField(object, "/metadata/namespace", what));
    if (info.nameSpace.empty()) info.nameSpace = "default";
  }
  info.object = object;
  if (info.mapping.namespaced) {
    info.object["metadata"]["namespace"] = info.nameSpace;
  } else if (info.object["metadata"].contains("namespace")) {
    info.object["metadata"].erase("namespace");
  }
  return info;
}

Result<Json> ResourceBuilder::Create(const ResourceInfo& info) {
  return client_->Post(ResourcePath(info.mapping.apiVersion, info.nameSpace, info.mapping.resource),
                       info.object);
}

}  // namespace brev
