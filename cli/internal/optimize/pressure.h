// Pressure estimation: how full the model's context will be, as a tier; the
// first stage of the pipeline sets it from the untouched request. Also the
// two small checks on tool recovery and retry budgets.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "optimize/config.h"
#include "optimize/request_context.h"
#include "optimize/trace.h"
#include "translate/records.h"

namespace vornami::optimize {

// Critical from 0.95, high from 0.85, medium from 0.70, else low.
PressureTier classifyPressure(double ratio);

// Size of the request in its current state divided by BytesPerToken (4 when
// 0 or less), truncated, plus TemplateOverhead.
int64_t estimatePressureTokens(const RequestContext& ctx, const OptimizeConfig& cfg);
int64_t estimateTokensForSize(int64_t size, const OptimizeConfig& cfg);

class EarlyPressureEstimator : public Middleware {
 public:
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "EarlyPressureEstimator"; }
};

// Whether the last assistant message calls one of the meta-tools
// (Request_Tool, Request_Context, Request_Instructions). With `memo`, its
// decoded blocks are read there.
bool InToolRecovery(const std::vector<translate::AnthropicMessage>& messages,
                    translate::ContentMemo* memo = nullptr);

// True without a budget; false after two failed retries or when the
// retries' input tokens exceed a quarter of the budget.
bool RecoveryBudgetOk(const RequestTrace& trace, int64_t budget);

}  // namespace vornami::optimize
