// Messages-API request <-> the network's request envelope.
//
// TranslateRequest (proxy, relay road) splits the system prompt into one
// core section and context items cut out of its <system-reminder> blocks,
// groups the conversation into numbered exchanges, renames tool ids into the
// envelope's forms and keeps the settings the envelope has no field for as
// source metadata. EnvelopeToAnthropic (node) turns an envelope back into a
// streaming Messages-API request. Both are pure; only the request id is
// random.
//
// What a round trip loses on purpose: reminder marker lines and dropped
// reminders (skills, deferred tools, memory), the grouping of tool results
// (each becomes a user message of its own, before the user's other content),
// thinking blocks, tool-result error flags, image source types, block kinds
// other than text, image and tool use, top-k / repetition penalty /
// repeat-last-n (left in the source metadata), presence and frequency
// penalties, and the block form of a system prompt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/envelope.h"
#include "translate/records.h"

namespace vornami::translatevornami {

// The envelope for `req`.
base::Result<protocol::RequestEnvelope> TranslateRequest(const translate::AnthropicRequest& req,
                                                         std::string_view user_id);

struct RemindersResult {
  std::string text;                        // reminders cut out, tidied
  std::vector<protocol::ContextItem> items;  // in the order they stood
};
// Cuts the <system-reminder> blocks out of a system text and makes context
// items of the ones worth keeping. Without a reminder the text comes back
// unchanged.
RemindersResult ExtractReminders(std::string_view text);

struct AnthropicFromEnvelope {
  translate::AnthropicRequest request;
  std::string body;  // the request as JSON
};
// The streaming Messages-API request for an envelope whose offloaded content
// the caller has already filled in.
base::Result<AnthropicFromEnvelope> EnvelopeToAnthropic(const protocol::RequestEnvelope& env);

}  // namespace vornami::translatevornami
