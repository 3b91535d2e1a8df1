// The request-shaping stages on realistic agent requests that carry 90 MCP
// tools: the four stages alone (tool optimizer, reminder stripper, sectioner,
// model prompt curator), the aggressive compressor alone, and every stage of
// the pipeline with a shadow store, for a model with a 32k window.
#include <benchmark/benchmark.h>

#include <map>

#include "optimize/aggressive.h"
#include "optimize/pipeline.h"
#include "optimize/profiles.h"
#include "optimize/prompt_curator.h"
#include "optimize/reminders.h"
#include "optimize/sectioner.h"
#include "optimize/shadow.h"
#include "optimize/tool_optimizer.h"
#include "testutil/agent_request.h"

namespace vornami::optimize {
namespace {

// Used both for the model field of the generated request and for the profile lookup, so the two
// agree.
constexpr std::string_view kModel = "qwen3:8b";

// Builds the request for a size once and keeps its scanned form, so repeated calls of a benchmark
// skip the generation. The reference stays good while other sizes are added, because std::map does
// not move its nodes.
const base::json::RawObject& Request(size_t bytes) {
  static std::map<size_t, base::json::RawObject> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) {
    auto obj = base::json::ScanObject(testutil::AgentRequest(
        {.target_bytes = bytes, .model = std::string(kModel), .mcp_tools = 90}));
    it = cache.emplace(bytes, obj ? *obj : base::json::RawObject{}).first;
  }
  return it->second;
}

enum class Stages { kShaping, kAggressive, kAll };

// The pipeline, and with it the shadow store, is made once and lives through all iterations; only
// the body and the settings start afresh each time.
void RunBench(benchmark::State& state, Stages which) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const base::json::RawObject& request = Request(bytes);
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  ApplyProfile(*cfg, LookupProfile(kModel));
  std::unique_ptr<Pipeline> p;
  if (which == Stages::kAll) {
    p = NewPipeline(cfg);
    p->Shadow = NewShadowStore(cfg->ContextShadowMaxMB);
  } else {
    std::vector<std::unique_ptr<Middleware>> stages;
    if (which == Stages::kAggressive) {
      stages.push_back(std::make_unique<AggressiveCompressor>());
    } else {
      auto deferred = std::make_shared<DeferredSectionMap>();
      stages.push_back(std::make_unique<ToolOptimizer>());
      stages.push_back(std::make_unique<SystemReminderStripper>());
      stages.push_back(std::make_unique<SystemPromptSectioner>(deferred));
      stages.push_back(std::make_unique<ModelPromptCurator>());
    }
    p = Pipeline::WithStages(cfg, std::move(stages));
  }
  // Copied by value before the first run, so that a change made through the pipeline's config
  // cannot reach it.
  const OptimizeConfig settings = *cfg;
  for (auto _ : state) {
    state.PauseTiming();
    // Run rewrites the body in place, so each iteration needs an unshaped copy. The timer is
    // paused to keep the cost of copying out of the result.
    base::json::RawObject body = request;
    p->Config() = settings;  // the tool stage may switch the text form off
    state.ResumeTiming();
    auto trace = p->Run(body);
    benchmark::DoNotOptimize(trace);
  }
  // Counts the size asked for, not a measured one: 10 iterations at 200 * 1024 count as 2,048,000
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_ShapingStages(benchmark::State& state) { RunBench(state, Stages::kShaping); }
void BM_AggressiveCompressor(benchmark::State& state) { RunBench(state, Stages::kAggressive); }
void BM_AllStagesWithMcpTools(benchmark::State& state) { RunBench(state, Stages::kAll); }

// Each Arg arrives as state.range(0), the target size in bytes.
BENCHMARK(BM_ShapingStages)->Arg(200 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AggressiveCompressor)->Arg(200 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllStagesWithMcpTools)->Arg(200 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornami::optimize
