#pragma once

#include <streambuf>

namespace brev {

// A stream buffer whose blocking read can be ended from another thread.
// When a command run in a pod ends before its input does, the exec stream
// interrupts an input built on this buffer instead of waiting for the
// operator's next key.
class InterruptibleStreambuf : public std::streambuf {
 public:
  // Makes a blocked read, and every later one, return end of file.
  // Safe to call from any thread, more than once.
  virtual void Interrupt() = 0;
};

}  // namespace brev
