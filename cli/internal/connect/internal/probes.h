// The agent's side requests the proxy answers itself (probes.cpp): a quota
// probe (one output token, no tools) gets "ok", a request for a conversation
// title gets a title made of the last user message. Both answers are a short
// complete event stream written straight to the response.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "httpserve/response.h"

namespace vornami::connect {

// "max_tokens" is exactly 1, "system" absent or under 5 bytes, no tools.
bool isQuotaCheckRequest(const base::json::RawObject& req);
// No tools, and a system prompt that mentions both "title" and "json".
bool isTitleRequest(const base::json::RawObject& req);

void serveQuotaResponse(httpserve::ResponseWriter& w);
void serveTitleResponse(httpserve::ResponseWriter& w, const base::json::RawObject& req);

// The first five words of `text`, its first letter in upper case; "New
// conversation" for a blank text.
std::string generateTitle(std::string_view text);

// A complete six-event answer whose one text block holds `text`.
void serveSyntheticSSE(httpserve::ResponseWriter& w, std::string_view text);

}  // namespace vornami::connect
