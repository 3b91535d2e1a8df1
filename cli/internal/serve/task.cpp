// Working records of a task, the benchmark look-ups of the task road and the
// node timing profile.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "benchmark/result.h"
#include "engine/subagent.h"
#include "serve/task.h"
#include "serve/wsconn.h"

namespace vornami::serve {

namespace {

// Adapts the live connection to NodeLink, so code that answers a task depends on the interface and
// not on WSConn. Nothing is cached here: each getter asks the connection again, so a changed value
// shows up on the next call. The plain reference does not keep the connection alive.
class connLink final : public NodeLink {
 public:
  explicit connLink(WSConn& conn) : conn_(conn) {}
  base::Status sendJSON(const std::string& line) override { return conn_.sendJSON(line); }
  std::string NodeID() const override { return conn_.NodeID; }
  std::string AssignedModel() const override { return conn_.ResidentModel(); }
  std::string AssignedRole() const override { return conn_.Role(); }
  std::string OllamaURL() const override { return conn_.OllamaURL; }
  std::vector<ModelBenchmarkEntry> ModelBenchmarks() const override { return conn_.ModelBenchmarks; }
  void addServedTokens(int64_t n) override { conn_.addServedTokens(n); }
  void setLastServedTPS(double tps) override { conn_.setLastServedTPS(tps); }

 private:
  WSConn& conn_;
};

// Folds an empty model name and a failed load into one "no benchmark" answer, which both look-ups
// below turn into zeros.
std::optional<benchmark::Summary> summaryOf(const std::string& model) {
  if (model.empty()) return std::nullopt;
  auto r = benchmark::LoadResultForModel(model);
  if (!r) return std::nullopt;
  return std::move(r->Summary);
}

// Truncates: 1,999,999 ns gives 1 and 999,999 ns gives 0. The profile relies on this to leave out
// Ollama phases shorter than a millisecond.
int64_t nsToMs(int64_t ns) { return ns / 1'000'000; }

}  // namespace

std::shared_ptr<NodeLink> LinkOf(WSConn& conn) { return std::make_shared<connLink>(conn); }

std::pair<int64_t, int64_t> bestSettingsForModel(const std::string& model) {
  auto s = summaryOf(model);
  if (!s) return {0, 0};
  return {s->max_context_length, s->inflection_context_length};
}

int64_t numGPUForModelCtx(const std::string& model, int64_t ctx) {
  auto s = summaryOf(model);
  if (!s || s->context_curve.empty()) return 0;
  if (ctx > 0) {
    // Takes the first match in stored order, so the curve must run from small to large contexts.
    // With points at 4096, 8192 and 16384, a ctx of 6000 gets the cap of 8192. A ctx of 32768
    // matches none and falls through to the last point, as does a ctx of 0 or less.
    for (const auto& p : s->context_curve) {
      if (p.context_length >= ctx) return p.gpu_layer_cap;
    }
  }
  return s->context_curve.back().gpu_layer_cap;
}

bool clientOwnedSubAgents(bool def) {
  const char* raw = std::getenv("VORNAMI_CLIENT_OWNED_SUBAGENTS");
  if (raw == nullptr) return def;
  std::string v(raw);
  // The unsigned char parameter matters: isspace and tolower are undefined for negative char
  // values.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), notSpace));
  // The reverse search stops at the last non-space character, and base() points just past it. A
  // value of blanks only is already empty here, so it matches no word and ends at `def`.
  v.erase(std::find_if(v.rbegin(), v.rend(), notSpace).base(), v.end());
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

bool timingProfileEnabled(const taskPayload& task) {
  return task.envelopeHints.has_value() && task.envelopeHints->timing_profile;
}

protocol::NodeTimingProfile buildNodeTimingProfile(const nodeProfileInput& in) {
  // Works on a copy, so that a null `timings` reads as zeros throughout.
  const taskStageTimings t = in.timings != nullptr ? *in.timings : taskStageTimings{};
  const auto& a = in.accum;
  const int64_t promptMs = nsToMs(a.PromptEvalDurationNs);
  const int64_t evalMs = nsToMs(a.EvalDurationNs);
  double promptTPS = protocol::ComputeTokPerSec(a.PromptTokens, promptMs);
  // A prompt rate above 100000 tokens per second is taken as a cache hit, not as real evaluation
  // speed. A computed 120000 is therefore reported as rate 0 with prompt_cache_hit set.
  const bool cacheHit = promptTPS > 100000;
  if (cacheHit) promptTPS = 0;
  const double genTPS = protocol::ComputeTokPerSec(a.CompletionTokens, evalMs);

  protocol::NodeTimingProfile p;
  p.node_id = in.nodeID;
  p.role = in.role.empty() ? "worker" : in.role;
  p.model = in.model;
  // Filled in only when the served model differs from the one named in `model`.
  if (in.servedModel != in.model) p.served_model = in.servedModel;
  p.request_id = in.requestID;
  p.total_ms = in.totalMs;
  p.tokens = {.prompt_tokens = a.PromptTokens,
              .completion_tokens = a.CompletionTokens,
              .retry_tokens = in.trace != nullptr ? optimize::SumRetryTokens(*in.trace) : 0,
              .prompt_tok_per_sec = promptTPS,
              .gen_tok_per_sec = genTPS,
              .prompt_cache_hit = cacheHit};
  // Appends to p.spans at once, so the order of the calls below is the order of the spans in the
  // profile.
  auto span = [&](std::string phase, int64_t ms, std::optional<protocol::TokenStats> tokens = std::nullopt) {
    protocol::TimingSpan sp;
    sp.phase = std::move(phase);
    sp.request_id = in.requestID;
    sp.ms = ms;
    sp.tokens = std::move(tokens);
    p.spans.push_back(std::move(sp));
  };
  // These five stage spans are written even at 0 ms; the later ones appear only when their
  // condition holds.
  span("worker_prep", t.PrepMs);
  span("worker_opt", t.OptMs);
  span("worker_plan", t.PlanMs);
  span("worker_orch", t.OrchMs);
  span("worker_emit", 0);  // emission is still running
  // Reports the slowest single round trip, not the total wait.
  if (t.TunnelFetchCount > 0) span("worker_tunnel_fetch", t.TunnelMaxMs);
  if (const int64_t load = nsToMs(a.LoadDurationNs); load >= 1) span("ollama_load", load);
  if (promptMs > 0) {
    span("ollama_prompt_eval", promptMs,
         protocol::TokenStats{.prompt_tokens = a.PromptTokens, .prompt_tok_per_sec = promptTPS,
                              .prompt_cache_hit = cacheHit});
  }
  if (evalMs > 0) {
    span("ollama_eval", evalMs, protocol::TokenStats{.completion_tokens = a.CompletionTokens, .gen_tok_per_sec = genTPS});
  }
  if (a.OllamaPostToOpenMs > 0) span("ollama_post_open", a.OllamaPostToOpenMs);
  if (a.OllamaOpenToFirstMs > 0) span("ollama_open_first", a.OllamaOpenToFirstMs);
  // The part of the orchestration time that Ollama's own total does not cover: 5000 ms against
  // 4200 ms gives a span of 800. When the total reaches or exceeds OrchMs the span is left out, so
  // it can't be zero or negative.
  if (const int64_t total = nsToMs(a.TotalDurationNs); total < t.OrchMs) span("orch_overhead", t.OrchMs - total);
  p.recovery = engine::BuildRecoveryStats(in.trace, in.stats, in.retries);
  return p;
}

}  // namespace vornami::serve
