/*
 * Stops a node from taking tasks and lets it take them again. Drain sets draining_ and waits on a
 * signal shared by all callers of the same drain; Pause drains first, then records its reasons and
 * tells the relay; Resume clears all of it. State changes happen under mu_, while waiting,
 * reporting and sending happen outside it, so running tasks can still end.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "logx/logx.h"
#include "serve/internal/session.h"
#include "serve/wsconn.h"

namespace vornami::serve {

bool WSConn::Drain(std::chrono::milliseconds timeout) {
  std::shared_ptr<Signal> signal;
  size_t running = 0;
  bool already = false;
  {
    std::lock_guard lock(mu_);
    if (draining_) {
      already = true;
      signal = drainDone_;
    } else {
      draining_ = true;
      running = activeTasks_.size();
      if (running > 0) {
        // Made under the lock that also counted the tasks, so the last one cannot end unnoticed
        // between the count and the wait.
        drainDone_ = std::make_shared<Signal>();
        signal = drainDone_;
      }
    }
  }
  // No signal means the earlier drain found no tasks, so there is nothing to wait for.
  if (already) return signal == nullptr || signal->WaitFor(timeout);
  if (running == 0) {
    logx::Printf("[node] drain: no active tasks, ready immediately");
    report(kStatusDraining, "draining (0 tasks)");
    return true;
  }
  logx::Printf("[node] drain: waiting for {} active task(s) to finish (timeout {})", running,
               base::FormatDuration(timeout));
  report(kStatusDraining, fmt::format("draining ({} tasks)", running));
  if (signal->WaitFor(timeout)) {
    logx::Printf("[node] drain: all tasks finished");
    return true;
  }
  size_t still = ActiveTaskCount();
  logx::Printf("[node] drain: timeout expired, {} task(s) still active", still);
  return false;
}

void WSConn::Pause(const std::vector<std::string>& reasons) {
  (void)Drain(Timings.PauseDrain);  // paused either way; running tasks finish on their own
  {
    std::lock_guard lock(mu_);
    // Set again because Drain may have waited for long, and a Resume in that time would have
    // cleared it.
    draining_ = true;
    pauseReasons_ = reasons;
  }
  logx::Printf("[node] pausing (reasons: {})", base::FormatList(reasons));
  report(kStatusDraining, fmt::format("paused ({})", JoinReasons(reasons)));
  (void)send(WSPauseMsg{.reasons = reasons});  // while disconnected, the next welcome announces it
}

void WSConn::UpdatePauseReasons(const std::vector<std::string>& reasons) {
  {
    std::lock_guard lock(mu_);
    if (pauseReasons_) pauseReasons_ = reasons;
  }
  logx::Printf("[node] pause reasons updated: {}", base::FormatList(reasons));
  report(kStatusDraining, fmt::format("paused ({})", JoinReasons(reasons)));
  (void)send(WSPauseMsg{.reasons = reasons});  // as in Pause
}

void WSConn::Resume() {
  {
    std::lock_guard lock(mu_);
    draining_ = false;
    drainDone_.reset();
    pauseReasons_.reset();
  }
  logx::Printf("[node] resuming");
  (void)send(WSResumeMsg{});  // the relay learns of it at the latest from the next hello
  report(kStatusServing, "");
}

}  // namespace vornami::serve
