#pragma once

namespace brev {

// True when the environment asks for output without colours: NO_COLOR set
// to any non-empty value (read on every call).
bool ColourOff();

}  // namespace brev
