#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brev {

using SteadyClock = std::chrono::steady_clock;
using NowFunction = std::function<SteadyClock::time_point()>;

// The end of a caller's patience: cancelled explicitly, or past a deadline.
// Copies share one state, so cancelling any copy ends them all; a child
// (WithCancel, WithTimeout) ends when its parent ends or on its own terms.
// Safe to use from several threads.
class Context {
 public:
  // Never ends unless cancelled.
  static Context Background();
  // Ends `seconds` after now (by `now`, the real clock by default).
  static Context WithTimeout(const Context& parent, std::chrono::milliseconds timeout,
                             NowFunction now = nullptr);
  static Context WithCancel(const Context& parent);

  // True once cancelled or past the deadline (by the clock given at creation).
  bool Done() const;
  // Why it ended, in the words operators know: "context deadline exceeded"
  // when a deadline (its own or a parent's) passed first, "context
  // canceled" when it was cancelled; "" while it runs.
  std::string Err() const;
  void Cancel() const;
  // Blocks up to `duration` of real time, returning early when cancelled.
  void SleepFor(std::chrono::milliseconds duration) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    std::optional<SteadyClock::time_point> deadline;
    NowFunction now;
    std::shared_ptr<State> parent;
    std::vector<std::weak_ptr<State>> children;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static Context child(const Context& parent);
  static void cancelState(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace brev
