#pragma once

#include <string>
#include <string_view>

#include "log/log_entry.h"

namespace brev {

// The terminal line of `entry`: ESC "[" colour "m", the upper-case level
// word cut to four letters, ESC "[0m", a space, the message (one trailing
// line feed removed) padded with spaces to at least 44 characters, a space
// and a line feed. Colours: 36 info, 33 warning, 31 error/fatal/panic,
// 37 debug/trace. With NO_COLOR set (ColourOff) the line has no colour
// sequences, only the level word. The system log receives the same text.
std::string FormatTerminalLine(const LogEntry& entry);

// The file line of `entry`: time="YYYY-MM-DD HH:MM:SS" (local time)
// level=<word> msg=<message>, then a line feed; msg is left out when the
// message is empty. Values are written as by QuoteLogValue.
std::string FormatFileLine(const LogEntry& entry);

// `value` bare when it consists only of ASCII letters, digits and
// "-._/@^+", otherwise double-quoted with backslash escapes (\" \\ \n \t
// \r \a \b \f \v, \xNN for other control bytes and invalid UTF-8, \uNNNN
// for non-printing characters such as C1 controls and Unicode spaces).
std::string QuoteLogValue(std::string_view value);

// `text` safe to show on a terminal: line feeds and tabs stay, every other
// control character (escape sequences, carriage returns, C1 controls,
// invisible and reordering Unicode) and invalid UTF-8 is written escaped
// as QuoteLogValue writes it, so text from outside cannot move the cursor,
// retitle the window or overwrite a line already shown.
std::string EscapeTerminalText(std::string_view text);

}  // namespace brev
