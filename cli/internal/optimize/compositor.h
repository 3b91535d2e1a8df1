// The compositor: puts precomputed smaller versions (tiers) of old tool
// outputs in place of the outputs. A content layer holds, for one content
// reference, up to three tiers (extracted, summary, breadcrumb) with a
// confidence each. Compose leaves the most recent exchanges of an envelope
// whole and replaces, in older ones, every block whose reference has a layer
// by the best tier the remaining token budget allows.
//
// CompositorMiddleware runs it over a request's messages (each message one
// exchange) and writes back only the content of the composited blocks: every
// other block, tool-use ids and is_error flags included, keeps its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "optimize/content_layer.h"
#include "optimize/request_context.h"
#include "protocol/envelope.h"
#include "translate/records.h"

namespace vornami::optimize {

struct ContentSelection {
  std::string ContentRef;
  std::string SelectedTier;  // "extracted", "summary", "breadcrumb", "placeholder" or "full"
  double Confidence = 0;
  int64_t OriginalTokens = 0;
  int64_t SelectedTokens = 0;
};

struct CompositionResult {
  protocol::RequestEnvelope Envelope{};        // the composed copy
  std::vector<ContentSelection> Selections{};  // in block order
  int64_t TotalTokens = 0;
};

struct TierChoice {
  std::string Name;
  std::string Text;
  double Confidence = 0;
};

inline constexpr std::string_view kPlaceholderText =
    "[content omitted — original too large for context window]";

// Bytes / 4, the remainder dropped.
int64_t estimateStringTokens(std::string_view text);

// The first tier that counts and fits: extracted (entity preservation >= 0.6,
// 3x its tokens below the budget), summary (>= 0.3, 2x), breadcrumb; the
// placeholder when none is there. Revoked tiers count as absent. A body that
// is a JSON string gives its text, any other body its JSON.
TierChoice selectTier(const StoredContentLayer& layer, int64_t budget);

// Composes a copy of `env`; `env` is not changed. `tier` is a pressure tier
// name ("low" keeps the last 12 exchanges, "medium" 8, "high" 6, "critical"
// 4; any other name as "medium"). The budget may run below zero.
CompositionResult Compose(const ContentLayerMap& layers, int64_t budget, std::string_view tier,
                          const protocol::RequestEnvelope& env);

// Message j as exchange "ex_msg_<j>"; a message whose content is neither a
// block list nor a string is left out (numbering keeps counting).
protocol::RequestEnvelope requestContextToEnvelope(const RequestContext& ctx);
protocol::ContentBlock anthropicBlockToProto(const translate::AnthropicContentBlock& b);

// Writes the composited blocks back into the messages: a tool result gets the
// tier text as its content, a text block as its text, any other block is
// replaced by a text block. Nothing is written when a message was left out
// of the envelope. The originals go into ctx.OriginalStore.
void envelopeToRequestContext(RequestContext& ctx, const CompositionResult& result);

// "compositor" when every block with a content reference has a layer,
// "mixed" when some do, "deterministic" when none does.
std::string_view determinePipelineMode(const ContentLayerMap& layers,
                                       const protocol::RequestEnvelope& env);

class CompositorMiddleware : public Middleware {
 public:
  // Acts only with CompositorEnabled on and content layers present.
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "CompositorMiddleware"; }
};

}  // namespace vornami::optimize
