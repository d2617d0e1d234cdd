#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brev {

// Runs the program argv[0] (looked up on PATH) with the remaining
// arguments, without a shell, standard input from /dev/null and the tool's
// environment, and returns its standard output. It is an error when the
// program cannot start, ends with a non-zero status (the text then carries
// what it wrote to standard error), or is still running after `limit`: the
// program and everything it started in its process group are then killed.
// `argv` holds at least the program name. Safe to call from several threads.
Result<std::string> RunProgramWithLimit(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit);

// A duration in the usual "300ms", "5s", "1m30s", "1.5h" notation (units
// ns, us, µs, ms, s, m, h); nullopt when `text` is not one.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace brev
