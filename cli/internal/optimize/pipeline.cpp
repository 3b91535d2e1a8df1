/*
 * Builds the list of optimizer stages from a table of switches and takes a request through them.
 * Run moves the body into a RequestContext that the stages change one after another, and the size
 * is measured after each so that savings can be booked by name. The totals go into a RequestTrace,
 * then a shadow store, if set, is drained into that trace, and last the decoded lists are encoded
 * back into the body. The order matters: the drain comes after the size totals but before the
 * encoding, so its repairs reach the body without counting as savings.
 */
#include "optimize/pipeline.h"

#include <exception>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "logx/logx.h"
#include "optimize/aggressive.h"
#include "optimize/baseline.h"
#include "optimize/compositor.h"
#include "optimize/curator.h"
#include "optimize/dedupe.h"
#include "optimize/format.h"
#include "optimize/guard.h"
#include "optimize/lookups.h"
#include "optimize/prompt_curator.h"
#include "optimize/pressure.h"
#include "optimize/reminders.h"
#include "optimize/sectioner.h"
#include "optimize/shadow.h"
#include "optimize/shadow_ingest.h"
#include "optimize/tool_optimizer.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

using StageFactory = std::unique_ptr<Middleware> (*)(Pipeline&);

// One row per stage, in pipeline order. A stage whose code has not been
// built yet has no factory and is left out whatever its switch says.
struct StageRule {
  std::string_view name;
  bool (*included)(const OptimizeConfig&);
  // Null leaves the stage out; NewPipeline tests this before it calls `included`.
  StageFactory make;
};

// Ignores the pipeline; the parameter is there so that the pointer fits StageFactory next to the
// one factory that needs it.
template <class T>
std::unique_ptr<Middleware> Make(Pipeline&) {
  return std::make_unique<T>();
}

// With "auto" and a threshold of 8000, a context of 8000 tokens includes the stage, while 8001
// does not. A maximum of 0 does not either, although it lies below the threshold. The mode is
// compared exactly, case included.
bool AggressiveIncluded(const OptimizeConfig& c) {
  if (c.AggressiveMode == "always") return true;
  return c.AggressiveMode == "auto" && c.ContextMaxTokens > 0 &&
         c.ContextMaxTokens <= c.AggressiveThreshold;
}

// Row order is run order, since NewPipeline appends the stages as it walks the table and Run
// applies them in that sequence. Moving a row changes what the later stages see.
const StageRule kStageRules[] = {
    {"EarlyPressureEstimator",
     [](const OptimizeConfig& c) { return c.PressureTiers && !c.DisableEarlyPressureEstimator; },
     &Make<EarlyPressureEstimator>},
    {"AggressiveCompressor", AggressiveIncluded, &Make<AggressiveCompressor>},
    {"ToolOptimizer", [](const OptimizeConfig& c) { return !c.DisableToolOptimizer; },
     &Make<ToolOptimizer>},
    {"SystemReminderStripper", [](const OptimizeConfig& c) { return !c.DisableSystemReminders; },
     &Make<SystemReminderStripper>},
    {"SystemPromptSectioner", [](const OptimizeConfig& c) { return !c.DisableSystemSectioner; },
     [](Pipeline& p) -> std::unique_ptr<Middleware> {
       return std::make_unique<SystemPromptSectioner>(p.DeferredSections);
     }},
    {"ModelPromptCurator", [](const OptimizeConfig& c) { return !c.DisableModelCurator; },
     &Make<ModelPromptCurator>},
    {"ShadowIngest", [](const OptimizeConfig& c) { return c.ContextShadowEnabled; },
     &Make<ShadowIngest>},
    {"CompositorMiddleware", [](const OptimizeConfig& c) { return c.CompositorEnabled; },
     &Make<CompositorMiddleware>},
    {"FormatOptimizer", [](const OptimizeConfig& c) { return !c.DisableFormatOptimizer; },
     &Make<FormatOptimizer>},
    {"DedupeToolResults", [](const OptimizeConfig& c) { return !c.DisableDedupeToolResults; },
     &Make<DedupeToolResults>},
    {"ContextCurator", [](const OptimizeConfig& c) { return !c.DisableContextCurator; },
     &Make<ContextCurator>},
    {"FinalBudgetGuard", [](const OptimizeConfig& c) { return !c.DisableFinalBudgetGuard; },
     &Make<FinalBudgetGuard>},
};

// Turns an exception into a failed Status, so Run has a single failure path. Changes the stage
// made to `ctx` before it failed are not undone.
base::Status ApplyStage(Middleware& stage, RequestContext& ctx, OptimizeConfig& cfg) {
  // A stage never fails the request, not even by throwing.
  try {
    return stage.Apply(ctx, cfg);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  } catch (...) {
    // Catches thrown values that do not derive from std::exception and so carry no message to pass
    // on.
    return base::Fail("unknown exception");
  }
}

// "file_path", else "path", of a tool_use input (empty when neither is a
// non-empty string, or the input is not an object).
std::string ReadPath(const json::Raw& input) {
  auto obj = json::ScanObject(input);
  if (!obj) return {};
  for (std::string_view key : {"file_path", "path"}) {
    auto it = obj->find(key);
    // A key of the wrong type does not end the search: {"file_path": 7, "path": "a.go"} gives
    // "a.go", and so does an empty "file_path".
    if (it == obj->end() || !it->second.IsString()) continue;
    if (auto s = json::DecodeString(it->second.text()); s && !s->empty()) return *s;
  }
  return {};
}

}  // namespace

void ApplyShadowDrain(RequestContext& ctx, RequestTrace& trace, ShadowDrain drain) {
  trace.ShadowStores = drain.Stores;
  trace.ShadowLookups = drain.Lookups;
  // The records the store already made come first, and the evicted reads are appended behind them.
  std::vector<OffloadedRead> offloads = std::move(drain.Offloads);
  // Holds the evicted ids of all tools, not just of reads, because a marker in any tool's result
  // can point at a lost entry.
  std::set<std::string> evicted;
  // The inputs are indexed once, when the first evicted Read needs one.
  std::optional<std::unordered_map<std::string_view, const translate::AnthropicContentBlock*>> calls;
  auto read_path = [&](const std::string& id) -> std::string {
    if (!ctx.Messages) return {};
    // The index holds string views and block pointers, so the lookups are finished before
    // repairDanglingShadowRefs edits the messages further down.
    if (!calls) calls = indexFirstToolUseRefs(*ctx.Messages, ctx.Memo());
    auto it = calls->find(id);
    return it == calls->end() ? std::string() : ReadPath(it->second->input);
  };
  for (const auto& e : drain.Evictions) {
    evicted.insert(e.ToolUseID);
    // Evictions of other tools get no offload record, but their ids are already in `evicted` for
    // the repair.
    if (e.ToolName != "Read" && e.ToolName != "read") continue;
    offloads.push_back(OffloadedRead{
        .ToolUseID = e.ToolUseID,
        .FilePath = read_path(e.ToolUseID),
        .Mechanism = std::string(kOffloadShadowEvicted),
        .SourceTurn = e.TurnIndex,
        .Recoverable = false,
    });
  }
  trace.OffloadedReads = std::move(offloads);
  if (ctx.Messages) {
    int64_t repaired = repairDanglingShadowRefs(*ctx.Messages, evicted, &ctx.Memo());
    if (repaired > 0) trace.DanglingRefsRepaired = repaired;
  }
  // Counts over the merged list; the evicted reads added above carry another mechanism and do not
  // match.
  for (const auto& o : trace.OffloadedReads) {
    if (o.Mechanism == kOffloadConsolidated) ++trace.ReadsConsolidated;
  }
}

std::unique_ptr<Pipeline> Pipeline::WithStages(std::shared_ptr<OptimizeConfig> cfg,
                                               std::vector<std::unique_ptr<Middleware>> stages) {
  auto p = std::unique_ptr<Pipeline>(new Pipeline());
  // A null record is replaced here, so Config() and Run can dereference cfg_ without a check. A
  // given record is shared, not copied: switches the caller changes later are seen by the next
  // Run.
  p->cfg_ = cfg ? std::move(cfg) : std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  p->stages_ = std::move(stages);
  return p;
}

std::unique_ptr<Pipeline> NewPipeline(std::shared_ptr<OptimizeConfig> cfg) {
  // The pipeline is created with no stages first, because the switches are read through its
  // settled config and the factories take the pipeline itself.
  auto p = Pipeline::WithStages(std::move(cfg), {});
  std::vector<std::unique_ptr<Middleware>> stages;
  for (const auto& rule : kStageRules) {
    if (rule.make && rule.included(p->Config())) stages.push_back(rule.make(*p));
  }
  p->stages_ = std::move(stages);
  return p;
}

// The views are whatever Name() returns; a stage that returns a view of its own member must
// outlive them.
std::vector<std::string_view> Pipeline::StageNames() const {
  std::vector<std::string_view> names;
  for (const auto& s : stages_) names.push_back(s->Name());
  return names;
}

std::shared_ptr<RequestTrace> Pipeline::Run(
    json::RawObject& body, std::shared_ptr<translate::ContentMemo> contents,
    std::optional<std::vector<translate::AnthropicMessage>>* messages, json::Raw* replaced) {
  OptimizeConfig& cfg = *cfg_;
  // Cleared before the Enabled check, so a value left from an earlier call never survives, even
  // when the run is skipped.
  if (replaced != nullptr) *replaced = json::Raw();
  if (!cfg.Enabled) return nullptr;

  // `body` is moved from here on and gets its content back only at the end, so nothing in between
  // may read it.
  RequestContext ctx = ParseRequestContext(
      std::move(body), std::move(contents),
      messages != nullptr ? std::move(*messages) : std::nullopt);
  // The switch only hides the store from the stages; the drain below runs whenever a store is set.
  if (Shadow && cfg.ContextShadowEnabled) ctx.ShadowStore = Shadow;
  auto trace = std::make_shared<RequestTrace>();
  ctx.Trace = trace;

  int64_t before = snapshotSize(ctx);
  // Has to stay ahead of the stage loop, since it describes the request as it arrived.
  if (cfg.BaselineMetrics) {
    BaselineMetrics m = ComputeBaselineMetrics(ctx);
    logx::Debug(FormatBaselineLine(m));
  }
  trace->TotalBytesBefore = before;
  trace->SystemBytesBefore = static_cast<int64_t>(ctx.System.text().size());
  trace->EstimatedTokensBefore = ctx.EstimatedTokens;
  trace->ToolCountBefore = ctx.Tools ? static_cast<int64_t>(ctx.Tools->size()) : 0;

  int64_t size = before;
  for (const auto& stage : stages_) {
    // A failed stage is still measured below, so what it cut before failing is booked under its
    // name.
    if (auto st = ApplyStage(*stage, ctx, cfg); !st) {
      logx::Debugf("[optimize] {} failed: {} (continuing)", stage->Name(), st.error().message());
    }
    int64_t after = snapshotSize(ctx);
    // Growth gets no entry but still moves `size`. Sizes 42, 32, 35, 28 book 10 and 7, while the
    // total saved is 14, so the entries can add up to more than the total.
    if (after < size) trace->MWSavings.push_back({std::string(stage->Name()), size - after});
    size = after;
  }

  int64_t estimate = estimateTokensForSize(size, cfg);
  // A budget of 0 means none was set; skipping it also avoids dividing by zero.
  if (cfg.PressureTiers && ctx.ContextBudget > 0) {
    trace->MidPipelineEstimatedTokens = estimate;
    trace->MidPipelinePressureTier = std::string(PressureTierString(classifyPressure(
        static_cast<double>(estimate) / static_cast<double>(ctx.ContextBudget))));
  }

  trace->TotalBytesAfter = size;
  trace->TotalBytesSaved = before - size;
  trace->SystemBytesFinal = static_cast<int64_t>(ctx.System.text().size());
  trace->EstimatedTokensAfter = estimate;
  trace->ToolCountAfter = ctx.Tools ? static_cast<int64_t>(ctx.Tools->size()) : 0;
  // A tier name that a stage already put into the trace wins over the context's value.
  if (trace->PressureTier.empty()) trace->PressureTier = PressureTierString(ctx.PressureTier);
  trace->ContextBudget = ctx.ContextBudget;
  if (trace->TotalBytesSaved > 0) logx::Debugf("[optimize] {}", Summary(*trace));

  if (Shadow) ApplyShadowDrain(ctx, *trace, DrainShadowForRun(*Shadow));

  if (ctx.Messages) {
    json::Raw& list = ctx.Obj["messages"];
    // Encoded before the old list is moved out, so `replaced` receives the text as sent and the
    // key then takes the new one.
    json::Raw written = EncodeMessages(*ctx.Messages);
    if (replaced != nullptr) *replaced = std::move(list);
    list = std::move(written);
  }
  if (ctx.Tools) ctx.Obj["tools"] = EncodeTools(*ctx.Tools, &ctx.UntouchedTools);
  // An empty System is not written, so a request without a system prompt does not gain the key.
  if (!ctx.System.empty()) ctx.Obj["system"] = ctx.System;
  body = std::move(ctx.Obj);
  if (messages != nullptr) *messages = std::move(ctx.Messages);
  return trace;
}

}  // namespace vornami::optimize
