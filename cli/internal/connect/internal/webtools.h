// The web tools on both roads (webtools.cpp): the local road's interceptor
// (a WebSearch or WebFetch call of the local model is run on this machine,
// the call and its result are appended to the request, and the loop asks
// the model again), and the offer of the two definitions both roads make.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/orchestration.h"
#include "optimize/shadow.h"
#include "optimize/trace.h"

namespace vornami::connect {

class Proxy;

// One interceptor per agent request: its search-blocked flag and fetch guard
// live as long as the request. `shadow` and `trace` may be null.
engine::ToolInterceptor passthroughWebToolInterceptor(Proxy* proxy, std::shared_ptr<optimize::ShadowStore> shadow,
                                                      std::shared_ptr<optimize::RequestTrace> trace);

// The request's tools when every item reads as a tool; none for a missing
// list or one with an unreadable item.
std::optional<std::vector<translate::AnthropicTool>> parseToolList(const base::json::Raw& tools);

// Appends the WebSearch and WebFetch definitions to `tools` (the request's
// list, written back as JSON), each unless `present` has a tool of its
// canonical name; gives the definitions appended. `present_read_from`: the
// list text that parseToolList read `present` from, when it did; a `tools`
// of that text is then not read again.
std::vector<translate::AnthropicTool> appendWebToolDefs(
    base::json::Raw& tools, const std::vector<translate::AnthropicTool>& present,
    std::optional<std::string_view> present_read_from = std::nullopt);

}  // namespace vornami::connect
