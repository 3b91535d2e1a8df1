// The last stage of the pipeline: a safety net for requests that still exceed
// the model's hard limit after every other stage. It trims the conversation,
// then strips tool descriptions and schemas, and finally defers tools outside
// the keep set to the Request_Tool catalogue. What still does not fit is sent
// as it is.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "optimize/config.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

class FinalBudgetGuard : public Middleware {
 public:
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "FinalBudgetGuard"; }
};

// Strips the tools, then, while the request is over `limit` and not in a tool
// recovery, defers every tool outside the keep set (essential, mode-essential,
// never-stripped, used in history, loaded, Request_Tool) to a catalogue in the
// system prompt.
void reduceToolsFloor(RequestContext& ctx, const OptimizeConfig& cfg, int64_t limit);

}  // namespace vornami::optimize
