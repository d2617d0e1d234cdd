#pragma once

#include <string>

#include "cli/command.h"
#include "common/error.h"
#include "kube/service_proxy.h"

namespace brev {

// 14 to 64 bytes once leading and trailing white space is set aside;
// otherwise "passphrase length should be between 14-64 characters".
Result<void> validatePassphraseRequirement(const std::string& passphrase);

// Asks for the passphrase twice without echo and checks its length.
Result<std::string> enterPassphrase();

// Asks the crypto service behind `request` (proxy::buildClientRequest of the
// command) to encrypt its key set under `passphrase` and stores the answer,
// byte for byte, as the whole of `file` (mode 0600). A refusal leaves
// `file` untouched. The passphrase is never logged.
Result<void> Export(proxy::ProxyRequest& request, const std::string& passphrase,
                    const std::string& file);

}  // namespace brev
