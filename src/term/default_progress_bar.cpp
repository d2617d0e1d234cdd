#include "term/default_progress_bar.h"

#include "config/configuration.h"
#include "term/cursor.h"
#include "term/terminal_output.h"
#include "term/text_progress_bar.h"

namespace brev {
namespace {

bool silent() { return Config().Setting.Silent; }

// Off a terminal (a pipe, a file) the bar is counted but never drawn: each
// step's log line says enough, and the bar's redrawing would only repeat.
bool drawn() { return Services::Get<TerminalOutput>().IsTerminal(); }

void eraseCurrentLine() { Services::Get<Cursor>().EraseCurrentLine(silent()); }

// The log line above the bar, and the one above that, are left blank.
void moveUpErasing() {
  for (int i = 0; i < 2; ++i) {
    MoveUp(1);
    eraseCurrentLine();
  }
}

Result<TextProgressBar*> component(const DefaultProgressBar::Handle& bar) {
  if (!bar) return Fail("no progress bar");
  return static_cast<TextProgressBar*>(bar.get());
}

}  // namespace

DefaultProgressBar::DefaultProgressBar()
    : pbarNew([](int64_t total) -> Handle {
        return std::make_shared<TextProgressBar>(total, Services::Get<TerminalOutput>());
      }),
      pbarAdd([](const Handle& bar, int64_t n) -> Result<void> {
        return BREV_TRY(component(bar))->Add(n);
      }),
      pbarClear(
          [](const Handle& bar) -> Result<void> { return BREV_TRY(component(bar))->Clear(); }),
      pbarRenderBlank([](const Handle& bar) -> Result<void> {
        return BREV_TRY(component(bar))->RenderBlank();
      }) {}

Result<void> DefaultProgressBar::InitProgressBar(int64_t total) {
  if (silent()) return {};
  stepsHaveDone = 0;
  totalSteps = total;
  if (!drawn()) {
    pbar.reset();
    return {};
  }
  pbar = pbarNew(total);
  if (!pbar) return Fail("failed to construct a new progress bar");
  TerminalWrite("\n\n\n");
  eraseCurrentLine();
  BREV_CHECK(pbarRenderBlank(pbar));
  MoveUp(2);
  eraseCurrentLine();
  return {};
}

Result<int64_t> DefaultProgressBar::IncrementBy(int64_t n) {
  // Without a bar (none made yet, or the last one failed) there is nothing
  // to advance or to move to.
  if (silent() || stepsHaveDone >= totalSteps) return stepsHaveDone;
  int64_t step = stepsHaveDone + n > totalSteps ? totalSteps - stepsHaveDone : n;
  if (!drawn()) return stepsHaveDone += step;
  if (!pbar) return stepsHaveDone;
  MoveDown(1);
  BREV_CHECK(pbarAdd(pbar, step));
  stepsHaveDone += step;
  moveUpErasing();
  return stepsHaveDone;
}

Result<int64_t> DefaultProgressBar::Increment() { return IncrementBy(1); }

Result<void> DefaultProgressBar::Clear() {
  // Steps fail in commands that never showed a bar; their Clear must not
  // move the cursor and blank the operator's log lines.
  if (silent() || !pbar || !drawn()) return {};
  MoveDown(1);
  BREV_CHECK(pbarClear(pbar));
  moveUpErasing();
  return {};
}

Result<int64_t> DefaultProgressBar::End() {
  if (silent() || stepsHaveDone >= totalSteps) return stepsHaveDone;
  if (!drawn()) return stepsHaveDone = totalSteps;
  if (!pbar) return stepsHaveDone;
  MoveDown(2);
  BREV_CHECK(pbarAdd(pbar, totalSteps - stepsHaveDone));
  stepsHaveDone = totalSteps;
  MoveUp(2);
  eraseCurrentLine();
  return stepsHaveDone;
}

std::unique_ptr<ProgressBar> DefaultService<ProgressBar>::Make() {
  return std::make_unique<DefaultProgressBar>();
}

}  // namespace brev
