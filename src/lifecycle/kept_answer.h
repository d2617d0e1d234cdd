#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap_objects.h"
#include "common/error.h"
#include "config/install_record.h"

namespace brev {

// What the cloud answered for an installation (install or recover) that has
// not completed yet, kept on the host so that running the same command
// again resumes without a new code. It holds the appliance's private key,
// so it is written for root alone: mode 0600, created exclusively under a
// temporary name and renamed into place, never through a link.
struct KeptAnswer {
  std::string command;        // "install" or "recover"
  std::string codeDigest;     // SHA-256 (hex) of the code it answered; empty without one
  bool k3sInstalled = false;  // this installation has run the k3s installer
  BootstrapObjects objects;   // as answered (and filtered), before the host edits
};

// Whether `path` names anything at all (a file, or a link planted there).
bool KeptAnswerExists(const std::string& path);

// Writes `answer` to `path`, replacing an earlier answer. A link, or
// anything but a regular file, at `path` is refused and left alone.
Result<void> WriteKeptAnswer(const std::string& path, const KeptAnswer& answer);

// The answer at `path`; nullopt when there is none. Refuses a link, a file
// that is not a regular file, one that another user owns or others may
// read, and one that does not decode.
Result<std::optional<KeptAnswer>> ReadKeptAnswer(const std::string& path);

// Removes the answer at `path` (a missing one is fine).
Result<void> RemoveKeptAnswer(const std::string& path);

// The SHA-256 of `code` as lower-case hex: how a kept answer recognises
// the code it was given for without keeping the code.
std::string CodeDigest(std::string_view code);

}  // namespace brev
