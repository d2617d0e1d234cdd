#pragma once

#include <string_view>

namespace brev {

// Keeps the process's own argument vector (main's argc and argv), whose
// bytes are what the process list shows for this process.
void RememberProcessArguments(int argc, char** argv);

// Overwrites, in place and with 'x', every occurrence of `secret` among the
// remembered arguments, given as a whole argument or after "=" (as in
// "--passphrase=..."), so that other users no longer see it in the process
// list. Does nothing for an empty secret or before RememberProcessArguments.
void ScrubProcessArgument(std::string_view secret);

}  // namespace brev
