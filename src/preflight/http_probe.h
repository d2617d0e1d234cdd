#pragma once

#include <string>

#include "common/error.h"
#include "common/https_policy.h"

// One HTTP(S) request with the environment's proxy settings and the
// system's trusted certificates, for the network probes.
namespace brev {

enum class HttpMethod { Get, Head };

struct HttpProbeRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  long totalTimeoutMs = 5000;
  long connectTimeoutMs = 0;  // 0: bounded by the total only
};

struct HttpProbeResponse {
  long statusCode = 0;
  std::string status;  // "404 Not Found"
  // The issuer of the server's own certificate in RFC 2253 form, most
  // specific attribute first; empty without TLS.
  std::string certificateIssuer;
};

// Sends the request over TLS 1.2 or later with normal certificate checks;
// the body is discarded. Any response is a value; only transport failures
// (including time-outs and untrusted certificates) are errors, worded
// `Get "<url>": <reason>`.
Result<HttpProbeResponse> SendProbeRequest(const HttpProbeRequest& request);

// The same trust as PEM text, for clients that take roots only as text
// (the gRPC probe): the bundle of TrustedRootsFile, then each hashed
// certificate ("1a2b3c4d.0") of the directories in SSL_CERT_DIR
// (colon-separated), each certificate once. "" when none is found.
std::string TrustedRootsPem();

}  // namespace brev
