/*
 * Turns the size of a request into a token estimate, divides it by a budget and stores the
 * resulting tier in the request context. The budget comes from the configuration or the model's
 * profile, and a known context window can raise it. Two separate checks look at the newest
 * assistant message for recovery calls and at the recorded retries for their cost.
 */
#include "optimize/pressure.h"

#include <cmath>

#include "optimize/profiles.h"

namespace vornami::optimize {

PressureTier classifyPressure(double ratio) {
  if (ratio >= 0.95) return PressureTier::Critical;
  if (ratio >= 0.85) return PressureTier::High;
  if (ratio >= 0.70) return PressureTier::Medium;
  return PressureTier::Low;
}

int64_t estimateTokensForSize(int64_t size, const OptimizeConfig& cfg) {
  // With 4 bytes per token, a size of 1003 gives 250.75, cut to 250 before the overhead is added.
  double bpt = cfg.BytesPerToken > 0 ? cfg.BytesPerToken : 4.0;
  return static_cast<int64_t>(std::trunc(static_cast<double>(size) / bpt)) + cfg.TemplateOverhead;
}

int64_t estimatePressureTokens(const RequestContext& ctx, const OptimizeConfig& cfg) {
  return estimateTokensForSize(snapshotSize(ctx), cfg);
}

base::Status EarlyPressureEstimator::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (!cfg.PressureTiers) {
    ctx.PressureTier = PressureTier::Low;
    return {};
  }
  int64_t budget = cfg.ContextMaxTokens;
  if (budget <= 0) budget = LookupProfile(ctx.Model).MaxContextTokens;
  if (cfg.ContextWindowTokens > 0) {
    // The window minus the answer's share is the usable room; take the
    // larger of the two.
    int64_t output = cfg.OutputBudgetTokens > 0 ? cfg.OutputBudgetTokens : 4096;
    // A window of 200000 with the default 4096 for output leaves 195904. A window smaller than the
    // output share gives a negative room, which never replaces a positive budget.
    int64_t room = cfg.ContextWindowTokens - output;
    if (budget < room) budget = room;
  }
  // Keeps the division below from seeing a zero or negative budget. Like the disabled case, this
  // return leaves the trace untouched.
  if (budget <= 0) {
    ctx.PressureTier = PressureTier::Low;
    return {};
  }
  int64_t estimate = estimatePressureTokens(ctx, cfg);
  ctx.PressureTier = classifyPressure(static_cast<double>(estimate) / static_cast<double>(budget));
  if (ctx.Trace) {
    ctx.Trace->PressureTier = std::string(PressureTierString(ctx.PressureTier));
    ctx.Trace->EstimatedTokensBefore = estimate;
    ctx.Trace->ContextBudget = budget;
  }
  return {};
}

bool InToolRecovery(const std::vector<translate::AnthropicMessage>& messages, translate::ContentMemo* memo) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    // Declared outside the branch because blocks may point into it until the loop over them ends.
    std::optional<std::vector<translate::AnthropicContentBlock>> decoded;
    const std::vector<translate::AnthropicContentBlock>* blocks = nullptr;
    if (memo != nullptr) {
      if (const translate::BlockList* list = memo->Blocks(it->content)) blocks = &list->blocks;
    } else if ((decoded = DecodeBlocks(it->content))) {
      blocks = &*decoded;
    }
    // Content without decoded blocks ends the search; older assistant messages are not consulted.
    if (blocks == nullptr) return false;
    for (const auto& b : *blocks) {
      if (b.type == "tool_use" &&
          (b.name == "Request_Tool" || b.name == "Request_Context" ||
           b.name == "Request_Instructions")) {
        return true;
      }
    }
    return false;
  }
  return false;
}

// Successful retries add to the input sum too. With a budget of 1000, 250 input tokens pass and
// 251 do not.
bool RecoveryBudgetOk(const RequestTrace& trace, int64_t budget) {
  if (budget <= 0) return true;
  int failed = 0;
  int64_t input = 0;
  for (const auto& e : trace.RetryEvents) {
    if (!e.Success) ++failed;
    input += e.InputTokens;
  }
  if (failed >= 2) return false;
  // A quarter of the budget, compared without rounding.
  return input * 4 <= budget;
}

}  // namespace vornami::optimize
