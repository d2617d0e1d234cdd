/*
 * Implements cancellation and deadlines as a tree of shared states. A state holds its parent
 * strongly and its children weakly: Done and Err walk up the parents, while Cancel walks down the
 * children and wakes sleepers. A deadline is noticed only when Done or Err compares the clock.
 */
#include "kube/context.h"

#include <algorithm>
#include <vector>

namespace brev {

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::child(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  bool parentCancelled = false;
  {
    std::lock_guard lock(parent.state_->mutex);
    auto& siblings = parent.state_->children;
    // Forget children that are gone, so a long-lived parent does not grow.
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [](const std::weak_ptr<State>& c) { return c.expired(); }),
                   siblings.end());
    siblings.push_back(state);
    // Read under the lock that registers the child, so a concurrent Cancel either shows here or
    // finds the child in the list.
    parentCancelled = parent.state_->cancelled;
  }
  if (parentCancelled) state->cancelled = true;
  return Context(std::move(state));
}

Context Context::WithCancel(const Context& parent) { return child(parent); }

Context Context::WithTimeout(const Context& parent, std::chrono::milliseconds timeout,
                             NowFunction now) {
  Context ctx = child(parent);
  ctx.state_->now = now ? std::move(now) : NowFunction([] { return SteadyClock::now(); });
  ctx.state_->deadline = ctx.state_->now() + timeout;
  return ctx;
}

bool Context::Done() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(const_cast<State*>(s)->mutex);
    if (s->cancelled) return true;
    if (s->deadline && s->now() >= *s->deadline) return true;
  }
  return false;
}

std::string Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(const_cast<State*>(s)->mutex);
    // The nearest ended state decides; within one state a passed deadline outranks a cancel.
    if (s->deadline && s->now() >= *s->deadline) return "context deadline exceeded";
    if (s->cancelled) return "context canceled";
  }
  return "";
}

void Context::cancelState(const std::shared_ptr<State>& state) {
  // Strong references keep the children alive once the lock is released, so the recursion never
  // holds two states' locks.
  std::vector<std::shared_ptr<State>> children;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->cancelled = true;
    for (auto& weak : state->children) {
      if (auto c = weak.lock()) children.push_back(std::move(c));
    }
  }
  state->wake.notify_all();
  for (auto& c : children) cancelState(c);
}

void Context::Cancel() const { cancelState(state_); }

void Context::SleepFor(std::chrono::milliseconds duration) const {
  std::unique_lock lock(state_->mutex);
  // A parent's Cancel sets this flag too, through cancelState; a passing deadline does not end the
  // sleep.
  state_->wake.wait_for(lock, duration, [this] { return state_->cancelled; });
}

}  // namespace brev
