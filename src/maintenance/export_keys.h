#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "common/error.h"
#include "common/secure_memory.h"
#include "kube/service_proxy.h"

namespace brev {

// 14 to 64 bytes once leading and trailing white space is set aside;
// otherwise "passphrase length should be between 14-64 characters". A
// passphrase that is not UTF-8 text (the service reads it as JSON text) is
// refused too.
Result<void> validatePassphraseRequirement(std::string_view passphrase);

// Where export asks for the keys: Setting.KubeConfig, or with the hidden
// "dev" flag of `cmd` its "brev-kubeconfig" flag (even when empty) and its
// "namespace" flag as the namespace override.
Result<proxy::ApplianceTarget> ExportTarget(const Command& cmd);

// Asks for the passphrase twice without echo and checks it.
Result<SecureBytes> enterPassphrase();

// Checks that `pem` is a whole exported key-set file as install and recover
// read it: one PEM block "DATA ENCRYPTION KEY SET" and nothing else but
// white space around it, with the headers "Proc-Type: 4,ENCRYPTED" and
// "DEK-Info: AES-256-GCM,<Base64 salt>", and a Base64 body of a 12-byte
// nonce, at least one 96-byte key record and the 16-byte tag.
Result<void> CheckDekSetFile(std::string_view pem);

// Checks, before anything is fetched, that `file` may receive the keys: a
// non-empty path whose directory exists, naming a regular file or nothing
// yet. Devices, directories, FIFOs and sockets are refused, and so is a
// symbolic link (the keys are written only to the path the operator named,
// never through a link that someone else may have planted or redirected).
Result<void> CheckExportTarget(const std::string& file);

// Asks the crypto service behind `request` (proxy::buildClientRequest of the
// command) to encrypt its key set under `passphrase` and stores the answer,
// byte for byte, as the whole of `file` (mode 0600), after checking the
// target (CheckExportTarget) and the answer's shape (CheckDekSetFile). A
// refusal or a malformed answer leaves `file` untouched. The passphrase is
// never logged.
Result<void> Export(proxy::ProxyRequest& request, const SecureBytes& passphrase,
                    const std::string& file);

}  // namespace brev
