// Sub-agents: when the model calls the agent's "Agent" tool, this system runs
// the sub-agent itself. The sub-agent interceptor takes a result's Agent
// calls, runs each through a SubAgentDispatcher, writes each call and its
// answer into the request as a tool exchange and removes the calls from the
// result, so the loop continues with the findings in the conversation.
//
// Also here: the table of sub-agent kinds every dispatcher shares, the
// curation of a sub-agent's answer, the smaller model for exploring
// sub-agents, the chaining of interceptors and the recovery statistics of one
// orchestration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/orchestration.h"
#include "optimize/shadow.h"
#include "optimize/trace.h"
#include "protocol/timing.h"

namespace vornami::engine {

// Handles Agent calls: dispatches them (one task each unless the dispatcher
// asks for serial runs), appends an exchange per call and drops every Agent
// call from the result. Declines (false) without Agent calls, and without a
// dispatcher. The sub-agents run under the loop's context, so a cancelled
// request cancels them. `shadow` (may be null) gives each sub-agent the
// stored tool results most relevant to its prompt.
ToolInterceptor SubAgentInterceptor(std::shared_ptr<SubAgentDispatcher> dispatcher,
                                    std::shared_ptr<optimize::ShadowStore> shadow);

// Asks the interceptors in order, skipping empty ones; true at the first that
// answers true.
ToolInterceptor ChainInterceptors(std::vector<ToolInterceptor> interceptors);

// The table row of a kind; the "General" row for any other (case-sensitive).
SubAgentConfig LookupSubAgentConfig(std::string_view type);

// The model a sub-agent of that kind runs on: exploreModelForFamily for
// "Explore", the parent model for the rest.
std::string SubAgentModel(const SubAgentConfig& config, std::string_view parent_model);

// The smaller sibling of a parent model for exploring ("qwen3.5:9b" ->
// "qwen3.5:4b"); the parent model when it has none.
std::string exploreModelForFamily(std::string_view parent_model);

// The answer a dispatcher returns: an exploring sub-agent keeps its
// conclusion and file lists, a coding one its closing prose, others are cut
// to 4 bytes per token of `max_result_tokens` (the kind's own limit when not
// positive). Empty answers become "(sub-agent returned no output)".
std::string CurateSubAgentResult(std::string_view summary, std::string_view type,
                                 int64_t max_result_tokens);

// Appends a call the system answered itself: an assistant message with one
// tool_use block (`id`, `name`, `input`) and a user message with its
// tool_result holding `text`.
void AppendToolExchange(std::vector<translate::AnthropicMessage>& messages, std::string_view id,
                        std::string_view name, const base::json::Raw& input,
                        std::string_view text);

// Nudge counts, retries by type, retry tokens and sub-agents of one
// orchestration; `trace` and `stats` may be null.
protocol::RecoveryStats BuildRecoveryStats(const optimize::RequestTrace* trace,
                                           const OrchestrationStats* stats,
                                           int64_t inference_retries);

}  // namespace vornami::engine
