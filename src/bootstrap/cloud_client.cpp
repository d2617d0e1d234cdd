#include "bootstrap/cloud_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/curl_library.h"
#include "common/https_policy.h"
#include "common/strings.h"

namespace brev {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "30s", "5m0s", "250ms": durations as the rest of the tool's messages
// write them.
std::string durationText(milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 != 0) return fmt::format("{}ms", ms);
  auto s = ms / 1000;
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m{}s", s / 60, s % 60);
}

struct Exchange {
  const CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  CloudRequestLimits limits;
  bool tls = false;
  Clock::time_point started;
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> connectedAt;
  std::optional<Clock::time_point> windowStart;
  curl_off_t windowBytes = 0;
  std::string body;
  std::string abortReason;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->body.size() + size * count > ex->limits.maxBodyBytes) {
    ex->abortReason = fmt::format("the answer is larger than {} bytes", ex->limits.maxBodyBytes);
    return 0;  // ends the transfer
  }
  ex->body.append(data, size * count);
  return size * count;
}

// Each socket libcurl opens, so that the moment a connection stands can be
// seen on our own clock: this libcurl fills its connect timer only when the
// TLS handshake has ended as well.
int noteSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Exchange*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (curl_socket_t fd : sockets) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return true;
  }
  return false;
}

// Called by libcurl at least once a second for as long as the request
// lasts; a non-zero return ends it with `abortReason`.
int watchPhases(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* ex = static_cast<Exchange*>(user);
  const auto now = Clock::now();
  const CloudRequestLimits& limits = ex->limits;
  auto abort = [&](std::string reason) {
    ex->abortReason = std::move(reason);
    return 1;
  };
  if (now - ex->started > limits.total) {
    return abort(fmt::format("no complete answer within {} (request time limit)",
                             durationText(limits.total)));
  }
  if (!ex->connectedAt) {
    if (!anyConnected(ex->sockets)) {
      if (now - ex->started > limits.connect) return abort("dial tcp: i/o timeout");
      return 0;
    }
    ex->connectedAt = now;
  }
  curl_off_t handshaken = 0;
  ex->lib->GetInfo<CURLINFO_APPCONNECT_TIME_T>(ex->curl, &handshaken);
  if (ex->tls && handshaken == 0) {
    if (now - *ex->connectedAt > limits.tlsHandshake)
      return abort("net/http: TLS handshake timeout");
    return 0;
  }
  // From the end of the handshake on, the exchange must keep moving.
  curl_off_t moved = downloaded + uploaded;
  if (!ex->windowStart) {
    ex->windowStart = now;
    ex->windowBytes = moved;
  } else if (now - *ex->windowStart >= limits.lowSpeedTime) {
    // One byte a second on average, and at least one byte in any window.
    const curl_off_t wanted = std::max<curl_off_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(limits.lowSpeedTime).count());
    if (moved - ex->windowBytes < wanted) {
      return abort(fmt::format("the exchange stalled: less than 1 byte per second over {}",
                               durationText(limits.lowSpeedTime)));
    }
    ex->windowStart = now;
    ex->windowBytes = moved;
  }
  return 0;
}

}  // namespace

CloudRequestLimits CloudLimitsFromEnvironment() {
  CloudRequestLimits limits;
  const char* text = std::getenv("BREVCTL_TEST_CLOUD_LIMITS");
  if (text == nullptr) return limits;
  for (const std::string& item : Split(text, ',')) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = TrimSpace(item.substr(0, eq));
    long long value = std::strtoll(item.c_str() + eq + 1, nullptr, 10);
    if (value <= 0) continue;
    if (name == "connect") limits.connect = milliseconds(value);
    if (name == "tls") limits.tlsHandshake = milliseconds(value);
    if (name == "lowspeed") limits.lowSpeedTime = milliseconds(value);
    if (name == "total") limits.total = milliseconds(value);
    if (name == "body") limits.maxBodyBytes = static_cast<std::size_t>(value);
  }
  return limits;
}

Result<CloudResponse> PostCloudJson(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view body, CloudRequestLimits limits) {
  const CurlLibrary& lib = *BREV_TRY(LoadCurl());

  Exchange ex;
  ex.lib = &lib;
  ex.limits = limits;
  ex.tls = HasPrefix(ToLower(url), "https://");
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
  // The phase limits are enforced by watchPhases; libcurl's own limits
  // only back them up, a second later.
  lib.SetOpt<CURLOPT_CONNECTTIMEOUT_MS>(
      curl, static_cast<long>((limits.connect + limits.tlsHandshake).count() + 1000));
  lib.SetOpt<CURLOPT_TIMEOUT_MS>(curl, static_cast<long>(limits.total.count() + 1000));
  lib.SetOpt<CURLOPT_NOPROGRESS>(curl, 0L);
  lib.SetOpt<CURLOPT_XFERINFOFUNCTION>(curl, watchPhases);
  lib.SetOpt<CURLOPT_XFERINFODATA>(curl, &ex);
  lib.SetOpt<CURLOPT_SOCKOPTFUNCTION>(curl, noteSocket);
  lib.SetOpt<CURLOPT_SOCKOPTDATA>(curl, &ex);
  const OutboundHttpsSettings https = OutboundHttpsFor(url);
  ApplyOutboundHttps(lib, curl, https);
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

  ex.started = Clock::now();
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
