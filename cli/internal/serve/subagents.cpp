/*
 * Runs the sub-agent calls of a task, either through the relay on another node or, when model
 * swapping is allowed, on this machine. On the relay road a call blocks in Dispatch on a slot of
 * its own. The relay's answer comes in through the connection, which finds the dispatcher by
 * request id, and the dispatcher finds the slot by task id. The connection, the dispatcher and the
 * slot each have their own mutex, and none is taken while another of them is held here. A
 * registered dispatcher stays reachable until its request is unregistered.
 */
#include "serve/internal/subagents.h"

#include <condition_variable>
#include <cstdlib>
#include <optional>

#include "base/json_record.h"
#include "engine/subagent.h"
#include "localagent/localagent.h"
#include "logx/logx.h"
#include "serve/task.h"
#include "serve/wsconn.h"

namespace vornami::serve {

// Shared by the waiting call, the cancel hook and the delivering thread, each through a
// shared_ptr, so it outlives a call that has already given up. The mutex guards both result and
// cancelled.
struct NetworkSubAgentDispatcher::slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<SubAgentResultMsg> result;
  bool cancelled = false;
};

namespace {

// Failures travel as ordinary results with Error set. Summary stays empty, so a partial summary is
// dropped when there is an error.
engine::SubAgentResult failed(const engine::AgentCall& call, const std::string& model, std::string err) {
  return {.TaskID = call.ToolUseID, .Model = model, .Error = std::move(err)};
}

// The node's own Ollama reader with no link to the relay: a sub-agent's
// inference sends no frames of its own.
localagent::RunnerFactory subAgentRunners(std::string request_id) {
  return [request_id = std::move(request_id)](const std::string& ollama_url, const std::string& model,
                                              std::chrono::steady_clock::time_point start)
             -> std::unique_ptr<engine::InferenceRunner> {
    auto r = std::make_unique<WSInferenceRunner>(nullptr, request_id, model, std::vector<translate::AnthropicTool>{},
                                                 start);
    r->call.ollamaURL = ollama_url;
    return r;
  };
}

}  // namespace

// The match is exact, so "TRUE" and "yes" count as off. The variable is read on each call, and a
// change applies to the next dispatcher created.
bool modelSwapAllowed() {
  const char* v = std::getenv("VORNAMI_ALLOW_MODEL_SWAP");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "1" || s == "true";
}

engine::SubAgentResult NetworkSubAgentDispatcher::Dispatch(const base::Context& ctx, const engine::AgentCall& call,
                                                           const std::vector<optimize::CulledShadowItem>& items,
                                                           const engine::SubAgentConfig& config) {
  // The choice follows the config's type, not the type named in the call. With parent model
  // qwen3.5:9b, an Explore config asks for qwen3.5:4b and a Code config stays on qwen3.5:9b.
  const std::string model = config.Type == "Explore" ? engine::exploreModelForFamily(parentModel) : parentModel;
  auto s = std::make_shared<slot>();
  {
    // The slot must be in the map before the request is sent: the answer arrives on another thread
    // and would be dropped as unknown if it came first.
    std::lock_guard lock(mu);
    pending[call.ToolUseID] = s;
  }
  // Removes the slot on every way out, including a failed send. It is declared before the slot's
  // lock, so that lock is released before the destructor takes the dispatcher's mutex.
  struct forget {
    NetworkSubAgentDispatcher* d;
    const std::string& id;
    const std::shared_ptr<slot>& s;
    ~forget() {
      std::lock_guard lock(d->mu);
      // A later call with the same id has its own slot: leave that one.
      if (auto it = d->pending.find(id); it != d->pending.end() && it->second == s) d->pending.erase(it);
    }
  } cleanup{this, call.ToolUseID, s};

  SubAgentRequestMsg req{.parent_request_id = reqID,
                         .task_id = call.ToolUseID,
                         .subagent_type = call.SubAgentType,
                         .prompt = call.Prompt,
                         .description = call.Description,
                         .model = model,
                         .max_turns = config.MaxTurns,
                         .timeout_seconds = config.TimeoutSeconds,
                         .tool_allowlist = config.ToolAllowlist};
  req.shadow_context.reserve(items.size());
  for (const auto& item : items) {
    req.shadow_context.push_back({.tool_name = item.ToolName, .summary = item.Content, .size = item.Size});
  }
  logx::Debugf("[subagent-network] dispatching {} sub-agent to relay (model={}, timeout={}s): {}", config.Type, model,
               config.TimeoutSeconds, call.Description);
  if (auto st = sendFunc(Line(req)); !st) {
    return failed(call, model, "failed to send sub-agent request: " + st.error().message());
  }

  // The flag is set under the slot's mutex so that the waiter cannot check it, miss the change and
  // then sleep through the wake-up. The hook owns a reference to the slot.
  auto hook = ctx.OnCancel([s] {
    {
      std::lock_guard lock(s->m);
      s->cancelled = true;
    }
    s->cv.notify_all();
  });
  // The clock starts after the send. A negative timeout counts as zero, which ends the wait on the
  // first pass unless a result is already there.
  const auto timerEnd = base::Context::Clock::now() + std::chrono::seconds(std::max<int64_t>(config.TimeoutSeconds, 0));
  const auto deadline = ctx.deadline();
  std::unique_lock lock(s->m);
  while (true) {
    // Checked first, so a result that arrives together with a cancel or the timeout still wins.
    if (s->result) break;
    if (s->cancelled || ctx.Done()) return failed(call, model, "parent request cancelled");
    const auto now = base::Context::Clock::now();
    if (now >= timerEnd) {
      return failed(call, model, fmt::format("sub-agent timed out after {}s", config.TimeoutSeconds));
    }
    // Sleeps until the earlier of the two limits. With a 60 s timeout and a parent deadline in 20
    // s, it wakes after 20 s to look at the context again.
    auto until = timerEnd;
    if (deadline && *deadline < until) until = *deadline;
    s->cv.wait_until(lock, until);
  }
  SubAgentResultMsg r = std::move(*s->result);
  lock.unlock();
  logx::Debugf("[subagent-network] received result for {}: {} turns, model={}", call.Description, r.turns_used,
               r.model);
  // Reports the model that the worker named, not the one asked for.
  if (!r.error.empty()) return failed(call, r.model, std::move(r.error));
  return {.TaskID = call.ToolUseID,
          .Summary = std::move(r.summary),
          .TurnsUsed = r.turns_used,
          .ToolsUsed = std::move(r.tools_used),
          .Model = std::move(r.model)};
}

// The slot leaves the map on the first delivery, so a repeated result finds nothing and the first
// one stands. The same happens to a result that comes after its call timed out.
void NetworkSubAgentDispatcher::DeliverResult(SubAgentResultMsg result) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(result.task_id);
    if (it != pending.end()) {
      s = std::move(it->second);
      pending.erase(it);
    }
  }
  if (!s) {
    logx::Debugf("[subagent-network] received result for unknown/timed-out task {} — ignoring", result.task_id);
    return;
  }
  {
    std::lock_guard lock(s->m);
    if (s->result) {
      logx::Debugf("[subagent-network] result channel full for task {} — this should not happen", result.task_id);
      return;
    }
    s->result = std::move(result);
  }
  s->cv.notify_all();
}

base::Result<SubAgentResultMsg> parseSubAgentResult(const json::Raw& raw) {
  auto r = json::FromRaw<SubAgentResultMsg>(raw);
  if (!r) return base::WrapFail("parse subagent_result", r.error());
  return r;
}

// The local dispatcher is not registered, since none of its results come through the relay. The
// network one uses the connection's WorkerModel and ignores task_model; it also captures this
// connection, which must outlive it.
std::shared_ptr<engine::SubAgentDispatcher> WSConn::subAgentDispatcher(const std::string& request_id,
                                                                       const std::string& task_model) {
  if (modelSwapAllowed()) {
    logx::Debugf("[node] sub-agents: single-node mode — serial dispatch with worker↔helper model swap for {}",
                 request_id);
    auto local = std::make_shared<localagent::LocalSubAgentDispatcher>();
    local->OllamaURL = OllamaURL;
    local->ParentModel = task_model;
    local->SingleNodeSwap = true;
    local->NewRunner = subAgentRunners(request_id);
    // Another party's request: its sub-agents read nothing of this machine
    // and run no program on it.
    local->FSResolve = [](std::string_view, std::string_view) { return std::pair<std::string, bool>{"", false}; };
    return local;
  }
  auto d = std::make_shared<NetworkSubAgentDispatcher>([this](const std::string& line) { return sendJSON(line); },
                                                       request_id, WorkerModel);
  std::lock_guard lock(mu_);
  subAgentDispatchers_[request_id] = d;
  return d;
}

// A call still waiting at this point can no longer be reached by a new result and ends only by
// timeout or cancel.
void WSConn::unregisterSubAgentDispatcher(const std::string& request_id) {
  std::lock_guard lock(mu_);
  subAgentDispatchers_.erase(request_id);
}

void WSConn::handleSubAgentResult(const WSInboundMsg& msg) {
  if (!msg.payload || msg.payload->IsNull()) return logx::Debug("[node] subagent_result with nil payload — ignoring");
  auto result = parseSubAgentResult(*msg.payload);
  if (!result) return logx::Debugf("[node] failed to parse subagent_result: {}", result.error().message());
  // The pointer is copied under the lock and used after it is released, so unregistering meanwhile
  // cannot destroy the dispatcher during delivery.
  std::shared_ptr<NetworkSubAgentDispatcher> d;
  {
    std::lock_guard lock(mu_);
    auto it = subAgentDispatchers_.find(msg.request_id);
    if (it != subAgentDispatchers_.end()) d = it->second;
  }
  if (!d) {
    return logx::Debugf("[node] subagent_result for unknown request {} task {} — ignoring", msg.request_id,
                        result->task_id);
  }
  d->DeliverResult(std::move(*result));
}

}  // namespace vornami::serve
