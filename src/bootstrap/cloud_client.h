#pragma once

#include <chrono>
#include <cstddef>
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

// The bounds of one exchange with the cloud service. An unattended install
// must end whatever the other side does, so every phase has a limit: the
// TCP connection, the TLS handshake (from the moment the connection
// stands), the flow of the exchange (on average at least one byte a second
// over each `lowSpeedTime`), the whole request, and the size of the answer.
struct CloudRequestLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds tlsHandshake{std::chrono::seconds(10)};
  std::chrono::milliseconds lowSpeedTime{std::chrono::seconds(30)};
  std::chrono::milliseconds total{std::chrono::minutes(5)};
  std::size_t maxBodyBytes = std::size_t{64} << 20;
};

// The limits above, unless the test-only variable BREVCTL_TEST_CLOUD_LIMITS
// overrides some of them ("connect=200,tls=300,lowspeed=500,total=2000,
// body=1024": milliseconds, and bytes for the body), so that tests of a
// stalling service finish in seconds.
CloudRequestLimits CloudLimitsFromEnvironment();

// POSTs `body` (JSON) to `url` once, without retrying, under the outbound
// HTTPS policy (common/https_policy.h) and within `limits`. Only a failed
// exchange is an error, worded `Post "URL": reason` where the reason names
// what ran out ("dial tcp: i/o timeout", "net/http: TLS handshake
// timeout", ...); every HTTP status is an answer.
Result<CloudResponse> PostCloudJson(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view body,
                                    CloudRequestLimits limits = CloudLimitsFromEnvironment());

}  // namespace brev
