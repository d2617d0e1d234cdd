#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "kube/context.h"
#include "kube/rest_config.h"
#include "kube/rest_transport.h"

namespace brev {

using Json = nlohmann::json;

// The raw API client ("clientset"): JSON in and out over one transport,
// with non-2xx answers turned into Errors (see ApiErrorFromResponse). Paths
// are absolute API paths with their query. Thread-safe as its transport.
class ApiClient {
 public:
  ApiClient(RestConfig config, std::shared_ptr<RestTransport> transport)
      : config_(std::move(config)), transport_(std::move(transport)) {}

  const RestConfig& Config() const { return config_; }
  RestTransport& Transport() { return *transport_; }

  Result<Json> Get(const std::string& path, const Context* ctx = nullptr);
  Result<Json> Post(const std::string& path, const Json& body, const Context* ctx = nullptr);
  Result<Json> Put(const std::string& path, const Json& body, const Context* ctx = nullptr);
  Result<Json> Patch(const std::string& path, std::string_view contentType, const std::string& body,
                     const Context* ctx = nullptr);
  Result<Json> Delete(const std::string& path, const Context* ctx = nullptr);
  // The body as bytes (pod logs).
  Result<std::string> GetText(const std::string& path, const Context* ctx = nullptr);
  // Sends `request` and returns the 2xx body as JSON, or the API error.
  Result<Json> DoJson(const RestRequest& request);
  // Streams a 2xx body into `sink`.
  Result<void> Stream(const std::string& path, const StreamSink& sink, const Context* ctx);

 private:
  Result<RestResponse> send(const RestRequest& request);

  RestConfig config_;
  std::shared_ptr<RestTransport> transport_;
};

// Reading answers strictly. A server (or something posing as one) may send
// any JSON; a value of an unexpected type must become an error that names
// the field, never an exception out of the JSON library.

// The text at `pointer` ("/metadata/name") of `object`: "" when absent.
// A value of another type is an error naming the field and `what`
// ("the answer to GET /api/v1/pods").
Result<std::string> TextField(const Json& object, std::string_view pointer, std::string_view what);

// Lenient look-ups, for status fields whose absence has a meaning of its
// own: the value at `pointer`, or nullptr when it or a step on the way is
// absent or not an object.
const Json* FieldAt(const Json& object, std::string_view pointer);
// The integer at `pointer`, or `absent` when there is none of that type.
int64_t IntegerAt(const Json& object, std::string_view pointer, int64_t absent);

// How a value's type reads in such an error: "a text", "a list", "null"...
const char* JsonTypeName(nlohmann::json::value_t type);
// `pointer` as a field path: "/metadata/name" -> "metadata.name".
std::string JsonFieldPath(std::string_view pointer);

// As TextField, for any JSON type (one whose buffers are zeroed, for an
// answer that carries a secret), without copying the text: its node, or
// null when the text is absent.
template <class J>
Result<const J*> TextNode(const J& object, std::string_view pointer, std::string_view what) {
  // Walks the path by hand: a primitive on the way (metadata: 5) is a
  // wrong type too, and nlohmann's pointer lookup would throw on it.
  const J* at = &object;
  std::string walked;
  std::size_t start = pointer.empty() || pointer[0] != '/' ? 0 : 1;
  while (start <= pointer.size()) {
    std::size_t end = std::min(pointer.find('/', start), pointer.size());
    if (!at->is_object()) {
      return Failf("{}: {} is {}, not an object", what,
                   walked.empty() ? std::string("the answer") : walked, JsonTypeName(at->type()));
    }
    auto found = at->find(typename J::string_t(pointer.data() + start, end - start));
    if (found == at->end() || found->is_null()) return static_cast<const J*>(nullptr);
    at = &*found;
    walked = JsonFieldPath(pointer.substr(0, end));
    start = end + 1;
  }
  if (!at->is_string()) {
    return Failf("{}: {} is {}, not a text", what, walked, JsonTypeName(at->type()));
  }
  return at;
}

// The "items" of a list answer. An answer that is not an object, is a
// Status, or whose "items" is absent or not a list is an error (a list
// answer always carries "items", empty or not), as is an item that is not
// an object or whose `textFields` hold something other than text.
Result<std::vector<Json>> ListItems(const Json& list, std::string_view what,
                                    std::initializer_list<std::string_view> textFields = {
                                        "/metadata/name", "/metadata/namespace"});

// How a value's type reads in such an error: "a text", "a list", "null"...
const char* JsonTypeName(const Json& value);

// Percent-encodes a query value or path segment.
std::string EscapeQuery(std::string_view value);

// "/api/v1" or "/apis/{group}/{version}" for an apiVersion such as "apps/v1".
std::string ApiPrefix(std::string_view apiVersion);

// The path of a resource collection or object: prefix, optional namespace,
// plural resource and optional name ("/api/v1/namespaces/x/pods/p").
std::string ResourcePath(std::string_view apiVersion, std::string_view nameSpace,
                         std::string_view resource, std::string_view name = {});

}  // namespace brev
