#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "term/progress_bar.h"

namespace brev {

// The ProgressBar over a terminal bar component. The bar is drawn two lines
// below the line where the cursor is left, so log lines and the spinner go
// above it; the operations move down to it, redraw or erase it, and move
// back up. The four function fields are the only contact with the
// component and may be replaced (tests of other rooms use fakes); the
// defaults expect `pbar` to be the component's own bar.
class DefaultProgressBar : public ProgressBar {
 public:
  using Handle = std::shared_ptr<void>;

  DefaultProgressBar();

  Result<void> Clear() override;
  Result<int64_t> End() override;
  Result<int64_t> Increment() override;
  Result<int64_t> IncrementBy(int64_t n) override;
  Result<void> InitProgressBar(int64_t total) override;

  // Empty until InitProgressBar (and after a bar could not be made).
  Handle pbar;
  // Creates a bar for `total` steps; empty when none could be made.
  std::function<Handle(int64_t total)> pbarNew;
  // Advances the bar by n and redraws it.
  std::function<Result<void>(const Handle& bar, int64_t n)> pbarAdd;
  // Erases the bar's line.
  std::function<Result<void>(const Handle& bar)> pbarClear;
  // Draws the bar in its zero state.
  std::function<Result<void>(const Handle& bar)> pbarRenderBlank;
  int64_t stepsHaveDone = 0;
  int64_t totalSteps = 0;
};

}  // namespace brev
