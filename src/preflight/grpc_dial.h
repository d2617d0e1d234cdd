#pragma once

#include <string>

#include "common/error.h"
#include "preflight/preflight_service.h"

namespace brev {

// Establishes what a blocking gRPC dial to "host:port" waits for, within
// `timeoutMs`: a TCP connection (through the environment's HTTPS proxy with
// CONNECT, unless NO_PROXY exempts the host), TLS 1.2 or later with the
// trusted roots of the HTTPS probes and ALPN "h2" when `tls` is on, then
// the HTTP/2 connection preface answered by the server's SETTINGS. Failed
// attempts are retried with gRPC's back-off until the time is up, and the
// connection is closed once it is ready. On failure the error reads
// "context deadline exceeded (last state CONNECTING)" while an attempt was
// under way at the end, "... (last state TRANSIENT_FAILURE)" while waiting
// to retry after a failed one.
Result<void> DialGRPC(const std::string& target, Tls tls, long timeoutMs);

}  // namespace brev
