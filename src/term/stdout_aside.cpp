/*
 * Points descriptor 1 at standard error for the object's lifetime and keeps a duplicate of the
 * real output for Write.
 */
#include "term/stdout_aside.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace brev {
namespace {

void flushAll() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

StdoutAside::StdoutAside() {
  // Text buffered earlier must leave before the switch, or it would end up on standard error.
  flushAll();
  saved_ = ::dup(STDOUT_FILENO);
  if (saved_ >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(saved_);
    saved_ = -1;
  }
}

StdoutAside::~StdoutAside() {
  if (saved_ < 0) return;
  flushAll();
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

Result<void> StdoutAside::Write(std::string_view text) {
  if (saved_ < 0) return Fail("cannot set standard output aside for the report");
  while (!text.empty()) {
    ssize_t n = ::write(saved_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", "standard output", errno));
    // write may take only part of the text; the loop sends the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace brev
