#include "logx/logx.h"
#include "serve/internal/session.h"
#include "serve/wsconn.h"

namespace vornami::serve {

namespace {
constexpr const char* kDrainingRefusal = "node is draining, not accepting new tasks";
constexpr const char* kWindDownRefusal = "node is winding down for its owner, not accepting new public tasks";
}  // namespace

base::Status WSConn::defaultTask(const WSInboundMsg&) {
  return base::Fail("task execution is not available on this node");
}

void WSConn::handleTask(const WSInboundMsg& msg) {
  const char* refusal = nullptr;
  base::Context ctx = base::Context::Background().WithCancel();
  {
    std::lock_guard lock(mu_);
    if (draining_) {
      refusal = kDrainingRefusal;
    } else if (ownerWindDown_ && !msg.owns_request) {
      refusal = kWindDownRefusal;
    } else {
      if (ownerWindDown_) clearOwnerWindDownLocked();  // the owner's task has come
      activeTasks_[msg.request_id] = [ctx] { ctx.Cancel(); };
    }
  }
  if (refusal != nullptr) {
    logx::Printf("[node] refusing task {}: {}", msg.request_id, refusal);
    (void)send(WSErrorMsg{.request_id = msg.request_id, .error = refusal});  // the relay reassigns on its own
    return;
  }
  spawn([this, msg, ctx] {
    base::Status st = RunTask ? RunTask(ctx, msg) : defaultTask(msg);
    if (!st) (void)send(WSErrorMsg{.request_id = msg.request_id, .error = st.error().message()});  // nobody to tell when the link is gone
    finishTask(msg.request_id);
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
  std::lock_guard lock(mu_);
  auto it = activeTasks_.find(request_id);
  if (it != activeTasks_.end()) it->second();
}

}  // namespace vornami::serve
