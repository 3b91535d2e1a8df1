// The benchmark engine: measures how fast one local Ollama model prefills
// and generates as its context grows, within the machine's memory, and
// returns a Result (result.h). One Engine value benchmarks one model in one
// call of Run; the conversation benchmark (RunConversation) is a second use.
//
// Files: probe.cpp (hardware and VRAM), engine.cpp (defaults, memory
// prediction), measure.cpp (measurement requests, watchdogs, back-off),
// split.cpp (split measurement), summary.cpp (summary, curve, prediction),
// run.cpp (Run), conversation.cpp (RunConversation).
//
// Threads: Run and RunConversation run on the caller's thread and send one
// Ollama request at a time; a measurement adds two watchdog threads of its
// own (measure.cpp). One engine must not be run by two threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "benchmark/result.h"

namespace vornami::httpclient {
class Client;
}

namespace vornami::benchmark {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A prepared prompt for one context length.
struct RealisticPrompt {
  int64_t ContextLength = 0;
  std::string Prompt{};
};

struct BenchmarkDefaults {
  std::vector<int64_t> ContextLengths{};
  int64_t NumPredict = 0;
  double MinGenTPS = 0;
  double MinPromptTPS = 0;
  double MaxPrefillSec = 0;
};

// 4096 doubling to 262144; 4096 is always the baseline.
const std::vector<int64_t>& StandardLadder();

// The ladder the model's own context length allows (65536 when unknown).
BenchmarkDefaults DefaultConfigForModel(const std::string& ollama_url, const std::string& model);

// One VRAM reading.
struct gpuVRAMInfo {
  int64_t UsedMB = 0;
  int64_t TotalMB = 0;
  int64_t OffloadMB = 0;
};

// The waits and budgets of a run, with their real values; tests shrink them.
struct Waits {
  // Clamps of the decode and prefill deadlines of a measurement.
  milliseconds DeadlineMin{15'000};
  milliseconds DeadlineMax{1'200'000};
  // Added to the prefill deadline for loading the model: during the
  // baseline, and afterwards.
  milliseconds BaselineLoadAllowance{120'000};
  milliseconds LoadAllowance{20'000};
  milliseconds Warmup{300'000};
  milliseconds Unload{30'000};
  milliseconds ListLoaded{30'000};
  milliseconds UnloadWait{15'000};
  milliseconds UnloadPoll{200};
  milliseconds Continuation{600'000};
  milliseconds ConversationTurn{180'000};
  milliseconds OllamaQuery{10'000};  // /api/show and /api/ps look-ups
  milliseconds Tool{10'000};         // nvidia-smi, rocm-smi, lscpu, sysctl, ...
};

// Progress(label, step, total).
using ProgressFunc = std::function<void(const std::string& label, int step, int total)>;

// One turn of the conversation benchmark.
struct ConversationTP {
  int64_t Turn = 0;
  double GenerationTPS = 0;
  double PromptEvalTPS = 0;
  int64_t ContextTokens = 0;
  int64_t GPUVRAMUsedMB = 0;
  int64_t GPUVRAMTotalMB = 0;
  int64_t DurationMs = 0;
  int64_t ThinkingChars = 0;
  int64_t TextChars = 0;
  std::string Error{};

  void ToJSON(base::json::Writer& w) const;
  friend bool operator==(const ConversationTP&, const ConversationTP&) = default;
};

struct ConversationSummary {
  double InitialGenTPS = 0;
  double FinalGenTPS = 0;
  double DegradationPct = 0;
  int64_t HalfSpeedTurn = 0;
  int64_t TotalTurns = 0;
  bool StoppedEarly = false;
  std::string StopReason{};
  double AvgThinkingRatio = 0;

  void ToJSON(base::json::Writer& w) const;
  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

struct ConversationResult {
  std::string Model{};
  std::string Timestamp{};  // UTC RFC 3339
  std::vector<ConversationTP> Turns{};
  ConversationSummary Summary{};

  void ToJSON(base::json::Writer& w) const;
};

ConversationSummary summarizeConversation(const std::vector<ConversationTP>& turns,
                                          int64_t half_speed_turn, bool stopped_early,
                                          const std::string& stop_reason, double initial_gen_tps);

// The parts of one streamed /api/generate answer the engine reads.
struct ollamaGenerateResponse {
  std::string response{};
  bool done = false;
  int64_t total_duration = 0;
  int64_t load_duration = 0;
  int64_t prompt_eval_count = 0;
  int64_t prompt_eval_duration = 0;
  int64_t eval_count = 0;
  int64_t eval_duration = 0;
  std::vector<int64_t> context{};
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Filled by the caller.
  std::string OllamaURL;  // without a trailing slash
  std::string Model;
  std::vector<int64_t> ContextLengths;  // the rungs are the values above 4096
  int64_t NumPredict = 0;
  double MinGenTPS = 0;      // 0: no floor
  double MinPromptTPS = 0;   // 0: no floor
  double MaxPrefillSec = 0;  // cold-prefill budget capping the advertised context; 0: none
  ProgressFunc Progress;
  std::vector<RealisticPrompt> RealisticPrompts;

  // Seams with the real defaults: the runner of the system tools (null: the
  // process's), the file of the Linux memory total, the waits, and the
  // context every call is bounded by.
  base::ProcessRunner* Runner = nullptr;
  std::string MeminfoPath = "/proc/meminfo";
  benchmark::Waits Waits;
  base::Context Ctx = base::Context::Background();

  // Benchmarks the model. The only error is a failed baseline.
  base::Result<Result> Run();
  // Plays a scripted coding conversation (turns <= 0: 20; stop_ratio <= 0:
  // 0.2) and records how generation slows down as it grows.
  ConversationResult RunConversation(int turns, double stop_ratio);

  // The steps of a run, reachable for tests. Working state below.

  // Hardware and VRAM (probe.cpp).
  HardwareInfo probeHardware();
  void refreshModelMetadata(HardwareInfo& hw);
  std::pair<int64_t, int64_t> getOllamaVRAM();  // (VRAM MB, offload MB)
  gpuVRAMInfo readVRAM();
  std::pair<int64_t, int64_t> getGPUVRAM();  // (used MB, total MB)
  struct GPUStats {
    int64_t TempC = 0;
    int64_t ClockMHz = 0;
    int64_t PowerW = 0;
  };
  GPUStats getGPUStats();

  // Memory prediction (engine.cpp).
  bool memBudgetExceeded(const std::vector<TestPoint>& points, int64_t ctx) const;
  std::optional<int64_t> predictUsedMB(const std::vector<TestPoint>& points, int64_t ctx) const;

  // Measurement requests (measure.cpp).
  std::string promptForCtx(int64_t ctx) const;
  std::string generatePrompt(int64_t ctx) const;
  void warmIfNeeded(int64_t ctx);
  void warmup(int64_t ctx);
  base::Result<TestPoint> runSingle(int64_t ctx);
  base::Result<TestPoint> runSingleWithBackoff(int64_t ctx, bool offload_seen);
  base::Result<TestPoint> runSingleStream(int64_t ctx);
  struct Budgets {
    std::chrono::nanoseconds prefill{0};
    std::chrono::nanoseconds decode{0};
    std::chrono::nanoseconds load_allowance{0};
  };
  Budgets callBudgets(int64_t ctx) const;
  static std::string validateMeasurement(double gen, double prompt, double base);
  static bool isMemoryPressureErr(const base::Error* err);
  int64_t nextGpuLayerCap(int64_t current) const;
  void unloadOtherModels();
  bool unloadModel(const std::string& name);
  void waitForModelUnloaded(const std::string& name, milliseconds limit);

  // Split measurement (split.cpp).
  bool collectSplit(Result& result, const HardwareInfo& hw, const TestPoint& baseline);
  struct Continuation {
    TestPoint point;
    std::vector<int64_t> context;
  };
  base::Result<Continuation> measureContinuation(const std::string& text,
                                                 const std::vector<int64_t>& prev_context,
                                                 int64_t rung, int64_t load_ctx);

  // Summary (summary.cpp).
  Summary summarize(const std::vector<TestPoint>& points, int64_t largest) const;
  void attachPrediction(Summary& s, const HardwareInfo& hw) const;

  // Conversation benchmark (conversation.cpp).
  struct Turn {
    ConversationTP tp;
    std::string content;
  };
  base::Result<Turn> runConversationTurn(const std::vector<std::pair<std::string, std::string>>& conversation,
                                         int64_t turn);

  // Working state of one run; all start at zero.
  double baselinePromptTPS = 0;
  double baselineGenTPS = 0;
  int64_t memBudgetMB = 0;
  double charsPerToken = 0;
  int64_t warmCtx = 0;
  int64_t gpuLayerCap = 0;
  int64_t blockCount = 0;
  double gpuFraction = 0;
  int64_t reloadsLeft = 0;

 private:
  base::ProcessRunner& runner();
  httpclient::Client& httpClient();
  // Run's rung step (run.cpp).
  std::optional<TestPoint> measureRung(int64_t rung, Result& result, int& step, int total,
                                       std::pair<int64_t, int64_t>& prev_vram);

  std::unique_ptr<httpclient::Client> stream_client_;
};

// Curve helpers (summary.cpp).
std::vector<CurvePoint> buildContextCurve(const std::vector<TestPoint>& points);
std::optional<CurveFit> fitContextCurve(const std::vector<CurvePoint>& curve);
struct LinFit {
  double slope = 0;
  double intercept = 0;
};
std::optional<LinFit> linFit(const std::vector<double>& x, const std::vector<double>& y);
int64_t computeInflectionContext(const std::vector<CurvePoint>& curve, int64_t vram_total_mb,
                                 double floor);
int64_t prefillBudgetCtx(const std::vector<CurvePoint>& curve, const std::vector<int64_t>& ladder,
                         double budget_sec);
int64_t genFloorCtx(const std::vector<CurvePoint>& curve, const std::vector<int64_t>& ladder,
                    double floor);
double estimatePrefillTPS(const std::vector<CurvePoint>& curve, int64_t ctx);
double estimateGenTPS(const std::vector<CurvePoint>& curve, int64_t ctx);

// Refinement rungs of a run (run.cpp).
std::vector<int64_t> chooseRefinementRungs(const std::vector<int64_t>& measured,
                                           const std::vector<int64_t>& candidates, int n);
int64_t maxGapWith(const std::vector<int64_t>& list, int64_t value);

}  // namespace vornami::benchmark
