#include "bootstrap/cloud_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "common/strings.h"

namespace brev {
namespace {

constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

const char* envAny(const char* upper, const char* lower) {
  const char* value = std::getenv(upper);
  if (value == nullptr || *value == '\0') value = std::getenv(lower);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

const char* envSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

struct Exchange {
  CURL* curl = nullptr;
  CloudRequestLimits limits;
  std::chrono::steady_clock::time_point started;
  std::string body;
  std::string abortReason;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// libcurl knows one limit for connection and handshake together; the two
// are held apart here, from the phase timers libcurl keeps while it works.
int watchPhases(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  curl_off_t connected = 0;
  curl_off_t handshaken = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(ex->curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - ex->started)
                     .count();
  auto connectLimit = std::chrono::duration_cast<std::chrono::microseconds>(ex->limits.connect);
  auto tlsLimit = std::chrono::duration_cast<std::chrono::microseconds>(ex->limits.tlsHandshake);
  if (connected == 0 && elapsed > connectLimit.count()) {
    ex->abortReason = "dial tcp: i/o timeout";
    return 1;
  }
  if (connected > 0 && handshaken == 0 && elapsed - connected > tlsLimit.count()) {
    ex->abortReason = "net/http: TLS handshake timeout";
    return 1;
  }
  return 0;
}

}  // namespace

Result<CloudResponse> PostCloudJson(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view body, CloudRequestLimits limits) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Exchange ex;
  ex.limits = limits;
  ex.curl = curl_easy_init();
  if (ex.curl == nullptr) return Failf("Post \"{}\": cannot create a request", url);
  CURL* curl = ex.curl;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // The body is handed over by pointer, not copied: it carries the code.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Both phase limits are enforced by watchPhases; this only backs them up.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((limits.connect + limits.tlsHandshake).count() * 1000 + 1000));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchPhases);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* certFile = envSet("SSL_CERT_FILE");
  const char* certDir = envSet("SSL_CERT_DIR");
  if (certFile != nullptr || certDir != nullptr) {
    // Either variable replaces the default bundle rather than adding to it.
    curl_easy_setopt(curl, CURLOPT_CAINFO, certFile);
    curl_easy_setopt(curl, CURLOPT_CAPATH, certDir);
  } else {
    curl_easy_setopt(curl, CURLOPT_CAINFO, kSystemRoots);
  }
  // Chosen here rather than by libcurl, whose own lookup ignores
  // HTTP_PROXY in upper case.
  const char* proxy = HasPrefix(ToLower(url), "https://") ? envAny("HTTPS_PROXY", "https_proxy")
                                                          : envAny("HTTP_PROXY", "http_proxy");
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  if (const char* noProxy = envAny("NO_PROXY", "no_proxy"))
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy);
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before the body.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  ex.started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  CloudResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string reason = !ex.abortReason.empty() ? ex.abortReason
                         : errorText[0] != '\0'  ? std::string(errorText)
                                                 : std::string(curl_easy_strerror(rc));
    return Failf("Post \"{}\": {}", url, reason);
  }
  response.body = std::move(ex.body);
  return response;
}

}  // namespace brev
