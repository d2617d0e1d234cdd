#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "common/error.h"

namespace brev {

// The content of the regular file at `path`, for files the tool takes from
// operators and other programs. A FIFO, device or socket is refused at once
// instead of blocking or streaming for ever, and so is a file larger than
// `maxBytes`. A directory gives the system's own "Is a directory". When
// `status` is given it receives the status of the file that was read, for
// checks of its owner and mode that no later swap of the name can dodge.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                    struct stat* status = nullptr);

}  // namespace brev
