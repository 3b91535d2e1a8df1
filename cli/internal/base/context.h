// Context: cancellation and deadline passed down every blocking call, like
// Go's context.Context. Copies share state; derived contexts end when their
// parent ends, and may end earlier (own cancel or shorter deadline).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace vornami::base {

// Threads: copies may be read, waited on and cancelled from any thread (the
// shared state is a std::stop_source and a fixed deadline; no mutex).
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that ends when Cancel() is called on it (or the parent ends).
  Context WithCancel() const;
  // A child whose deadline is the earlier of the parent's and `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and every context derived from it. No-op on Background.
  void Cancel() const;

  bool Done() const;
  // kCanceled or kDeadlineExceeded once Done(); an empty Error otherwise.
  Error Err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt when there is none; zero when past).
  std::optional<Clock::duration> Remaining() const;
  // Requested on Cancel() of this context or an ancestor (not on deadline).
  std::stop_token token() const;

  // Sleeps up to `d`; returns false early when the context ends.
  bool SleepFor(Clock::duration d) const;

  // Runs `fn` once when the context is cancelled (not on deadline); the
  // registration lasts as long as the returned handle.
  using CancelHook = std::shared_ptr<void>;
  CancelHook OnCancel(std::function<void()> fn) const;

  struct State;  // opaque; shared by copies

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vornami::base
