// The mitigations that ApplyMitigations runs, one group per file, and the
// steps they are made of. Each reports whether it fired (changed the request)
// and leaves the request alone when what it needs is missing or does not
// decode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "optimize/config.h"
#include "optimize/structure_map.h"

#include "mitigations/internal/request.h"
#include "mitigations/state.h"

namespace re2 {
class RE2;
}

namespace vornami::mitigations {

using re2::RE2;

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
// A call's identity: 8 hex digits of fnv32 over the name and the canonical
// arguments of its "input" text. Remembered across requests (every request
// of a conversation carries its earlier calls again); the same for the
// same texts whatever was remembered.
std::string callHash(std::string_view name, std::string_view input);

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
// Read classification and read hints (reads.cpp).

// One Read call's lines; `turn` counts the assistant messages up to the one
// that made it.
struct readRange {
  int64_t offset = 0;
  int64_t limit = 0;  // an absent or zero limit is 2000
  int turn = 0;
  std::string toolUseID{};
};

enum class ReadClassification { kFreshFull, kFreshPartial, kMapSuggested, kShadowMatched, kReReadExact, kReReadOverlap };
// "fresh-full", "re-read-exact", …
std::string_view classificationName(ReadClassification c);

struct classifiedRead {
  std::string filePath{};
  readRange rng{};
  ReadClassification cls = ReadClassification::kFreshFull;
};

// Sorts every Read call of the conversation and writes one debug line;
// changes nothing.
std::vector<classifiedRead> classifyReadsInRequest(const Request& request);
ReadClassification classifyRead(int64_t offset, int64_t limit, const std::vector<readRange>& earlier,
                                 const std::vector<optimize::SectionRead>& sections,
                                 const std::vector<readRange>& shadows);
// Ids of the results the optimizer or the offload replaced by a reference.
std::set<std::string> collectShadowReadToolIDs(const Request& request);
std::set<std::string> collectShadowReadToolIDs(const Messages& messages);
// The text without the "   12\t" line numbers of a Read result.
std::string stripCatN(std::string_view text);
void logReadClassifications(const std::vector<classifiedRead>& reads);
// The part after the last slash or backslash.
std::string shortPath(std::string_view path);

bool injectEmptyReadHint(Request& request);
bool injectReadOverlapHint(Request& request);
// The result's lines without those numbered in [from, to); absent unless at
// least half of the numbered lines, and not all of them, were dropped.
std::optional<std::string> sliceReadDelta(std::string_view text, int64_t from, int64_t to);
bool detectMainFile(Request& request, ConversationState& state);
// At most five words of the task, lower-cased, without stop words.
std::vector<std::string> extractKeywords(std::string_view text);
struct mainFileScore {
  int score = 0;
  std::vector<std::string> signals{};
};
mainFileScore scoreMainFile(std::string_view text, const std::vector<std::string>& keywords);
bool conversationHasWebFetch(const Request& request);

// ---------------------------------------------------------------------------
// Error and grep hints (hints.cpp).

struct ErrorHintRule {
  std::string ToolName{};  // empty: any tool
  std::shared_ptr<const RE2> ErrorPattern{};
  std::string Hint{};
};
// The task board's rules, in the order they are tried.
std::vector<ErrorHintRule> defaultErrorHintRules(const optimize::TaskBoardSettings& board);
// The number of hints added.
int injectErrorHints(Request& request, const std::vector<ErrorHintRule>& rules);
bool injectGrepOutputModeHint(Request& request, ConversationState& state);
bool injectGrepHint(Request& request);

// ---------------------------------------------------------------------------
// Local-source and path-search nudges (nudges.cpp).

struct ownedWebTarget {
  std::vector<std::string> hosts{};
  std::vector<std::string> pathTerms{};
  std::vector<std::string> sources{};  // the first is the main source
  std::string label{};
};
// The pages of the product's site whose source lives in the repository.
std::vector<ownedWebTarget> ownedWebTargets(std::string_view host);
bool injectLocalSourceNudge(Request& request, const std::vector<ownedWebTarget>& targets);
bool conversationHasCurrentDocsIntent(const Messages& messages);
bool hasCurrentDocsTerm(std::string_view text);
const ownedWebTarget* matchLatestWebFetch(const Messages& messages, const std::vector<ownedWebTarget>& targets);
const ownedWebTarget* matchTarget(std::string_view text, const std::vector<ownedWebTarget>& targets);
bool recentReadOfAny(const Messages& messages, const std::vector<std::string>& sources, int n);
bool injectPathSearchNudge(Request& request);
int pathMissCount(const Messages& messages, int n);
int recentGlobGrepCount(const Messages& messages, int n);

// ---------------------------------------------------------------------------
// Checkpoints, evidence budget and compaction (checkpoints.cpp).

enum class evidenceBudgetForm { kBlock, kGuidance };
bool injectEvidenceBudget(Request& request, evidenceBudgetForm form, ConversationState& state);
bool injectCheckpoint(Request& request, ConversationState& state);
bool injectSufficientEvidenceHint(Request& request, ConversationState& state);
bool hasBlockerLanguage(const Messages& messages);
// VORNAMI_COMPACTION=1 replaces the results of reads and searches repeated
// later by one-line summaries; VORNAMI_COMPACTION_LOG=1 alone only reports
// them (and never counts as a change).
bool compactConversationContext(Request& request);
// The compaction without its dry run.
bool compactConversationContextSilent(Request& request);

}  // namespace vornami::mitigations
