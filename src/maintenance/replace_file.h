#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace brev {

// Replaces the file at `path` as a whole with `content` and permission
// bits `mode`: the bytes go to a new file beside it, are flushed, and the
// new file is renamed over `path`. A failure leaves `path` as it was and
// no new file behind.
Result<void> ReplaceFile(const std::string& path, const std::string& content, mode_t mode);

}  // namespace brev
