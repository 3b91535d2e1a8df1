/*
 * Carries out what the relay asks of a node in a directives message. handleDirectives takes the
 * parts of one message in turn and gives slow work to spawn. A model swap and an owner wind-down
 * have to wait until activeTasks_ is empty, so both keep their state under mu_ and have a check
 * method that runs when the directive arrives and must run again when a task ends. A swap finishes
 * by closing the connection, so that the redial registers the node afresh.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "connect/relay/network_models.h"
#include "logx/logx.h"
#include "ollama/client.h"
#include "serve/internal/session.h"
#include "serve/wsconn.h"

namespace vornami::serve {

namespace {

// Variants pulled when the network's list does not name the model.
std::string FixedVariant(const std::string& model) {
  static const std::pair<const char*, const char*> kVariants[] = {
      {"gemma4:26b", "gemma4:26b-a4b-it-q4_K_M"},
      {"qwen3.5:4b", "qwen3.5:4b-q4_K_M"},
      {"qwen3.5:9b", "qwen3.5:9b-q4_K_M"},
  };
  for (const auto& [m, v] : kVariants) {
    if (model == m) return v;
  }
  // Names are compared whole: gemma4:26b gives gemma4:26b-a4b-it-q4_K_M, while an unlisted odd:1b
  // comes back unchanged.
  return model;
}

}  // namespace

// On failure *err gets the message; on success it is left as it was, so callers pass an empty
// string and test that, not the returned text.
std::string WSConn::listModelsText(std::string* err) {
  auto ctx = base::Context::Background().WithTimeout(Timings.ListModelsTimeout);
  auto models = ollama::ListModels(ctx, OllamaURL);
  if (!models) {
    *err = models.error().message();
    return "";
  }
  return base::FormatList(*models);
}

void WSConn::handleDirectives(const WSInboundMsg& msg) {
  if (!msg.directives) return;
  const WSDirectives& d = *msg.directives;

  if (!d.update_to_version.empty() && OnUpdate) {
    bool skip = false;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      // The same version is passed on again once UpdateRepeat has gone by, a different one at
      // once. The time is taken at the hand-over, so a failed update also waits out the window.
      if (d.update_to_version == lastUpdateVersion_ && now - lastUpdateAttempt_ < Timings.UpdateRepeat) {
        skip = true;
      } else {
        lastUpdateVersion_ = d.update_to_version;
        lastUpdateAttempt_ = now;
      }
    }
    if (!skip) {
      logx::Printf("WebSocket: relay directs update to {}", d.update_to_version);
      // The version is copied because msg may be gone by the time the task runs.
      spawn([this, version = d.update_to_version] {
        if (auto st = OnUpdate(version); !st) {
          logx::Printf("Directed update to {} failed: {}", version, st.error().message());
        }
      });
    }
  }

  if (d.rebenchmark_required && OnRebenchmark) {
    logx::Printf("WebSocket: relay requires rebenchmark");
    spawn([this] { OnRebenchmark(); });
  }

  // The model is stored before cancel_claim is handled below, so with both in one message the swap
  // is already waiting when the cancelled task ends.
  if (!d.reassign_model.empty()) {
    {
      std::lock_guard lock(mu_);
      pendingModel_ = d.reassign_model;
    }
    std::string err;
    std::string list = listModelsText(&err);
    if (err.empty()) {
      logx::Printf("[node] relay requested reassignment to model {} — will swap when idle (available: {})",
                   base::Quote(d.reassign_model), list);
    } else {
      logx::Printf(
          "[node] relay requested reassignment to model {} — will swap when idle (available models: unavailable: {})",
          base::Quote(d.reassign_model), err);
    }
    checkPendingReassign();
  }

  if (d.owner_has_pending) startWindDown(d.owner_has_pending->request_id, d.owner_has_pending->reason);

  if (!d.cancel_claim.empty()) {
    logx::Printf("[node] relay cancel_claim for {}", d.cancel_claim);
    handleCancel(d.cancel_claim);
  }
}

void WSConn::checkPendingReassign() {
  std::string model;
  {
    std::lock_guard lock(mu_);
    // Test and flag share one lock, so two callers cannot both start a swap. pendingModel_ stays
    // set during the pull, which lets applyReassignment see whether a newer model has come in.
    if (pendingModel_.empty() || !activeTasks_.empty() || reassigning_) return;
    reassigning_ = true;
    model = pendingModel_;
  }
  spawn([this, model] { applyReassignment(model); });
}

// The pull runs without mu_, so tasks can start and a newer model can be requested meanwhile; both
// are looked at again afterwards.
void WSConn::applyReassignment(const std::string& model) {
  const bool ready = makeModelReady(model);
  std::shared_ptr<Conn> conn;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    reassigning_ = false;
    if (ready && !activeTasks_.empty()) return;  // the next task end tries again
    // A model that failed is dropped too, so task ends do not retry it. If B was requested while A
    // was pulled, pendingModel_ is B, stays set and makes more true.
    if (pendingModel_ == model) pendingModel_.clear();
    more = !pendingModel_.empty();
    conn = ws_;
  }
  if (ready) {
    logx::Printf("[node] model reassignment to {} ready — closing WS to redial", base::Quote(model));
    // The next hello registers again; the relay's welcome names the new model.
    if (conn) conn->ws->Close();
  }
  if (more) checkPendingReassign();
}

// The network's list wins; FixedVariant steps in when there is no relay URL, no entry for the
// model or no tag for the lane.
std::string WSConn::resolveReassignVariant(const std::string& model, const std::string& lane) {
  if (!RelayBaseURL.empty()) {
    auto resolved = relay::ResolveNetworkModels(RelayBaseURL, 1);
    if (const relay::NetworkModelEntry* entry = resolved.models.EntryForModel(model)) {
      auto variant = entry->SelectVariantForLane(lane, {"text"});
      if (!variant.tag.empty()) return variant.tag;
    }
  }
  return FixedVariant(model);
}

// Pulls the variant, aliases it to the plain model name and has it loaded under that name. On
// false, applyReassignment leaves the connection as it is.
bool WSConn::makeModelReady(const std::string& model) {
  if (model.empty()) return false;
  const std::string lane = HardwareLane.empty() ? "default" : HardwareLane;
  const std::string variant = resolveReassignVariant(model, lane);
  const std::string role = Role();
  logx::Printf("[node] applying reassignment to {} (variant={}, lane={}) — pulling while still serving role {}",
               base::Quote(model), base::Quote(variant), base::Quote(lane), base::Quote(role));
  int last = -1;
  auto progress = [&](const std::string& status, int64_t done, int64_t total) {
    if (total < 1) return;
    const int pct = static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100);
    // With last at -1, 8% is skipped (8 < 9) and 9% is logged; the next line then comes at 19% or
    // later.
    if (pct < last + 10) return;
    last = pct;
    logx::Printf("[node] reassignment pull {}: {} {}%", base::Quote(model), status, pct);
  };
  const base::Context ctx = base::Context::Background();
  if (auto st = ollama::EnsureModelAlias(ctx, OllamaURL, variant, model, progress); !st) {
    std::string err;
    std::string list = listModelsText(&err);
    if (err.empty()) {
      logx::Printf("[node] WARN reassignment to {} failed during pull/alias ({}) — keeping current role {} (available: {})",
                   base::Quote(model), st.error().message(), base::Quote(role), list);
    } else {
      logx::Printf("[node] WARN reassignment to {} failed during pull/alias ({}) — keeping current role {}",
                   base::Quote(model), st.error().message(), base::Quote(role));
    }
    return false;
  }
  // A model can be pulled and still not fit this machine, so this must pass before the connection
  // is given up for it.
  if (auto st = ollama::VerifyModelLoads(ctx, OllamaURL, model); !st) {
    std::string err;
    std::string list = listModelsText(&err);
    if (err.empty()) {
      logx::Printf(
          "[node] WARN reassignment to {}: pulled but will not load on this hardware ({}) — keeping current role {} "
          "(available: {})",
          base::Quote(model), st.error().message(), base::Quote(role), list);
    } else {
      logx::Printf(
          "[node] WARN reassignment to {}: pulled but will not load on this hardware ({}) — keeping current role {}",
          base::Quote(model), st.error().message(), base::Quote(role));
    }
    return false;
  }
  logx::Printf("[node] reassignment to {} ready (artifact={})", base::Quote(model), base::Quote(variant));
  return true;
}

// A repeated call begins a fresh wind-down: the notified flag is cleared so that the new request
// id gets its own signal.
void WSConn::startWindDown(const std::string& request_id, const std::string& reason) {
  auto timer = std::make_shared<Timer>();
  {
    std::lock_guard lock(mu_);
    ownerWindDown_ = true;
    windDownReason_ = reason;
    windDownRequestID_ = request_id;
    windDownNotified_ = false;
    if (windDownTimer_) windDownTimer_->Stop();
    windDownTimer_ = timer;
  }
  spawn([this, timer, limit = Timings.WindDown] {
    if (!timer->Wait(limit)) return;
    std::lock_guard lock(mu_);
    // A timer replaced or stopped meanwhile must not end a newer wind-down.
    if (windDownTimer_ == timer) clearOwnerWindDownLocked();
  });
  logx::Printf(
      "[node] owner_has_pending (reason={} req={}) — winding down: rejecting new public claims, will signal "
      "ready_for_owner at next idle boundary",
      reason, request_id);
  checkOwnerWindDown();
}

void WSConn::checkOwnerWindDown() {
  std::string request_id;
  {
    std::lock_guard lock(mu_);
    if (!ownerWindDown_ || !activeTasks_.empty() || windDownNotified_) return;
    // Set under the same lock as the test, so concurrent callers send one signal per wind-down.
    windDownNotified_ = true;
    request_id = windDownRequestID_;
  }
  logx::Printf("[node] idle boundary reached while winding down — signalling ready_for_owner (req={})", request_id);
  (void)send(WSReadyForOwnerMsg{.request_id = request_id});  // not retried: the relay's own time-out covers it
}

void WSConn::clearOwnerWindDown() {
  std::lock_guard lock(mu_);
  clearOwnerWindDownLocked();
}

void WSConn::clearOwnerWindDownLocked() {
  if (windDownTimer_) windDownTimer_->Stop();
  windDownTimer_.reset();
  ownerWindDown_ = false;
  windDownReason_.clear();
  windDownRequestID_.clear();
  windDownNotified_ = false;
}

}  // namespace vornami::serve
