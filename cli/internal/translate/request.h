// Messages-API request -> Ollama chat request, and the repairs of tool-call
// arguments that small models fill in the wrong shape. Pure functions apart
// from their "[translate]" log lines; none changes its input.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "translate/records.h"

namespace vornami::translate {

// Drops the first line of a text that begins "x-anthropic-billing-header:"
// (and the line ends after it); any other text is returned unchanged.
std::string StripBillingHeaderText(std::string_view text);

// The system prompt as one text: a string as is, the "text" of each text
// block joined by "\n" (empty ones left out); billing-header lines dropped.
// Anything else, or an empty value, gives "".
std::string FlattenSystem(const json::Raw& system);

// The Ollama chat request for `req` (streaming on): messages flattened to
// text with tool results as "tool" messages and tool uses as native calls,
// sampling settings mapped onto bounded options, the tools chosen by
// `options`, and "think" asked for only when it does not meet tools (unless
// allowed). Never fails: unreadable content counts as empty.
OllamaRequest AnthropicToOllama(const AnthropicRequest& req, const TranslateOptions& options = {});

// The arguments of one tool call, repaired for "Agent" (missing
// description), "TaskCreate" (title instead of subject) and
// "AskUserQuestion" (a bare question); otherwise unchanged. A repaired
// object is re-encoded with its keys in byte order.
json::Raw FixupToolCallArgs(std::string_view name, const json::Raw& arguments);

// The first `n` white-space separated words of `text`, joined by one blank.
std::string TruncateWords(std::string_view text, int n);

}  // namespace vornami::translate
