#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "kube/context.h"

namespace brev {

// The clock and sleep behind every wait, replaceable so that waits can be
// exercised without sleeping for real.
struct WaitClock {
  NowFunction now = [] { return SteadyClock::now(); };
  // Sleeps `duration`, or less when `ctx` ends first.
  std::function<void(std::chrono::milliseconds duration, const Context& ctx)> sleep =
      [](std::chrono::milliseconds d, const Context& ctx) { ctx.SleepFor(d); };
};

enum class PollEnd { Condition, ContextDone, TimedOut };

// Calls `tick` once a second, the first time one second from now, until it
// returns true (Condition), `ctx` ends (ContextDone) or `limit` has passed
// since the start (TimedOut).
PollEnd PollEverySecond(const WaitClock& clock, const Context& ctx,
                        std::optional<std::chrono::seconds> limit,
                        const std::function<bool()>& tick);

}  // namespace brev
