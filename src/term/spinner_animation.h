#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "term/terminal_output.h"

namespace brev {

// A frame animation redrawn in place on the current line by a thread of
// its own. Each tick erases the previous drawing ("\r" ESC "[K") and writes
// "\r", the frame in white, a colour reset and the suffix. The terminal
// cursor is hidden while it runs. Nothing at all is written when `out` is
// not a terminal.
class SpinnerAnimation {
 public:
  struct Options {
    std::vector<std::string> frames;
    std::chrono::milliseconds interval{100};
    std::string suffix;
  };

  SpinnerAnimation(Options options, TerminalOutput& out);
  // Stops the animation if it still runs.
  ~SpinnerAnimation();
  SpinnerAnimation(const SpinnerAnimation&) = delete;
  SpinnerAnimation& operator=(const SpinnerAnimation&) = delete;

  void Start();
  // Ends the thread, erases the drawing and shows the cursor again. Safe to
  // call more than once.
  void Stop();

  // The bytes of one tick showing `frame`.
  std::string Tick(const std::string& frame) const;

 private:
  void run();

  Options options_;
  TerminalOutput& out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The product's spinner: eight braille cells every 100 ms, "  Running...  ".
SpinnerAnimation::Options DefaultSpinnerOptions();

}  // namespace brev
