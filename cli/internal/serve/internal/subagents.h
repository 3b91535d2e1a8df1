// Sub-agents of a node task sent through the relay (subagents.cpp): an
// Agent call becomes a "subagent_request" on the node connection and the
// call waits for the matching "subagent_result", which the session's run
// thread hands over without blocking.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/orchestration.h"
#include "serve/messages.h"

namespace vornami::serve {

// Threads: Dispatch runs on the parent task's loop (several calls may wait
// at once, each on its own slot); DeliverResult on the session's run thread.
// mu guards pending only and is never held with WSConn's mu_.
class NetworkSubAgentDispatcher final : public engine::SubAgentDispatcher {
 public:
  using SendFunc = std::function<base::Status(const std::string& line)>;

  NetworkSubAgentDispatcher(SendFunc send, std::string request_id, std::string parent_model)
      : sendFunc(std::move(send)), reqID(std::move(request_id)), parentModel(std::move(parent_model)) {}

  engine::SubAgentResult Dispatch(const base::Context& ctx, const engine::AgentCall& call,
                                  const std::vector<optimize::CulledShadowItem>& items,
                                  const engine::SubAgentConfig& config) override;
  void DeliverResult(SubAgentResultMsg result);

  // A slot holds at most one result.
  struct slot;

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<slot>> pending;
  const SendFunc sendFunc;
  const std::string reqID;
  const std::string parentModel;
};

base::Result<SubAgentResultMsg> parseSubAgentResult(const json::Raw& raw);

// VORNAMI_ALLOW_MODEL_SWAP is exactly "1" or "true".
bool modelSwapAllowed();

}  // namespace vornami::serve
