/*
 * Builds Kubernetes API paths, reads fields from JSON answers and sends requests through the
 * transport. Get, Post, Put, Patch and Delete go through DoJson, which has send perform the
 * request and then decodes the body; GetText returns the body from send undecoded, and Stream
 * calls the transport itself with a sink. On each route a status outside 200 to 299 becomes an
 * error built from the request and the response.
 */
#include "kube/api_client.h"

#include "common/json_depth.h"
#include "kube/api_error.h"

#include <algorithm>

namespace brev {

std::string EscapeQuery(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps isalnum's argument in range and the shift below from going negative
  // for bytes above 127. "a/b" becomes "a%2Fb".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The core group has no slash in its version and its own root: "v1" gives /api/v1, "apps/v1" gives
// /apis/apps/v1.
std::string ApiPrefix(std::string_view apiVersion) {
  if (apiVersion.find('/') == std::string_view::npos) return fmt::format("/api/{}", apiVersion);
  return fmt::format("/apis/{}", apiVersion);
}

// An empty namespace or name leaves its segment out, so without a name the path is the
// collection's. "apps/v1", "default", "deployments", "web" give
// /apis/apps/v1/namespaces/default/deployments/web. The resource is inserted unescaped.
std::string ResourcePath(std::string_view apiVersion, std::string_view nameSpace,
                         std::string_view resource, std::string_view name) {
  std::string path = ApiPrefix(apiVersion);
  if (!nameSpace.empty()) path += fmt::format("/namespaces/{}", EscapeQuery(nameSpace));
  path += fmt::format("/{}", resource);
  if (!name.empty()) path += fmt::format("/{}", EscapeQuery(name));
  return path;
}

const char* JsonTypeName(const Json& value) { return JsonTypeName(value.type()); }

const char* JsonTypeName(Json::value_t type) {
  switch (type) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "a list";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a text";
    case Json::value_t::discarded: return "not JSON";
    // Integer, unsigned and floating-point values are separate types in the JSON library and share
    // this name.
    default: return "a number";
  }
}

// Turns a pointer into the form used in messages: "/spec/nodeName" becomes "spec.nodeName".
std::string JsonFieldPath(std::string_view pointer) {
  std::string out(pointer.substr(pointer.empty() || pointer[0] != '/' ? 0 : 1));
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

// Walks one key per segment: "/metadata/name" looks up "metadata", then "name". An empty pointer
// yields the object itself, and a step into anything but an object, lists included, yields null.
// The result points into the argument and is valid only while that lives unchanged.
const Json* FieldAt(const Json& object, std::string_view pointer) {
  const Json* at = &object;
  std::size_t start = 1;
  while (start <= pointer.size()) {
    std::size_t end = std::min(pointer.find('/', start), pointer.size());
    if (!at->is_object()) return nullptr;
    auto found = at->find(std::string(pointer.substr(start, end - start)));
    if (found == at->end()) return nullptr;
    at = &*found;
    start = end + 1;
  }
  return at;
}

// A value of another type counts as absent: both "3" as text and 3.0 give the fallback.
int64_t IntegerAt(const Json& object, std::string_view pointer, int64_t absent) {
  const Json* value = FieldAt(object, pointer);
  return value != nullptr && value->is_number_integer() ? value->get<int64_t>() : absent;
}

Result<std::string> TextField(const Json& object, std::string_view pointer, std::string_view what) {
  const Json* at = BREV_TRY(TextNode(object, pointer, what));
  // An absent field becomes an empty text, so the caller cannot tell the two apart.
  return at == nullptr ? std::string() : at->get<std::string>();
}

Result<std::vector<Json>> ListItems(const Json& list, std::string_view what,
                                    std::initializer_list<std::string_view> textFields) {
  // A list answer is an object that holds the list under "items"; a bare
  // array is not one, however much it looks like a list.
  if (!list.is_object()) {
    return Failf("{}: the answer is {}, not an object with \"items\"", what, JsonTypeName(list));
  }
  auto kind = list.find("kind");
  if (kind != list.end() && kind->is_string() && kind->get<std::string>() == "Status") {
    // A message that is not a text is left out, so it does not replace the error about the Status.
    std::string message = TextField(list, "/message", what).value_or("");
    return Failf("{}: the server answered with a Status instead of a list{}", what,
                 message.empty() ? "" : ": " + message);
  }
  auto items = list.find("items");
  if (items == list.end()) return Failf("{}: the answer has no \"items\"", what);
  if (!items->is_array()) return Failf("{}: items is {}, not a list", what, JsonTypeName(*items));
  std::vector<Json> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const Json& item = (*items)[i];
    std::string where = fmt::format("{}: items[{}]", what, i);
    if (!item.is_object()) return Failf("{} is {}, not an object", where, JsonTypeName(item));
    // Called for its check alone; the text is discarded. One bad field fails the whole list, with
    // the item's index in the error.
    for (std::string_view field : textFields) BREV_TRY(TextField(item, field, where));
    out.push_back(item);
  }
  return out;
}

Result<RestResponse> ApiClient::send(const RestRequest& request) {
  RestResponse response = BREV_TRY(transport_->Do(request));
  if (response.status < 200 || response.status >= 300) {
    return Fail(ApiErrorFromResponse(request, response));
  }
  return response;
}

Result<Json> ApiClient::DoJson(const RestRequest& request) {
  RestResponse response = BREV_TRY(send(request));
  // An empty body counts as success with no fields, where the parser would report an error.
  if (response.body.empty()) return Json::object();
  // Nesting is checked on the raw text, before the parser builds a tree that deep.
  if (auto depth = CheckJsonDepth(response.body); !depth) {
    // The doubled braces come out of fmt::format as "{}", the place where FailWrap puts the cause.
    return FailWrap(fmt::format("failed to decode the answer to {} {} (HTTP {}): {{}}",
                                request.method, request.path, response.status),
                    depth.error());
  }
  // With exceptions switched off, malformed input comes back as a discarded value, tested next.
  auto parsed = Json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) {
    return Failf(
        "failed to decode the answer to {} {} (HTTP {}): the server did not answer with JSON",
        request.method, request.path, response.status);
  }
  return parsed;
}

Result<Json> ApiClient::Get(const std::string& path, const Context* ctx) {
  RestRequest r;
  // No method is set here, in GetText or in Stream, so these rely on RestRequest's default.
  r.path = path;
  r.context = ctx;
  return DoJson(r);
}

namespace {
RestRequest withBody(std::string method, const std::string& path, std::string contentType,
                     std::string body, const Context* ctx) {
  RestRequest r;
  r.method = std::move(method);
  r.path = path;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  r.context = ctx;
  return r;
}
}  // namespace

Result<Json> ApiClient::Post(const std::string& path, const Json& body, const Context* ctx) {
  return DoJson(withBody("POST", path, "application/json", body.dump(), ctx));
}

Result<Json> ApiClient::Put(const std::string& path, const Json& body, const Context* ctx) {
  return DoJson(withBody("PUT", path, "application/json", body.dump(), ctx));
}

// The body is sent as given, already serialized; Kubernetes chooses the kind of patch by the
// content type, so the two must agree.
Result<Json> ApiClient::Patch(const std::string& path, std::string_view contentType,
                              const std::string& body, const Context* ctx) {
  return DoJson(withBody("PATCH", path, std::string(contentType), body, ctx));
}

Result<Json> ApiClient::Delete(const std::string& path, const Context* ctx) {
  RestRequest r;
  r.method = "DELETE";
  r.path = path;
  r.context = ctx;
  return DoJson(r);
}

Result<std::string> ApiClient::GetText(const std::string& path, const Context* ctx) {
  RestRequest r;
  r.path = path;
  r.headers.emplace_back("Accept", "*/*");
  r.context = ctx;
  RestResponse response = BREV_TRY(send(r));
  // A member of a local is not moved implicitly; without std::move the body would be copied.
  return std::move(response.body);
}

Result<void> ApiClient::Stream(const std::string& path, const StreamSink& sink,
                               const Context* ctx) {
  RestRequest r;
  r.path = path;
  r.headers.emplace_back("Accept", "*/*");
  r.context = ctx;
  RestResponse response = BREV_TRY(transport_->Stream(r, sink));
  // This path bypasses send, so it needs its own status check.
  if (response.status < 200 || response.status >= 300) {
    return Fail(ApiErrorFromResponse(r, response));
  }
  return {};
}

}  // namespace brev
