/*
 * Paces a polling loop through the caller's clock, sleeping before every check.
 */
#include "kube/wait_clock.h"

namespace brev {

PollEnd PollEverySecond(const WaitClock& clock, const Context& ctx,
                        std::optional<std::chrono::seconds> limit,
                        const std::function<bool()>& tick) {
  const auto start = clock.now();
  for (;;) {
    clock.sleep(std::chrono::seconds(1), ctx);
    if (ctx.Done()) return PollEnd::ContextDone;
    // Tested before the tick, so a limit of 3 s allows ticks at about 1 and 2 s, and a limit of 1
    // s none.
    if (limit && clock.now() - start >= *limit) return PollEnd::TimedOut;
    if (tick()) return PollEnd::Condition;
  }
}

}  // namespace brev
