/*
 * Carries cancellation and a fixed deadline down a chain of shared states. A derived state points
 * to its parent, copies its deadline and, where the parent can be stopped, registers a stop
 * callback on it, so a stop runs from parent to child and not back. A passing deadline triggers
 * nothing: Done, Err and SleepFor compare it with the clock, while tokens and hooks react to
 * cancellation alone.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace vornami::base {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive
  std::optional<std::stop_callback<std::function<void()>>> link;
  bool cancelable = false;
};

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(root);
}

namespace {
std::shared_ptr<Context::State> Derive(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  // The pointer also keeps the parent's own link registered, so a stop from further up still
  // passes through a context whose last handle is gone.
  s->parent = parent;
  s->deadline = parent->deadline;
  if (parent->source.stop_possible()) {
    std::stop_source child = s->source;
    // If the parent is already stopped, the callback runs inside emplace and the child starts out
    // cancelled.
    s->link.emplace(parent->source.get_token(),
                    std::function<void()>([child]() mutable { child.request_stop(); }));
  }
  return s;
}
}  // namespace

Context Context::WithCancel() const {
  auto s = Derive(state_);
  s->cancelable = true;
  return Context(s);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = Derive(state_);
  s->cancelable = true;
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return Context(s);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_->cancelable) state_->source.request_stop();
}

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Error Context::Err() const {
  // Tested first, so a context both cancelled and past its deadline reports kCanceled.
  if (state_->source.stop_requested()) return Error("context canceled", ErrorCode::kCanceled);
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error("context deadline exceeded", ErrorCode::kDeadlineExceeded);
  }
  return Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::stop_token Context::token() const { return state_->source.get_token(); }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool cut = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    cut = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so only a stop request or reaching `until`
  // ends the wait; a spurious wake-up goes back to sleep.
  bool stopped = cv.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  (void)stopped;
  return !Done() && !cut;
}

Context::CancelHook Context::OnCancel(std::function<void()> fn) const {
  // Background has no stop state, so fn is dropped and the handle is null. Otherwise fn runs on
  // the cancelling thread, or right here when the context is already cancelled.
  if (!state_->source.stop_possible()) return nullptr;
  return std::make_shared<std::stop_callback<std::function<void()>>>(state_->source.get_token(),
                                                                     std::move(fn));
}

}  // namespace vornami::base
