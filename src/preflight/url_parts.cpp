/*
 * Splits an address into scheme and host with libcurl's URL functions, and joins a host and a port
 * back into one string.
 */
#include "preflight/url_parts.h"

#include "common/curl_library.h"
#include "common/strings.h"

namespace brev {
namespace {

std::string urlPart(const CurlLibrary& curl, CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  // A part the address lacks and a failed lookup both come back as "", so callers cannot tell them
  // apart.
  if (curl.urlGet(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl.curlFree(value);
  return out;
}

}  // namespace

Result<URLParts> ParseURL(const std::string& url) {
  URLParts parts;
  if (url.find("://") == std::string::npos) return parts;
  const CurlLibrary& curl = *BREV_TRY(LoadCurl());
  CURLU* handle = curl.urlNew();
  if (handle == nullptr) return Failf("parse \"{}\": out of memory", url);
  // The flag makes libcurl accept schemes it has no support for.
  CURLUcode rc = curl.urlSet(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl.urlCleanup(handle);
    return Failf("parse \"{}\": {}", url, curl.urlStrerror(rc));
  }
  parts.scheme = ToLower(urlPart(curl, handle, CURLUPART_SCHEME));
  parts.hostname = urlPart(curl, handle, CURLUPART_HOST);
  curl.urlCleanup(handle);
  // libcurl keeps the brackets of an IPv6 host: "[::1]" has size 5, so substr(1, 3) leaves "::1".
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
