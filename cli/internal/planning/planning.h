// Short planning calls to the local Ollama server: one-shot, non-streamed
// chat requests at temperature 0.3 that give a model a plan before it starts
// on a coding task (guidance, decomposition) or one next step when it has
// stalled (re-orientation); the switches that decide whether the local road
// plans at all; and the hook for a planner on the network.
//
// Every call is independent and may run from any task. The remote planner
// is registered before requests are served and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "optimize/config.h"
#include "optimize/lookups.h"

namespace vornami::planning {

// What a decomposition call knows of the task and the project.
struct DecompositionContext {
  std::string UserText{};
  std::vector<std::string> ToolNames{};
  std::string ProjectInfo{};  // project context text
  std::string FileTree{};     // one relative file path per line
  std::string GitStatus{};
};

struct RemotePlanRequest {
  std::string SessionID{};
  std::string Mode{};  // the local road asks for "decomposition"
  DecompositionContext Context{};
  int64_t TimeoutMS = 0;
};

class RemotePlanner {
 public:
  virtual ~RemotePlanner() = default;
  virtual base::Result<std::string> PlanRemote(const base::Context& ctx,
                                               const RemotePlanRequest& req) = 0;
};

// The registered planner: from start one that always fails with "remote
// planning unavailable". Set it before requests are served.
void SetRemotePlanner(std::shared_ptr<RemotePlanner> planner);
std::shared_ptr<RemotePlanner> RegisteredRemotePlanner();

// Whether the local road plans: never when `cfg` disables planning; else when
// VORNAMI_PLANNING is "1" or "true" (any case); else `cfg`'s PlanningEnabled
// (false without settings).
bool Enabled(const optimize::OptimizeConfig* cfg);
// True when the conversation already answers tool results (a warm
// continuation), unless VORNAMI_SELF_PLAN_WARM is "1" or "true".
bool SkipLocalSelfPlanning(const optimize::Messages& messages);
// REMOTE_PLANNING_ENABLED is "1" or "true" (any case).
bool RemotePlanningEnabled();
// Asks the registered planner when remote planning is on and the score is 5
// or more; guidance only when it answered with text that is not blank.
std::optional<std::string> TryRemotePlan(const base::Context& ctx, int64_t spot_score,
                                         const RemotePlanRequest& req);

// One or two sentences of planning for `user_text`. An empty text gives an
// empty answer without a call. `timeout` bounds the call (10 s when zero or
// less). Errors: "marshal planning request: …", "create planning request: …",
// "planning call: …" (transport), "planning call: status <n>",
// "read planning response: …", "parse planning response: …".
base::Result<std::string> RunGuidanceCall(const base::Context& ctx, std::string_view ollama_url,
                                          std::string_view model, std::string_view user_text,
                                          const std::vector<std::string>& tool_names,
                                          std::chrono::milliseconds timeout);

// A rough plan, then numbered steps built on it: two calls under one deadline
// of twice `timeout` (20 s when zero or less). An empty user text gives an
// empty plan without a call. Errors: "rough plan: …" or "detailed plan: …"
// around "create request: …", "ollama chat: …" (transport), "ollama chat:
// status <n>", "read ollama response: …", "parse ollama response: …".
base::Result<std::string> RunDecompositionCall(const base::Context& ctx,
                                               std::string_view ollama_url,
                                               std::string_view model,
                                               std::chrono::milliseconds timeout,
                                               const DecompositionContext& dc);

// One sentence naming the next action for a model that stalled in
// exploration: `original` is the request the work started from, `done` what
// was done so far. `timeout` bounds the call (10 s when zero or less); the
// answer is read up to 64 KiB. Errors: "create reorient request: …" (a bad
// address), "reorient call: …" (transport),
// "reorient call: status <n>", "read reorient response: …",
// "parse reorient response: …".
base::Result<std::string> RunReorientCall(const base::Context& ctx, std::string_view ollama_url,
                                          std::string_view model, std::string_view original,
                                          std::string_view done,
                                          const std::vector<std::string>& tool_names,
                                          std::chrono::milliseconds timeout);

}  // namespace vornami::planning
