// The context curator: the pipeline stage that walks the conversation and
// replaces what the model no longer needs (superseded reads, repeated calls,
// stale searches, huge results) with short notes whose shadow references
// name the full text in the session's shadow store, from which the model can
// ask for it again. How hard it cuts follows the request's pressure tier.
// The passes live in internal/curator_passes.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "optimize/config.h"
#include "optimize/lookups.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

class ShadowStore;
struct RequestTrace;

class ContextCurator : public Middleware {
 public:
  // Never fails: a message a pass cannot read is left as it is.
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "ContextCurator"; }
};

// The obsolete-error and repeated-exchange passes under the settings'
// switches; the messages unchanged without settings. For histories replayed
// outside the pipeline.
Messages CollapseMessages(Messages messages, const OptimizeConfig* cfg, ShadowStore* store);

// The texts that tell the agent its older turns were compressed; the proxy
// writes the report as a comment line before the answer.
inline constexpr std::string_view kCompressionReportPlain =
    ": [context] Older conversation turns compressed to fit context window.";
inline constexpr std::string_view kCompressionReportCritical =
    ": [context] Context pressure critical — aggressive compression applied. Some tool output "
    "and older turns summarized.";

// Sets the trace's compression report for the tier (absent trace: nothing).
// A report already set is replaced only at critical pressure.
void setCompressionReport(RequestTrace* trace, int tier, bool pruned, int64_t turns_before,
                          int64_t turns_after);

// Deletes every top-level key whose value, trimmed, is "null" or "[]".
void cleanupPayload(base::json::RawObject& body);

// Sum of the raw content lengths of the messages.
int64_t totalMsgBytes(const Messages& messages);

}  // namespace vornami::optimize
