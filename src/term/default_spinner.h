#pragma once

#include <functional>
#include <memory>

#include "term/spinner.h"

namespace brev {

// The SpinnerService over a spinner component. `start` builds and starts a
// spinner and returns its handle; `stop` stops the spinner behind a
// handle. The defaults animate SpinnerAnimation with the product's frames
// on the process-wide TerminalOutput; tests may replace both.
class DefaultSpinnerService : public SpinnerService {
 public:
  using Handle = std::shared_ptr<void>;

  DefaultSpinnerService();

  bool IsRunning() override { return running; }
  bool StartSpinner() override;
  bool StopSpinner() override;

  Handle Spinner;
  bool running = false;
  std::function<Handle()> start;
  std::function<void(const Handle& spinner)> stop;
};

}  // namespace brev
