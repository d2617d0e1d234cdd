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

Result<GroupVersionKinds> fetchGroupVersion(ApiClient& client, const std::string& apiVersion) {
  Json list = BREV_TRY(client.Get(ApiPrefix(apiVersion)));
  GroupVersionKinds kinds;
  if (!list.contains("resources") || !list["resources"].is_array()) return kinds;
  for (const auto& r : list["resources"]) {
    std::string name = r.value("name", "");
    // Subresources ("deployments/scale") share kinds with their parents.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    ResourceMapping m;
    m.apiVersion = apiVersion;
    m.kind = r.value("kind", "");
    m.resource = name;
    m.namespaced = r.value("namespaced", false);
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
  std::string apiVersion = object.value("apiVersion", "");
  std::string kind = object.value("kind", "");
  if (apiVersion.empty() || kind.empty()) {
    return Fail("object has no apiVersion or kind");
  }
  ResourceInfo info;
  info.name = object.value(Json::json_pointer("/metadata/name"), std::string());
  // An object may leave its name to the server and give only a prefix (the
  // key secrets do); it is then known by that prefix until it exists.
  if (info.name.empty()) {
    info.name = object.value(Json::json_pointer("/metadata/generateName"), std::string());
  }
  if (info.name.empty()) return Failf("a {} object has no metadata.name", kind);
  info.mapping = BREV_TRY(mapping(apiVersion, kind));
  if (info.mapping.namespaced) {
    info.nameSpace = object.value(Json::json_pointer("/metadata/namespace"), std::string());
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
