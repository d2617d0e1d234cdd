#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "term/terminal_output.h"

namespace brev {

// The terminal bar behind ProgressBar: one line of `total` steps, as wide
// as the terminal (80 columns when the width cannot be told), with the
// percentage, the bar and the step count, and no time estimate. Nothing is
// drawn until RenderBlank or Add.
class TextProgressBar {
 public:
  TextProgressBar(int64_t total, TerminalOutput& out) : total_(total), out_(out) {}

  // Advances by n (the shown count stays within 0..total) and redraws.
  Result<void> Add(int64_t n);
  // Draws the bar in its zero state.
  Result<void> RenderBlank();
  // Erases the line the bar is drawn on.
  Result<void> Clear();

  int64_t Current() const { return current_; }
  // The line for `done` steps at `columns` width, without the carriage
  // return that precedes it on the terminal.
  std::string Render(int64_t done, int columns) const;

 private:
  Result<void> draw(int64_t done);

  int64_t total_;
  int64_t current_ = 0;
  TerminalOutput& out_;
};

}  // namespace brev
