// How the orchestration loop rewrites a conversation before it asks the model
// again, and the one-line retry log that the loop and the inference runners
// write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "translate/records.h"

namespace vornami::engine {

using Messages = std::vector<translate::AnthropicMessage>;

// "transient" or "uncertain".
using RetryClass = std::string_view;
inline constexpr RetryClass kRetryTransient = "transient";
inline constexpr RetryClass kRetryUncertain = "uncertain";
// "retry" or "give_up".
using RetryAction = std::string_view;
inline constexpr RetryAction kActionRetry = "retry";
inline constexpr RetryAction kActionGiveUp = "give_up";

// Appends `added` to the request's system field in place: to the text of its
// last block, to its string, or as a new text block after a last block that
// holds no text (an image). An empty or unreadable field becomes the text.
void InjectThinkingIntoSystem(translate::AnthropicRequest& request, std::string_view added);

// A first-person thought that points the model at its next tool call, from
// its own thinking or else from the conversation's last tool result or file.
std::string BuildContinuationThinking(std::string_view thinking, const Messages& messages);

// Appends the model's answer (when not empty), a thinking message and a user
// note.
void InjectThinkingAndNudge(Messages& messages, std::string_view response_text,
                            std::string_view thinking, std::string_view nudge);

// Whether the first plain user message asks if something is the latest
// version.
bool ConversationNeedsFreshness(const Messages& messages);

// Whether an assistant message calls the tool (a compact "name":"<tool>").
bool ConversationHasToolCall(const Messages& messages, std::string_view tool_name);

// A string content, or the non-empty "text" of its text blocks joined by
// blanks; "" for anything else.
std::string ExtractMessageText(std::string_view role, const base::json::Raw& content);

// "silent stop" -> "silent_stop", "empty-text (thinking-only)" ->
// "empty_text_stop", others with blanks turned into "_".
std::string failureLabelToErrorClass(std::string_view label);

// The line "event=retry [request_id=…] error_class=… stage=… attempt=…
// next_action=… [backoff_ms=…] class=…".
std::string FormatRetryLine(RetryClass cls, std::string_view stage, int64_t attempt,
                            RetryAction next, int64_t backoff_ms, std::string_view request_id,
                            std::string_view error_class);
// Writes that line to the debug log (nothing unless debug logging is on).
void LogRetry(RetryClass cls, std::string_view stage, int64_t attempt, RetryAction next,
              int64_t backoff_ms, std::string_view request_id, std::string_view error_class);

}  // namespace vornami::engine
