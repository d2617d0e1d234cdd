#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"

namespace brev {

// How deeply JSON from outside (the cloud service, the API server, key and
// configuration files) may nest. Generous for any real document, and low
// enough that code walking or writing a decoded value recursively cannot
// run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Fails with "JSON nested deeper than <limit> levels" when arrays and
// objects in `text` nest deeper than `limit`. One pass over the text,
// without decoding it; brackets inside strings do not count. Says nothing
// about whether `text` is otherwise valid JSON.
Result<void> CheckJsonDepth(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace brev
