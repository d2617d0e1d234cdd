#include "host/step_display.h"

#include "log/logger.h"
#include "term/progress_bar.h"
#include "term/spinner.h"

namespace brev {
namespace {

// The bar is decoration: a failure to draw it must not fail the step.
template <class R>
void ignoreDisplayError(const R& result) {
  if (!result) CurrentLogger().Debug(result.error().message());
}

// The spinner and the progress bar of the process, looked up on each call
// so that a replaced one is used from then on.
class TerminalStepDisplay : public StepDisplay {
 public:
  void StepStarted() override {
    auto& spinner = Services::Get<SpinnerService>();
    if (!spinner.IsRunning()) spinner.StartSpinner();
  }
  void StepEnded(bool succeeded) override {
    Services::Get<SpinnerService>().StopSpinner();
    auto& bar = Services::Get<ProgressBar>();
    if (succeeded) {
      ignoreDisplayError(bar.Increment());
    } else {
      ignoreDisplayError(bar.Clear());
    }
  }
  bool ActivityStarted() override {
    auto& spinner = Services::Get<SpinnerService>();
    return !spinner.IsRunning() && spinner.StartSpinner();
  }
  void ActivityEnded() override { Services::Get<SpinnerService>().StopSpinner(); }
};

}  // namespace

std::unique_ptr<StepDisplay> DefaultService<StepDisplay>::Make() {
  return std::make_unique<TerminalStepDisplay>();
}

}  // namespace brev
