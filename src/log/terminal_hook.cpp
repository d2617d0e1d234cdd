/*
 * Formats an entry and passes the writer's result, failure included, to the caller.
 */
#include "log/terminal_hook.h"

#include "log/log_format.h"

namespace brev {

Result<void> TerminalHook::Fire(const LogEntry& entry) { return out_(FormatTerminalLine(entry)); }

}  // namespace brev
