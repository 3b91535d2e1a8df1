// The aggressive compressor, for models whose whole context is small: a
// minimal system prompt in place of the agent's, a keyword-chosen core of
// tools (the rest in a catalogue loadable through Request_Tool), no system
// reminders, a 4096-token answer cap and no sampling keys.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "optimize/config.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

class AggressiveCompressor : public Middleware {
 public:
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "AggressiveCompressor"; }
};

// Sets "max_tokens" to 4096 and removes the metadata, output settings,
// sampling keys, "x_loaded_tools" and, unless `keep_thinking`, "thinking".
void aggressiveFieldCleanup(base::json::RawObject& obj, bool keep_thinking);

}  // namespace vornami::optimize
