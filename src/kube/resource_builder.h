#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "kube/api_client.h"

namespace brev {

// Where objects of one kind live on the API server.
struct ResourceMapping {
  std::string apiVersion;  // "apps/v1"
  std::string kind;        // "Deployment"
  std::string resource;    // "deployments"
  bool namespaced = false;
};

// One object resolved against discovery, ready to be created.
struct ResourceInfo {
  std::string name;
  std::string nameSpace;  // empty for cluster-scoped kinds
  ResourceMapping mapping;
  Json object;
};

// Creates arbitrary objects from their JSON, mapping kinds to resources
// through the API server's discovery data. Discovery answers are kept for
// the whole process (per server and group version), so creating many
// objects costs one create each.
class ResourceBuilder {
 public:
  explicit ResourceBuilder(std::shared_ptr<ApiClient> client) : client_(std::move(client)) {}

  // Maps `object` to its resource. Fails for an object without apiVersion,
  // kind or name, and with `no matches for kind "K" in version "V"` for a
  // kind the server does not serve. A namespaced object without a namespace
  // goes to "default"; a cluster-scoped one loses any namespace it names.
  Result<ResourceInfo> Resolve(const Json& object);

  // A plain create (never an update): an existing object makes it fail.
  Result<Json> Create(const ResourceInfo& info);

  // Forgets every cached discovery answer (tests).
  static void ResetDiscoveryCache();

 private:
  Result<ResourceMapping> mapping(const std::string& apiVersion, const std::string& kind);

  std::shared_ptr<ApiClient> client_;
};

}  // namespace brev
