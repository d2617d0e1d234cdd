#include "preflight/url_parts.h"

#include <curl/curl.h>

#include "common/strings.h"

namespace brev {
namespace {

std::string urlPart(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Result<URLParts> ParseURL(const std::string& url) {
  URLParts parts;
  if (url.find("://") == std::string::npos) return parts;
  CURLU* handle = curl_url();
  if (handle == nullptr) return Failf("parse \"{}\": out of memory", url);
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(handle);
    return Failf("parse \"{}\": {}", url, curl_url_strerror(rc));
  }
  parts.scheme = ToLower(urlPart(handle, CURLUPART_SCHEME));
  parts.hostname = urlPart(handle, CURLUPART_HOST);
  curl_url_cleanup(handle);
  if (parts.hostname.size() >= 2 && parts.hostname.front() == '[' && parts.hostname.back() == ']') {
    parts.hostname = parts.hostname.substr(1, parts.hostname.size() - 2);
  }
  return parts;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace brev
