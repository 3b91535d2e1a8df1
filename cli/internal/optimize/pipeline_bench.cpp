// Run on realistic agent requests: the pipeline's own work (decoding, size
// measures around every stage, the trace, writing back) with the early
// pressure estimate, with every stage built so far plus a shadow store, and
// as the proxy runs it for a local model;
// the context curator alone at low and critical pressure. "size_ratio" is the
// request's size after the run over its size before.
// Long sessions: 10,000 messages through a session pipeline, and the steady
// state of a conversation whose results outgrow the store's cap.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <functional>

#include "base/json.h"
#include "optimize/curator.h"
#include "optimize/pipeline.h"
#include "optimize/pressure.h"
#include "optimize/profiles.h"
#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "optimize/shadow_ingest.h"
#include "testutil/agent_request.h"

namespace vornami::optimize {
namespace {

base::json::RawObject Request(size_t bytes) {
  static std::map<size_t, base::json::RawObject> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) {
    auto obj = base::json::ScanObject(testutil::AgentRequest(bytes));
    it = cache.emplace(bytes, obj ? *obj : base::json::RawObject{}).first;
  }
  return it->second;
}

// Runs the request of state.range(0) bytes through the pipeline that
// `prepare` readies outside the timing, and reports its size ratio.
void Measure(benchmark::State& state, const std::function<Pipeline&()>& prepare) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const base::json::RawObject request = Request(bytes);
  double ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Pipeline& p = prepare();
    base::json::RawObject body = request;
    state.ResumeTiming();
    auto trace = p.Run(body);
    ratio = static_cast<double>(trace->TotalBytesAfter) / static_cast<double>(trace->TotalBytesBefore);
    benchmark::DoNotOptimize(trace);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["size_ratio"] = ratio;
}

void RunBench(benchmark::State& state, bool all_stages) {
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  std::unique_ptr<Pipeline> p;
  if (all_stages) {
    p = NewPipeline(cfg);
  } else {
    std::vector<std::unique_ptr<Middleware>> stages;
    stages.push_back(std::make_unique<EarlyPressureEstimator>());
    p = Pipeline::WithStages(cfg, std::move(stages));
  }
  Measure(state, [&]() -> Pipeline& {
    // A new store each time: every result of the request is ingested.
    if (all_stages) p->Shadow = NewShadowStore(cfg->ContextShadowMaxMB);
    return *p;
  });
}

void BM_RunEstimatorOnly(benchmark::State& state) { RunBench(state, false); }
void BM_RunAllBuiltStages(benchmark::State& state) { RunBench(state, true); }

#define REQUEST_SIZES Arg(200 * 1024)->Arg(1024 * 1024)->Arg(5 * 1024 * 1024)->Arg(10 * 1024 * 1024)
BENCHMARK(BM_RunEstimatorOnly)->REQUEST_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunAllBuiltStages)->REQUEST_SIZES->Unit(benchmark::kMillisecond);

// The proxy's own pipeline for a local model: the session pipeline with the
// model's profile and without the aggressive stage, a new session each time.
void BM_ProxySessionPipeline(benchmark::State& state) {
  OptimizeConfig settings = DefaultOptimizeConfig();
  settings.AggressiveMode = "never";
  const ModelProfile profile = LookupProfile("qwen3:8b");
  SessionPipeline sp;
  Measure(state, [&]() -> Pipeline& {
    sp = BuildSessionPipeline(&profile, &settings);
    sp.state->PreparePipeline(*sp.pipeline, *sp.config);
    return *sp.pipeline;
  });
}
BENCHMARK(BM_ProxySessionPipeline)->REQUEST_SIZES->Unit(benchmark::kMillisecond);

// Puts the request at the benchmark's tier, as the model's profile would.
class AtTier : public Middleware {
 public:
  explicit AtTier(PressureTier tier) : tier_(tier) {}
  base::Status Apply(RequestContext& ctx, OptimizeConfig&) override {
    ctx.PressureTier = tier_;
    ctx.TruncateToolResults = 8000;
    return {};
  }
  std::string_view Name() const override { return "AtTier"; }

 private:
  PressureTier tier_;
};

// The curator's passes alone (after the ingest into a session's store), at
// the tier given as the second argument: low runs the light passes, critical
// every one of them.
void BM_ContextCurator(benchmark::State& state) {
  auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
  std::unique_ptr<Pipeline> p;
  std::shared_ptr<SessionState> session;
  Measure(state, [&]() -> Pipeline& {
    std::vector<std::unique_ptr<Middleware>> stages;
    stages.push_back(std::make_unique<AtTier>(static_cast<PressureTier>(state.range(1))));
    stages.push_back(std::make_unique<ShadowIngest>());
    stages.push_back(std::make_unique<ContextCurator>());
    p = Pipeline::WithStages(cfg, std::move(stages));
    session = NewSessionState(cfg->ContextShadowMaxMB);
    session->PreparePipeline(*p, *cfg);
    return *p;
  });
}
BENCHMARK(BM_ContextCurator)
    ->ArgsProduct({{200 * 1024, 1024 * 1024, 5 * 1024 * 1024, 10 * 1024 * 1024}, {0, 3}})
    ->Unit(benchmark::kMillisecond);

// A conversation of `results` Read calls, each answered with a tool result of
// `result_bytes` bytes: 2 * results + 1 messages.
base::json::RawObject Conversation(int results, size_t result_bytes) {
  base::json::Writer w;
  w.BeginObject().Field("model", "local:qwen3:8b").Field("max_tokens", 8192).Field("stream", true);
  w.Key("messages").BeginArray();
  w.BeginObject().Field("role", "user").Field("content", "Read every file of the package.").EndObject();
  for (int i = 0; i < results; ++i) {
    std::string id = fmt::format("toolu_{:020}", i);
    w.BeginObject().Field("role", "assistant").Key("content").BeginArray();
    w.BeginObject().Field("type", "tool_use").Field("id", id).Field("name", "Read").Key("input");
    w.BeginObject().Field("file_path", fmt::format("/src/pkg/file_{}.go", i)).EndObject().EndObject();
    w.EndArray().EndObject();
    std::string text = fmt::format("     1\tpackage pkg // file {}\n", i);
    while (text.size() < result_bytes) text += "     2\tfunc f() int { return 42 }\n";
    text.resize(result_bytes);
    w.BeginObject().Field("role", "user").Key("content").BeginArray();
    w.BeginObject().Field("type", "tool_result").Field("tool_use_id", id).Field("content", text).EndObject();
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  return base::json::ScanObject(w.Take()).value();
}

// A new session's first request of 10,000 messages (600-byte results).
void BM_Session10000Messages(benchmark::State& state) {
  const base::json::RawObject request = Conversation(5000, 600);
  for (auto _ : state) {
    state.PauseTiming();
    base::json::RawObject body = request;
    state.ResumeTiming();
    SessionPipeline sp = BuildSessionPipeline(nullptr, nullptr);
    sp.state->PreparePipeline(*sp.pipeline, *sp.config);
    auto trace = sp.pipeline->Run(body);
    benchmark::DoNotOptimize(trace);
  }
}
BENCHMARK(BM_Session10000Messages)->Unit(benchmark::kMillisecond);

// Every further request of a conversation whose 2,000 results of 600 bytes
// exceed a 1 MiB store: the store must settle, not churn.
void BM_SessionOverCapSteadyState(benchmark::State& state) {
  const base::json::RawObject request = Conversation(2000, 600);
  OptimizeConfig settings = DefaultOptimizeConfig();
  settings.ContextShadowMaxMB = 1;
  SessionPipeline sp = BuildSessionPipeline(nullptr, &settings);
  sp.state->PreparePipeline(*sp.pipeline, *sp.config);
  base::json::RawObject first = request;
  sp.pipeline->Run(first);
  int64_t stores = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base::json::RawObject body = request;
    state.ResumeTiming();
    auto trace = sp.pipeline->Run(body);
    stores += trace ? trace->ShadowStores : 0;
  }
  state.counters["stores_per_run"] =
      benchmark::Counter(static_cast<double>(stores) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SessionOverCapSteadyState)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::optimize
