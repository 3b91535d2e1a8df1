// Steps of the sub-agent interceptor, open to the package's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/orchestration.h"

namespace vornami::engine {

// Accepted Agent calls (arguments decode, prompt not empty), defaults filled
// in, each with a new tool-use id.
std::vector<AgentCall> extractAgentCalls(const std::vector<translate::OllamaToolCall>& calls);

// "toolu_sa_<unix nanoseconds>_<process-wide sequence>": unique even for
// calls made within one clock tick.
std::string genAgentToolID();

// One result per call, in call order, each with the call's tool-use id as
// task id. Each sub-agent gets the stored results of `shadow` (may be null)
// most relevant to its prompt, of those whose ids `own_ids` holds.
std::vector<SubAgentResult> dispatchAll(const base::Context& ctx, SubAgentDispatcher& dispatcher,
                                        const std::vector<AgentCall>& calls,
                                        const optimize::ShadowStore* shadow,
                                        const std::unordered_set<std::string>& own_ids = {});

// The text, or its first `budget` bytes (back to a line break past half the
// budget) and "\n\n[truncated — n chars omitted]".
std::string truncateToChars(std::string_view text, size_t budget);

}  // namespace vornami::engine
