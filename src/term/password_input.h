#pragma once

#include <string>

#include "common/error.h"

namespace brev {

// Reads one line from `fd` with the terminal's echo switched off (when `fd`
// is a terminal; otherwise the line is read as it comes) and returns it
// without its line ending. The terminal's settings are restored on every
// path, also when the read fails. End of input before any byte is the error
// "EOF"; a last line without a line feed is returned as it is.
Result<std::string> ReadLineWithoutEcho(int fd);

}  // namespace brev
