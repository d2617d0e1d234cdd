// The probes that open connections: HTTP, endpoint reachability, TLS
// interception and gRPC.
#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "log/logger.h"
#include "preflight/grpc_dial.h"
#include "preflight/http_probe.h"
#include "preflight/preflight.h"
#include "preflight/url_parts.h"

namespace brev {
namespace {

constexpr long kProbeTimeoutMs = 5000;
constexpr long kEndpointTimeoutMs = 10000;

std::string endpointURL(const std::string& host, const std::string& port, Tls tls) {
  return (tls == Tls::On ? "https://" : "http://") + JoinHostPort(host, port);
}

std::string connectFailure(const std::string& where, const std::string& reason) {
  return fmt::format("failed to connect to {}. Please check your firewall settings. Error: {}",
                     where, reason);
}

// A text made safe to stand inside a format string.
std::string escapeBraces(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

}  // namespace

Result<void> Preflight::TestHTTPConnection(const std::string& url,
                                           const std::vector<int>& acceptedStatusCodes) {
  auto response = SendProbeRequest({HttpMethod::Get, url, kProbeTimeoutMs, 0});
  std::string reason;
  if (!response) {
    reason = response.error().message();
  } else if (!acceptedStatusCodes.empty() &&
             std::find(acceptedStatusCodes.begin(), acceptedStatusCodes.end(),
                       response->statusCode) == acceptedStatusCodes.end()) {
    reason = response->status;
  } else {
    return {};
  }
  std::string message = connectFailure(url, reason);
  CurrentLogger().Debug(message);
  return Fail(message);
}

bool Preflight::TestEndpoint(const std::string& host, const std::string& port, Tls tls) {
  std::string url = endpointURL(host, port, tls);
  auto response = SendProbeRequest({HttpMethod::Head, url, kEndpointTimeoutMs, 0});
  if (!response) {
    CurrentLogger().Debug(connectFailure(url, response.error().message()));
    return false;
  }
  return true;
}

Result<bool> Preflight::CheckSSLDecryption(const std::string& host, const std::string& port,
                                           Tls tls) {
  std::string url = endpointURL(host, port, tls);
  HttpProbeResponse response =
      BREV_TRY(SendProbeRequest({HttpMethod::Head, url, kProbeTimeoutMs, kProbeTimeoutMs}));
  // Without a certificate there is nothing to judge the path by.
  if (response.certificateIssuer.empty()) return Failf("no TLS certificate presented by {}", url);
  // The cloud's certificates are issued by Amazon; any other issuer means
  // something between the host and the cloud re-signs the traffic.
  static const std::regex cloudIssuer(R"(CN\s*=\s*Amazon.*O\s*=\s*Amazon)");
  return !std::regex_search(response.certificateIssuer, cloudIssuer);
}

Result<void> Preflight::TestGRPCConnection(const std::string& target, Tls tls) {
  auto connected = DialGRPC(target, tls, kProbeTimeoutMs);
  if (!connected) {
    Error err = Error::Wrap(connectFailure(escapeBraces(target), "{}"), connected.error());
    CurrentLogger().Debug(err.message());
    return Fail(err);
  }
  return {};
}

}  // namespace brev
