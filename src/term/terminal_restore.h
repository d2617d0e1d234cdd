#pragma once

#include <termios.h>

namespace brev {

// What a prompt or the spinner did to the operator's terminal must be undone
// also when SIGINT (Ctrl-C) or SIGTERM ends the process: echo back on, the
// cursor shown again. While something is to be undone, a handler puts the
// terminal right and then lets the signal end the process as it would have.
// Signals that were already ignored or handled by someone else are left
// alone.

// `fd` runs with echo off; `saved` are the settings to put back.
void GuardTerminalSettings(int fd, const termios& saved);
// The settings are back; nothing left to restore on `fd`.
void ReleaseTerminalSettings();

// The cursor is hidden on the terminal behind `fd`.
void GuardHiddenCursor(int fd);
// The cursor is shown again.
void ReleaseHiddenCursor();

}  // namespace brev
