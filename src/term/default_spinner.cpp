#include "term/default_spinner.h"

#include "config/configuration.h"
#include "term/spinner_animation.h"
#include "term/terminal_output.h"

namespace brev {

DefaultSpinnerService::DefaultSpinnerService()
    : start([]() -> Handle {
        auto spinner = std::make_shared<SpinnerAnimation>(DefaultSpinnerOptions(),
                                                          Services::Get<TerminalOutput>());
        spinner->Start();
        return spinner;
      }),
      stop([](const Handle& spinner) {
        if (spinner) static_cast<SpinnerAnimation*>(spinner.get())->Stop();
      }) {}

bool DefaultSpinnerService::StartSpinner() {
  if (Config().Setting.Silent) return running;
  // A spinner still held here is replaced; the default one stops when its
  // last handle goes, so no thread is left drawing unseen.
  Spinner = start();
  running = true;
  return running;
}

bool DefaultSpinnerService::StopSpinner() {
  if (Config().Setting.Silent) return running;
  if (Spinner) stop(Spinner);
  Spinner.reset();
  running = false;
  return running;
}

std::unique_ptr<SpinnerService> DefaultService<SpinnerService>::Make() {
  return std::make_unique<DefaultSpinnerService>();
}

bool StopSpinner() { return Services::Get<SpinnerService>().StopSpinner(); }

}  // namespace brev
