// The mitigations that ApplyMitigations runs, one group per file, and the
// steps they are made of. Each reports whether it fired (changed the request)
// and leaves the request alone when what it needs is missing or does not
// decode.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mitigations/internal/request.h"
#include "mitigations/state.h"

namespace vornami::mitigations {

// ---------------------------------------------------------------------------
// Loop breaker, forced termination and planner rescue (loop_breaker.cpp).

struct loopBreakerThresholds {
  int Phase1 = 0;
  int Phase2 = 0;
  int Phase3 = 0;
  int Absolute = 0;
  friend bool operator==(const loopBreakerThresholds&, const loopBreakerThresholds&) = default;
};

// By model-name prefix ("qwen3.5:", "qwen3:"), else by the profile's context.
loopBreakerThresholds getLoopBreakerThresholds(const Request& request);
// The agent announced plan mode and has not left it since.
bool isPlanModeActive(const Request& request);
// Every threshold times 3/2; logs the first time per conversation.
loopBreakerThresholds relaxThresholdsForPlanMode(const Request& request, loopBreakerThresholds t,
                                                 ConversationState& state);
// "tools" offers Write or Edit.
bool hasWriteEditTools(const Request& request);
// FNV-1a of the raw "messages" length in decimal and its last 64 bytes.
uint32_t payloadHash(const Request& request);
// The exploration turns charged to the conversation.
int getEffectiveTurns(const Request& request, int turns, ConversationState& state);
// A new plan-exit id zeroes the conversation's budget and re-arms the rescue.
void resetBudgetOnPlanExit(const Request& request, std::string_view plan_id, ConversationState& state);
// The first non-empty "file_path", "path" or "pattern" of every tool call.
std::vector<std::string> extractFilePathsFromTurn(const Blocks& blocks);

bool injectLoopBreaker(Request& request, ConversationState& state);

// The forced end of the turn: the whole answer, as an event stream, under
// "x_loop_breaker_response". A token estimate of 0 means none was made.
bool injectLoopBreakerPhase3WithTokens(Request& request, int turns_used,
                                       const std::set<std::string>& examined, std::string_view reason,
                                       int budget_limit, int64_t token_estimate, bool plan_written);
// The six events of a one-text-block answer from "loop-breaker", metadata in
// its message_start; keys in alphabetical order.
std::string buildSyntheticSSEStreamWithMetadata(std::string_view text, const nlohmann::json& metadata);

// One rescue per conversation until re-armed; sets "x_planner_rescue_requested".
bool tryPlannerRescue(Request& request, int turns, std::string_view reason, ConversationState& state);
// The latest assistant message holds a forced-termination answer.
bool detectPriorTermination(const Messages& messages);
bool injectPlannerRescueOnContinue(Request& request, ConversationState& state);

// ---------------------------------------------------------------------------
// Redundancy guard (redundancy.cpp).

// Canonical arguments: an object re-encoded with sorted keys, no blanks and
// numbers read as doubles; anything else as it came; "" when absent.
std::string normalizeArgsForDedup(std::string_view input);

struct redundancyResult {
  bool fired = false;
  int count = 0;  // identical calls, when fired
};
redundancyResult injectRedundancyGuard(Request& request);
// Paths named by the Read, Glob and Grep calls ("file_path" and "path").
std::set<std::string> collectExaminedFiles(const Request& request);

// ---------------------------------------------------------------------------
// Planning prompts and plan gates (planning.cpp).

bool injectPlanningPrompt(Request& request);
bool injectPlanWriteNudge(Request& request);
// The plan written in the last three assistant messages, unless it was
// presented since.
std::optional<std::string> extractRecentPlanContent(const Messages& messages);
bool detectRecentPlanWrite(const Messages& messages);
bool planContainsAnswerableQuestions(std::string_view plan);
int countRecentQualityGates(const Messages& messages);
bool injectPlanQualityGate(Request& request);

struct planExit {
  int index = -1;  // the message; -1 when there is none
  std::string id{};
};
// The latest assistant message that calls ExitPlanMode.
planExit planExitBoundary(const Messages& messages);
// The text as a system message before the last user message; the loop
// breaker's labels also set "x_loop_signal".
bool injectNudgeIntoLastUserMessage(Request& request, std::string_view text, std::string_view label);

// ---------------------------------------------------------------------------
// Steps still to be written (pending.cpp): each reports that it did not fire
// until its own file replaces it. The signatures are what ApplyMitigations
// needs of them.

// Read classification and read hints.
void classifyReadsInRequest(Request& request);
bool injectEmptyReadHint(Request& request);
bool injectReadOverlapHint(Request& request);
bool detectMainFile(Request& request, ConversationState& state);
// Error and grep hints. injectErrorHints returns the number of hints added
// (with the default rule list).
int injectErrorHints(Request& request);
bool injectGrepOutputModeHint(Request& request, ConversationState& state);
bool injectGrepHint(Request& request);
// Local-source and path-search nudges.
bool injectPathSearchNudge(Request& request);
bool injectLocalSourceNudge(Request& request);
// Checkpoints, evidence budget and compaction.
enum class evidenceBudgetForm { kBlock, kGuidance };
bool injectEvidenceBudget(Request& request, evidenceBudgetForm form, ConversationState& state);
bool injectCheckpoint(Request& request, ConversationState& state);
bool injectSufficientEvidenceHint(Request& request, ConversationState& state);
bool compactConversationContext(Request& request);
bool compactConversationContextSilent(Request& request);

}  // namespace vornami::mitigations
