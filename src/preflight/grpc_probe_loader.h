#pragma once

#include <string>

#include "common/error.h"
#include "preflight/preflight_service.h"

namespace brev {

// Opens a gRPC channel to "host:port" (TLS 1.2 or later with the system's
// trusted roots, or plaintext) and waits up to `timeoutMs` for it to
// connect. gRPC lives in a module loaded on the first call, so commands
// that never dial pay nothing for it; a missing module is an error.
Result<void> DialGRPC(const std::string& target, Tls tls, long timeoutMs);

}  // namespace brev
