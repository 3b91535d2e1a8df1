// Failure classes of one inference and the retry policy of each, with the
// detectors, the repair parser and the small message builders the
// orchestration loop uses to steer a model that stopped without acting.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "requesttool/textcalls.h"
#include "requesttool/toolnames.h"
#include "translate/records.h"

namespace vornami::requesttool {

enum class FailureType : int {
  kNone = 0,
  kSilentStop = 1,
  kDegenerateStop = 2,
  kEmptyTextStop = 3,
  kIntentWithoutAction = 4,
  kTextAsToolCall = 5,
  kHallucinatedContent = 6,
  kPostToolSilentStop = 7,
  kJSONParse = 8,
};

// "none", "silent stop", …; "unknown(%d)" for any other value.
std::string String(FailureType t);

// The retry policy of one failure class.
struct RetryConfig {
  // Attempts for this class; 0, or at least the loop's own limit, leaves
  // that limit in force.
  int max_attempts = 0;
  // Temperature per retry attempt; the last serves all later attempts.
  std::vector<double> temp_escalation;
  // Presence penalty per retry attempt.
  std::vector<double> pp_escalation;
  std::string nudge_template;
  bool parse_instead_of_retry = false;
  int strip_tools_after = 0;
  int continuation_after = 0;
  // Retries try a continuation of the model's own output first.
  bool continuation_first = false;

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

// The table row of a class; all zero and empty for a class without a row.
RetryConfig GetRetryConfig(FailureType t);

// Temperature for retry `attempt` (from 1): the escalation entry, clamped to
// the last; base_temperature when there is none or attempt < 1.
double ApplyConfigEscalation(const RetryConfig& row, int attempt, double base_temperature);

// First rule that holds: degenerate stop, silent stop, empty text, text as
// tool call, intent without action, invented content, else none. `valid`
// may be null.
FailureType ClassifyFailure(std::string_view done_reason, std::string_view text, int tool_calls,
                            int output_tokens, int text_tokens, bool has_read,
                            const ToolNames* valid = nullptr);

bool IsDegenerateStop(std::string_view done_reason, int tool_calls, int output_tokens);
bool IsSilentStop(std::string_view done_reason, int tool_calls, int output_tokens);
bool IsEmptyTextStop(std::string_view done_reason, int tool_calls, int text_tokens);

bool IsPostToolSilentStop(std::string_view done_reason, int tool_calls, int text_tokens,
                          const std::vector<translate::AnthropicMessage>& messages);
bool IsIntentWithoutAction(std::string_view done_reason, std::string_view text, int tool_calls,
                           int output_tokens);
bool IsStatedPlanWithoutExecution(std::string_view done_reason, std::string_view text,
                                  int tool_calls);
bool LooksLikeIntent(std::string_view text);
bool IsTextAsToolCall(std::string_view text, int tool_calls, const ToolNames* valid = nullptr);
bool IsHallucinatedContent(std::string_view text, int tool_calls, bool has_read);

// Whether the last "user" message holds a tool_result block.
bool LastMessageHasToolResult(const std::vector<translate::AnthropicMessage>& messages);

// Whether an error from Ollama is its failure to parse the model's tool-call
// JSON.
bool IsOllamaJSONParseError(const base::Error& err);

// Tool calls found in the reply text, for a repair instead of a retry.
std::pair<ToolCalls, bool> ParseRepairToolCalls(std::string_view text, const ToolNames* valid);

// The text before the first "_thinking: ", or the whole text.
std::string_view StripThinkingPrefix(std::string_view text);

// {"role":"assistant","content":[{"thinking":text,"type":"thinking"}]}
translate::AnthropicMessage BuildThinkingMessage(std::string_view text);

// The messages with a thinking message appended that tells the model its
// repeated call will not give anything new.
std::vector<translate::AnthropicMessage> InjectRetryGuidance(
    const std::vector<translate::AnthropicMessage>& messages, std::string_view tool_names);

// A copy with `message` just before the last "user" message, or at the end.
std::vector<translate::AnthropicMessage> InsertBeforeLastUser(
    const std::vector<translate::AnthropicMessage>& messages,
    const translate::AnthropicMessage& message);

// Function names of the calls, each once in first-met order, joined by ", ".
std::string ExtractToolNames(const ToolCalls& calls);

}  // namespace vornami::requesttool
