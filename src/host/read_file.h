#pragma once

#include <string>

#include "common/error.h"

namespace brev {

// The whole content of the file at `path`, read with plain system calls
// (kernel files under /proc report no size, so none is assumed). Opening
// or reading failures carry the path and the system's reason.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace brev
