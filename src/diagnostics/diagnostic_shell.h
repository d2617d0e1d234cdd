#pragma once

#include "common/error.h"

namespace brev {

// `diag exec` after its prologue: starts the diagnostic tools, opens
// "/bin/bash" in their pod with the terminal in raw mode, and on every way
// out after a successful start (the shell's end, a signal, the terminal
// closing) restores the terminal first and then removes the tools'
// namespace. Returns the start's or the shell's error.
Result<void> RunDiagnosticShell();

}  // namespace brev
