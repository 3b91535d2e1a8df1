// Before the loop runs: plan mode, the steering texts from the spotter's
// signals and the planner's decomposition, the repair of a conversation in
// which the model repeats itself, and the turn-based nudges from the carried
// hints. Every nudge is the model's own thinking: an assistant message whose
// only block is a thinking block.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "engine/hints.h"
#include "engine/orchestration.h"
#include "translate/records.h"

namespace vornami::engine {

struct PreparedOrchestration {
  OrchestrationConfig Config;
  std::shared_ptr<OrchestrationStats> Stats;
  // The input's hints, new empty hints in plan mode when none came in, or null.
  std::shared_ptr<OrchestrationHints> Hints;
  // The parsed plan guidance; null when none. Roads carry it into the hints.
  std::shared_ptr<DecompositionPlan> Plan;
};

// Changes `request` in place and builds the loop's settings. Never fails.
PreparedOrchestration PrepareOrchestration(const base::Context& ctx,
                                           translate::AnthropicRequest& request,
                                           const OrchestrationInput& input);

// Whether the agent announced plan mode (in a system reminder, or in a
// message of role "system") and has not left it since.
bool IsPlanMode(const translate::AnthropicRequest& request);

// The same reading fed one text at a time, for readers that hold the
// request in another form: the system value first, then every message's
// role and text in order.
class PlanModeScan {
 public:
  void System(std::string_view text) { Update(text, true); }
  void Message(std::string_view role, std::string_view text);
  bool On() const { return on_; }

 private:
  void Update(std::string_view text, bool needs_reminder);
  bool on_ = false;
};

// The freshness and web-tool nudges for the spotter's signals and the
// first-step directive of the plan guidance; returns the parsed plan.
std::shared_ptr<DecompositionPlan> ApplyPreInferenceSignalNudges(
    translate::AnthropicRequest& request, const std::vector<std::string>& signals,
    std::string_view user_text, std::string_view plan_guidance);

// Rolls back a repeated identical tool call and nudges against re-reading the
// same files. True when the request changed. Block lists come from
// `contents` when given (decoded afresh otherwise).
bool ApplyStallMitigations(translate::AnthropicRequest& request,
                           translate::ContentMemo* contents = nullptr);

// The turn-based nudges (progress, stalls, delegation, scoping, re-reading
// after an edit, web citations). True when the exploration-stall nudge fired.
bool ApplyPreInferenceNudges(const base::Context& ctx, translate::AnthropicRequest& request,
                             OrchestrationHints* hints, ReorientRunner* reorient,
                             std::string_view user_text,
                             const std::vector<std::string>& tool_names,
                             OrchestrationStats& stats);

}  // namespace vornami::engine
