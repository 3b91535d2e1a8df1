/*
 * Admits, runs and cancels tasks that arrive over the WebSocket. handleTask decides under mu_
 * whether to refuse a task or register its cancel function, then runs it on a spawned thread once
 * Slots has a place. finishTask removes the entry and completes a pending drain when the last one
 * goes. handleCancel only triggers the registered function; the task's own thread still does the
 * cleanup.
 */
#include <condition_variable>

#include "logx/logx.h"
#include "serve/internal/execute.h"
#include "serve/internal/session.h"
#include "serve/wsconn.h"

namespace vornami::serve {

namespace {
constexpr const char* kDrainingRefusal = "node is draining, not accepting new tasks";
constexpr const char* kWindDownRefusal = "node is winding down for its owner, not accepting new public tasks";
constexpr const char* kCapacityRefusal = "node at capacity";
}  // namespace

// The concurrency limit: a place is taken before a task runs and given back
// when it ends.
struct WSConn::Slots {
  std::mutex m;
  std::condition_variable cv;
  int64_t free = 0;

  // False when `ctx` ended first.
  bool Take(const base::Context& ctx) {
    // Takes m before notifying, so a cancel cannot slip in between the Done check and the wait and
    // be lost. It wakes all waiters since the cancelled one cannot be singled out. Being declared
    // before the lock, the hook is destroyed after m is released.
    auto hook = ctx.OnCancel([this] {
      std::lock_guard lock(m);
      cv.notify_all();
    });
    const auto deadline = ctx.deadline();
    std::unique_lock lock(m);
    while (free <= 0) {
      if (ctx.Done()) return false;
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
    --free;
    return true;
  }
  void Give() {
    {
      std::lock_guard lock(m);
      ++free;
    }
    // One place serves one waiter, so waking one is enough.
    cv.notify_one();
  }
};

void WSConn::handleTask(const WSInboundMsg& msg) {
  if (msg.request_id.empty()) return logx::Print("WebSocket: task message missing request_id");
  const char* refusal = nullptr;
  // The deadline starts on arrival, so time spent waiting for a place counts against it.
  base::Context ctx = runCtx_.WithTimeout(Timings.TaskDeadline).WithCancel();
  std::shared_ptr<Slots> slots;
  {
    std::lock_guard lock(mu_);
    if (draining_) {
      refusal = kDrainingRefusal;
    } else if (ownerWindDown_ && !msg.owns_request) {
      refusal = kWindDownRefusal;
    } else {
      if (ownerWindDown_) clearOwnerWindDownLocked();  // the owner's task has come
      // Registered under the same lock as the draining check, so a drain either refuses the task
      // or counts it, even while it waits for a place.
      activeTasks_[msg.request_id] = [ctx] { ctx.Cancel(); };
      if (!taskSem_) {
        taskSem_ = std::make_shared<Slots>();
        // The limit is read when the semaphore is made, so later changes to MaxConcurrency do not
        // resize it. Zero or less means 4.
        taskSem_->free = MaxConcurrency > 0 ? MaxConcurrency : 4;
      }
      slots = taskSem_;
    }
  }
  // Compares pointers, not text, which works because refusal is assigned from these same
  // constants.
  if (refusal == kDrainingRefusal) logx::Debugf("[node] rejecting task {}: node is draining", msg.request_id);
  if (refusal == kWindDownRefusal) {
    logx::Debugf("[node] rejecting stranger task {}: winding down for owner", msg.request_id);
  }
  if (refusal != nullptr) {
    (void)send(WSErrorMsg{.request_id = msg.request_id, .error = refusal});  // the relay reassigns on its own
    return;
  }
  logx::Debugf("[node] ← task {} (model={}, payload={} bytes)", msg.request_id, msg.model,
               msg.payload ? msg.payload->text().size() : 0);
  spawn([this, msg, ctx, slots] {
    if (!slots->Take(ctx)) {
      ctx.Cancel();
      // The entry goes before the error is sent, so a peer that has seen the refusal no longer
      // finds the task counted. No place was taken, so none is given back.
      finishTask(msg.request_id);
      logx::Debugf("[node] task {} timed out waiting for semaphore", msg.request_id);
      (void)send(WSErrorMsg{.request_id = msg.request_id, .error = kCapacityRefusal});  // nobody to tell when the link is gone
      return;
    }
    base::Status st = RunTask ? RunTask(ctx, msg) : executeTask(ctx, *this, msg.request_id, msg);
    if (!st) {
      logx::Printf("WebSocket task {} failed: {}", msg.request_id, st.error().message());
      (void)send(WSErrorMsg{.request_id = msg.request_id, .error = st.error().message()});  // nobody to tell when the link is gone
    }
    // Comes after the error has been passed to send, so a drain does not complete ahead of it.
    finishTask(msg.request_id);
    ctx.Cancel();
    slots->Give();
  });
}

void WSConn::finishTask(const std::string& request_id) {
  std::shared_ptr<Signal> fire;
  {
    std::lock_guard lock(mu_);
    activeTasks_.erase(request_id);
    if (draining_ && activeTasks_.empty() && drainDone_) {
      fire = std::move(drainDone_);
      drainDone_.reset();
      // Fired under mu_ so a Drain between its count and its wait sees it.
      fire->Fire();
    }
  }
  checkPendingReassign();
  checkOwnerWindDown();
}

void WSConn::handleCancel(const std::string& request_id) {
  if (request_id.empty()) return;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = activeTasks_.find(request_id);
    if (it != activeTasks_.end()) cancel = it->second;
  }
  if (!cancel) return logx::Debugf("[node] cancel received for unknown/completed task {}", request_id);
  logx::Printf("WebSocket: cancelling task {}", request_id);
  // Called on a copy after mu_ is released, because cancelling runs hooks that take other locks.
  // The entry stays until finishTask removes it.
  cancel();
}

}  // namespace vornami::serve
