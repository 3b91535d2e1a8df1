// The de-duplication stage: the first copy of a repeated tool result stays,
// every later copy of the same call with the same result becomes a note that
// grows firmer with each repetition (points back, asks for a change of
// approach, says the call is blocked); a repeated failure quotes the first
// failure's message instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "optimize/lookups.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

class DedupeToolResults : public Middleware {
 public:
  // Acts only with DedupeToolResults and ContextEnabled on.
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "DedupeToolResults"; }
};

// A copy of `messages` with repeated results replaced, and the number
// replaced. A replaced block keeps its other keys (is_error included).
// `contents`, when given, decodes the messages.
std::pair<Messages, int64_t> dedupeToolResultsInMessagesWithCount(
    Messages messages, translate::ContentMemo* contents = nullptr);

// Whether a result reads as a failure: a JSON object (raw or inside a JSON
// string) with a non-blank "error" or "Error" string, or a JSON string that
// starts like an error message.
bool isErrorContent(const base::json::Raw& content);
// That "error" (else "Error") string, untrimmed; absent otherwise.
std::optional<std::string> jsonErrorMessage(const base::json::Raw& content);

// The notes; `call_key` is the tool name, a NUL and the normalised
// arguments.
std::string escalatedDedupeMessage(std::string_view call_key, int64_t count);
std::string escalatedDedupeMessageWithError(std::string_view call_key, int64_t count,
                                            std::string_view error);

}  // namespace vornami::optimize
