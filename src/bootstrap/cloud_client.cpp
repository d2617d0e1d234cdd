#include "bootstrap/cloud_client.h"

#include <cstdlib>

#include "common/curl_library.h"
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
  const CurlLibrary* lib = nullptr;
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
  ex->lib->GetInfo<CURLINFO_CONNECT_TIME_T>(ex->curl, &connected);
  ex->lib->GetInfo<CURLINFO_APPCONNECT_TIME_T>(ex->curl, &handshaken);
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
  const CurlLibrary& lib = *BREV_TRY(LoadCurl());

  Exchange ex;
  ex.lib = &lib;
  ex.limits = limits;
  ex.curl = lib.easyInit();
  if (ex.curl == nullptr) return Failf("Post \"{}\": cannot create a request", url);
  CURL* curl = ex.curl;
  char errorText[CURL_ERROR_SIZE] = {};
  lib.SetOpt<CURLOPT_URL>(curl, url.c_str());
  lib.SetOpt<CURLOPT_ERRORBUFFER>(curl, errorText);
  lib.SetOpt<CURLOPT_NOSIGNAL>(curl, 1L);
  lib.SetOpt<CURLOPT_PROTOCOLS_STR>(curl, "http,https");
  lib.SetOpt<CURLOPT_POST>(curl, 1L);
  // The body is handed over by pointer, not copied: it carries the code.
  lib.SetOpt<CURLOPT_POSTFIELDS>(curl, body.data());
  lib.SetOpt<CURLOPT_POSTFIELDSIZE_LARGE>(curl, static_cast<curl_off_t>(body.size()));
  // Both phase limits are enforced by watchPhases; this only backs them up.
  lib.SetOpt<CURLOPT_CONNECTTIMEOUT_MS>(
      curl, static_cast<long>((limits.connect + limits.tlsHandshake).count() * 1000 + 1000));
  lib.SetOpt<CURLOPT_NOPROGRESS>(curl, 0L);
  lib.SetOpt<CURLOPT_XFERINFOFUNCTION>(curl, watchPhases);
  lib.SetOpt<CURLOPT_XFERINFODATA>(curl, &ex);
  lib.SetOpt<CURLOPT_SSLVERSION>(curl, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  lib.SetOpt<CURLOPT_SSL_VERIFYPEER>(curl, 1L);
  lib.SetOpt<CURLOPT_SSL_VERIFYHOST>(curl, 2L);
  const char* certFile = envSet("SSL_CERT_FILE");
  const char* certDir = envSet("SSL_CERT_DIR");
  if (certFile != nullptr || certDir != nullptr) {
    // Either variable replaces the default bundle rather than adding to it.
    lib.SetOpt<CURLOPT_CAINFO>(curl, certFile);
    lib.SetOpt<CURLOPT_CAPATH>(curl, certDir);
  } else {
    lib.SetOpt<CURLOPT_CAINFO>(curl, kSystemRoots);
  }
  // Chosen here rather than by libcurl, whose own lookup ignores
  // HTTP_PROXY in upper case.
  const char* proxy = HasPrefix(ToLower(url), "https://") ? envAny("HTTPS_PROXY", "https_proxy")
                                                          : envAny("HTTP_PROXY", "http_proxy");
  lib.SetOpt<CURLOPT_PROXY>(curl, proxy != nullptr ? proxy : "");
  if (const char* noProxy = envAny("NO_PROXY", "no_proxy"))
    lib.SetOpt<CURLOPT_NOPROXY>(curl, noProxy);
  curl_slist* list = nullptr;
  list = lib.slistAppend(list, "Content-Type: application/json");
  for (const auto& [name, value] : headers) {
    list = lib.slistAppend(list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before the body.
  list = lib.slistAppend(list, "Expect:");
  lib.SetOpt<CURLOPT_HTTPHEADER>(curl, list);
  lib.SetOpt<CURLOPT_WRITEFUNCTION>(curl, collect);
  lib.SetOpt<CURLOPT_WRITEDATA>(curl, &ex);

  ex.started = std::chrono::steady_clock::now();
  CURLcode rc = lib.easyPerform(curl);
  CloudResponse response;
  lib.GetInfo<CURLINFO_RESPONSE_CODE>(curl, &response.status);
  lib.slistFreeAll(list);
  lib.easyCleanup(curl);
  if (rc != CURLE_OK) {
    std::string reason = !ex.abortReason.empty() ? ex.abortReason
                         : errorText[0] != '\0'  ? std::string(errorText)
                                                 : std::string(lib.easyStrerror(rc));
    return Failf("Post \"{}\": {}", url, reason);
  }
  response.body = std::move(ex.body);
  return response;
}

}  // namespace brev
