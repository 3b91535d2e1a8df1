// What the steering layer learned about a model across the turns of one
// conversation (turns taken, tools used, exploration streak, once-only nudges
// given, the planner's step plan), carried from one request to the next: the
// local proxy keeps one record, the relay road and the node carry it in the
// network's hints record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "optimize/trace.h"
#include "protocol/envelope.h"
#include "translate/records.h"

namespace vornami::engine {

struct InferenceResult;

struct DecompositionStep {
  int64_t Number = 0;         // "number"
  std::string ToolName{};     // "tool_name": a tool named in the step, as written
  std::string Description{};  // "description"
  std::string FilePath{};     // "file_path": a file named in the step
  bool Completed = false;     // "completed"

  // The tool name is "Agent", ignoring case.
  bool IsAgentStep() const;
  // "Explore", "Plan", "Code" or "General" as the description names it;
  // "Explore" when it names none.
  std::string AgentSubType() const;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<DecompositionStep> FromJSON(std::string_view text);
};

struct DecompositionPlan {
  std::string RawText;                  // "raw_text": the planner's whole answer
  std::vector<DecompositionStep> Steps;  // "steps"

  // "Plan progress (d/n steps done):" and one line per step; empty text for
  // a plan without steps.
  std::string FormatProgress() const;
  // Completes the first pending step of that tool (ignoring case) whose file
  // path, when both are given, occurs in `file_path`. True when one was.
  bool MarkCompleted(std::string_view tool_name, std::string_view file_path);
  // The first step not completed; null when all are.
  const DecompositionStep* NextStep() const;
  bool AllCompleted() const;

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<DecompositionPlan> FromJSON(std::string_view text);
};

// Every JSON key is left out when empty.
struct OrchestrationHints {
  std::shared_ptr<DecompositionPlan> Plan{}; // "decomposition_plan"
  std::vector<int64_t> CompletedSteps{};     // "completed_steps"
  int64_t ConsecutiveExploreOnly = 0;        // "consecutive_explore_only"
  int64_t TurnCount = 0;                     // "turn_count": answers with tool calls
  int64_t SpotScore = 0;                     // "spot_score"
  std::vector<std::string> ToolHistory{};    // "tool_history": every call, in order
  bool BashForExploration = false;           // "bash_for_exploration"
  int64_t TurnsSinceLastStep = 0;            // "turns_since_last_step"
  bool ExploreNudgeInjected = false;         // "explore_nudge_injected"
  bool PostEditNudgeInjected = false;        // "post_edit_nudge_injected"
  bool DelegationNudgeInjected = false;      // "delegation_nudge_injected"
  bool SearchScopingNudged = false;          // "search_scoping_nudged"
  bool WebCitationNudged = false;            // "web_citation_nudged"
  // Recomputed for every request; never written out.
  bool PlanMode = false;

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<OrchestrationHints> FromJSON(std::string_view text);
};

// Hints from the network's record; null for none, or for a record that holds
// nothing this layer carries.
std::shared_ptr<OrchestrationHints> HintsFromProtocol(const protocol::Hints* hints);
// Writes the hints into an existing network record (the plan as JSON text);
// other fields of the record stay.
void HintsToProtocol(const OrchestrationHints& hints, protocol::Hints& out);

// Hints holding `plan` when they hold none (new hints when absent); a plan
// already held stays. Without a plan the hints come back as given.
std::shared_ptr<OrchestrationHints> CarryDecompositionPlan(
    std::shared_ptr<OrchestrationHints> hints, std::shared_ptr<DecompositionPlan> plan);

// The hints after one answer: unchanged for an answer without tool calls,
// otherwise an updated copy (new hints when absent) sharing the given plan,
// whose steps the calls may complete.
std::shared_ptr<OrchestrationHints> PostInferenceHintUpdate(
    const InferenceResult& result, std::shared_ptr<OrchestrationHints> hints);

// The numbered steps ("1. …") of a planner's answer; null when it has none.
std::shared_ptr<DecompositionPlan> ParseDecomposition(std::string_view text);

// Inserts the planner's guidance before the last user message unless it
// conflicts with a web request or names tools the user never asked about.
// Returns whether it did, and the reason when it did not; the trace (may be
// null) records either.
std::pair<bool, std::string> InjectPlanningGuidance(
    translate::AnthropicRequest& request, std::string_view guidance,
    const std::vector<std::string>& spot_signals, std::string_view user_text,
    std::string_view planning_mode, std::string_view planning_model, int64_t elapsed_ms,
    optimize::RequestTrace* trace);

// Why guidance does not fit the user's request ("mentions \"kanban\" not in
// user request"); empty when it fits.
std::string CheckGuidanceRelevance(std::string_view guidance, std::string_view user_text);

}  // namespace vornami::engine
