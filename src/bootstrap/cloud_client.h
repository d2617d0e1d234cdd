#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace brev {

// One answer of the cloud service: any HTTP status with its body.
struct CloudResponse {
  long status = 0;
  std::string body;
};

struct CloudRequestLimits {
  std::chrono::seconds connect{30};
  std::chrono::seconds tlsHandshake{10};
};

// POSTs `body` (JSON) to `url` once, without retrying and without an overall
// time limit of its own. Proxies come from the standard environment
// variables (HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/
// no_proxy); TLS 1.2 or later against the system's trusted certificates,
// where SSL_CERT_FILE and SSL_CERT_DIR, when set, replace the default
// bundle. Connection set-up and the TLS handshake each have their own limit.
// Only a failed exchange is an error, worded `Post "URL": reason`; every
// HTTP status is an answer.
Result<CloudResponse> PostCloudJson(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view body, CloudRequestLimits limits = {});

}  // namespace brev
