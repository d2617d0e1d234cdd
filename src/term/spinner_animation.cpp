#include "term/spinner_animation.h"

#include <cstdlib>
#include <set>

#include "log/no_colour.h"
#include "term/terminal_restore.h"

namespace brev {
namespace {

constexpr std::string_view eraseLine = "\r\x1b[K";
constexpr std::string_view hideCursor = "\x1b[?25l";
constexpr std::string_view showCursor = "\x1b[?25h";
constexpr std::string_view white = "\x1b[37m";
constexpr std::string_view resetColour = "\x1b[0m";

// Animations still running when the process ends. They are stopped by an
// exit handler that runs before the output they write to is destroyed, so
// the thread is joined and the operator's cursor is shown again even when a
// failing step returned without stopping its spinner.
std::mutex& liveMutex() {
  static std::mutex m;
  return m;
}
std::set<SpinnerAnimation*>& liveAnimations() {
  static std::set<SpinnerAnimation*> live;
  return live;
}
void stopLiveAnimations() {
  std::set<SpinnerAnimation*> live;
  {
    std::lock_guard lock(liveMutex());
    live = liveAnimations();
  }
  for (SpinnerAnimation* animation : live) animation->Stop();
}

}  // namespace

SpinnerAnimation::Options DefaultSpinnerOptions() {
  return {
      .frames = {"\u284F", "\u2857", "\u2867", "\u28C7", "\u28F8", "\u28BC", "\u28BA", "\u28B9"},
      .interval = std::chrono::milliseconds(100),
      .suffix = "  Running...  ",
  };
}

SpinnerAnimation::SpinnerAnimation(Options options, TerminalOutput& out)
    : options_(std::move(options)), out_(out) {}

SpinnerAnimation::~SpinnerAnimation() { Stop(); }

std::string SpinnerAnimation::Tick(const std::string& frame) const {
  std::string bytes(eraseLine);
  bytes += '\r';
  if (ColourOff()) {
    bytes += frame;
  } else {
    bytes += white;
    bytes += frame;
    bytes += resetColour;
  }
  bytes += options_.suffix;
  return bytes;
}

void SpinnerAnimation::Start() {
  if (thread_.joinable() || options_.frames.empty() || !out_.IsTerminal()) return;
  stopping_ = false;
  {
    std::lock_guard lock(liveMutex());
    liveAnimations().insert(this);
    // Registered after the output and the set above exist, so the handler
    // runs before either is destroyed.
    static const bool registered = (std::atexit(stopLiveAnimations), true);
    (void)registered;
  }
  // Guarded before hiding, so Ctrl-C at any moment shows the cursor again.
  if (int fd = out_.FileDescriptor(); fd >= 0) GuardHiddenCursor(fd);
  (void)out_.Write(hideCursor);
  thread_ = std::thread([this] { run(); });
}

void SpinnerAnimation::run() {
  std::unique_lock lock(mutex_);
  for (size_t i = 0; !stopping_; i = (i + 1) % options_.frames.size()) {
    (void)out_.Write(Tick(options_.frames[i]));
    wake_.wait_for(lock, options_.interval, [this] { return stopping_; });
  }
}

void SpinnerAnimation::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  (void)out_.Write(std::string(eraseLine) + std::string(showCursor));
  ReleaseHiddenCursor();
  std::lock_guard lock(liveMutex());
  liveAnimations().erase(this);
}

}  // namespace brev
