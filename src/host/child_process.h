#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace brev {

// Polled while a program runs; once it returns true the program is killed.
// An empty function never cancels.
using CancelCheck = std::function<bool()>;

// One program to run: argv[0] names it (looked up on PATH unless it holds a
// slash). The child inherits the environment and working directory and
// reads from /dev/null. With Group::Own it leads a process group of its own
// and cancelling kills that whole group, so nothing it started outlives it.
struct ChildSpec {
  enum class Group { Shared, Own };
  std::vector<std::string> argv;
  CancelCheck cancelled;
  Group group = Group::Shared;
};

// What became of a child: both outputs in full and how it ended.
struct ChildOutcome {
  std::string out;
  std::string err;
  enum class End { Exited, Signalled, Unknown } end = End::Unknown;
  int exitStatus = 0;  // for Exited
  int signal = 0;      // for Signalled
  bool cancelled = false;
};

// Runs the child to its end, reading standard output and standard error at
// the same time so that neither can fill its pipe and stall the child. A
// program that cannot be started is an error; how it ended is not.
Result<ChildOutcome> RunChild(const ChildSpec& spec);

}  // namespace brev
