// Rewrites of a small model's Messages-API request that keep it on course in
// a long agent conversation: hints on tool results, nudges, a planning
// prompt, and in the worst case a fixed answer in place of the model's.
//
// The local road applies them before the optimizer, the node after its
// pipeline, both only while Enabled(); the relay road never does:
//
//   if (mitigations::Enabled()) mitigations::ApplyMitigations(request);
//   // then take the control keys below out before the request travels on
//
// Files: apply.cpp (the fixed order, the decomposition prompt, the size
// check), request.cpp (shared readers and rewriters of the messages),
// state.cpp (per-conversation state and its sweeper), loop_breaker.cpp
// (exploration budget, forced termination, planner rescue), redundancy.cpp
// (repeated identical calls), planning.cpp (planning prompt and plan gates),
// checkpoints.cpp (checkpoints, evidence budget, compaction), hints.cpp
// (error and grep hints), reads.cpp (read classification and read hints),
// nudges.cpp (local-source and path-search nudges).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "optimize/config.h"
#include "mitigations/state.h"

namespace vornami::mitigations {

// A request held as its top-level keys; keys no mitigation knows pass
// through unchanged.
using Request = base::json::RawObject;

// Private control keys. The first is the client's name for its conversation;
// the mitigations set the others, and callers remove them before the request
// travels on.
inline constexpr std::string_view kConversationIDKey = "x_conversation_id";
inline constexpr std::string_view kLoadedToolsKey = "x_loaded_tools";
// A complete event stream (JSON string) to send instead of asking the model.
inline constexpr std::string_view kLoopBreakerResponseKey = "x_loop_breaker_response";
// The reason (JSON string) a planner rescue was requested.
inline constexpr std::string_view kPlannerRescueKey = "x_planner_rescue_requested";
// The tag (JSON string) of a loop-breaker nudge.
inline constexpr std::string_view kLoopSignalKey = "x_loop_signal";

// What belongs to one deployment: the task board whose identifiers the error
// hints give (the same as the optimizer's minimal system prompt names), and
// the host of the product's own web site, whose pages' sources the
// local-source nudge points to.
struct Settings {
  optimize::TaskBoardSettings TaskBoard{};
  std::string OwnedSiteHost = "vornami.net";
};

// VORNAMI_MITIGATIONS is not exactly "0".
bool Enabled();

// Runs every mitigation in its fixed order over the request, in place;
// true when anything changed. Never fails. The one-argument form uses the
// process's state (ProcessState()) and the default settings.
bool ApplyMitigations(Request& request);
bool ApplyMitigations(Request& request, ConversationState& state, const Settings& settings = {});

// Appends the task-decomposition prompt to a complex first request; true
// when appended.
bool OrchestrateRequest(Request& request);

// Empty when an encoded request of this size may go to the relay, else the
// message for the user.
std::string CheckPayloadSizeMsg(std::string_view body);
// The same for a request of `bytes` bytes that is not written out yet.
std::string CheckPayloadSizeMsg(size_t bytes);

// The last user message's text: its string content, or the texts of its
// text blocks joined by one blank; empty otherwise.
std::string ExtractLastUserText(const std::vector<base::json::Raw>& messages);

}  // namespace vornami::mitigations
