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

// The whole content of the file at `path`, read with plain system calls
// (kernel files under /proc report no size, so none is assumed). Opening
// or reading failures carry the path and the system's reason.
Result<std::string> ReadWholeFile(const std::string& path);

// Everything left to read from `fd` (opened from `path`, which the errors
// name), interrupted reads resumed; more than `maxBytes` is an error.
Result<std::string> ReadAll(int fd, const std::string& path,
                            std::size_t maxBytes = static_cast<std::size_t>(-1));

}  // namespace brev
