/*
 * Turns a failed HTTP answer into an Error with a message and a kind. ApiErrorFromResponse prefers
 * a JSON body with a non-empty text message; otherwise the message is built from the HTTP status
 * and the raw body. The kind is the text that IsNotFound later tests.
 */
#include "kube/api_error.h"

#include <nlohmann/json.hpp>

#include "common/json_depth.h"

namespace brev {
namespace {

// The 404 entry lets IsNotFound recognise an answer that gave no usable reason. Unlisted codes,
// such as 502, give "Unknown".
const char* reasonForStatus(long status) {
  switch (status) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "Unknown";
  }
}

// The texts an operator knows from kubectl for answers without a Status.
std::string fallbackMessage(long status, const std::string& body) {
  switch (status) {
    case 401: return "Unauthorized";
    case 403: return "forbidden";
    case 404: return "the server could not find the requested resource";
    case 409: return "the server reported a conflict";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    default: break;
  }
  // A body of 600 bytes is shown as its first 512 plus "...". Trimming comes after the cut, so a
  // body of bare newlines ends up empty and gets the text with the HTTP code.
  std::string shown = body.size() > 512 ? body.substr(0, 512) + "..." : body;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  if (shown.empty()) {
    return fmt::format(
        "an error on the server (HTTP {}) has prevented the request from "
        "succeeding",
        status);
  }
  return fmt::format(
      "an error on the server (\"{}\") has prevented the request from "
      "succeeding",
      shown);
}

}  // namespace

Error ApiErrorFromResponse(const RestRequest&, const RestResponse& response) {
  // Any JSON may come back; only a text "message" is taken as the server's
  // words, and a reason that is not a text gives way to the HTTP status's.
  auto status = CheckJsonDepth(response.body) ? nlohmann::json::parse(response.body, nullptr, false)
                                              : nlohmann::json();
  // Exceptions are off in the parse, so malformed text yields a discarded value, which is no
  // object.
  if (status.is_object()) {
    auto message = status.find("message");
    auto reason = status.find("reason");
    if (message != status.end() && message->is_string() && !message->get<std::string>().empty()) {
      Error err(message->get<std::string>());
      bool namedReason =
          reason != status.end() && reason->is_string() && !reason->get<std::string>().empty();
      // A 409 with reason "AlreadyExists" keeps that kind; without a reason it becomes "Conflict".
      err.WithKind(namedReason ? reason->get<std::string>() : reasonForStatus(response.status));
      return err;
    }
  }
  // A reason sent without a usable message is dropped here too, and the status decides.
  Error err(fallbackMessage(response.status, response.body));
  err.WithKind(reasonForStatus(response.status));
  return err;
}

bool IsNotFound(const Error& err) { return err.Is("NotFound"); }

}  // namespace brev
