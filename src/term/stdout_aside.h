#pragma once

#include <string_view>

#include "common/error.h"

namespace brev {

// While it lives, whatever the process writes to standard output (banner,
// log lines, configuration messages) goes to standard error instead, so
// that the one document written through it is all that standard output
// carries.
class StdoutAside {
 public:
  StdoutAside();
  ~StdoutAside();
  StdoutAside(const StdoutAside&) = delete;
  StdoutAside& operator=(const StdoutAside&) = delete;

  // Writes all of `text` to the real standard output.
  Result<void> Write(std::string_view text);

 private:
  int saved_ = -1;
};

}  // namespace brev
