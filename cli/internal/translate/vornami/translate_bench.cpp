#include <benchmark/benchmark.h>

#include "testutil/agent_request.h"
#include "translate/records.h"
#include "translate/vornami/envelope_translate.h"

namespace vornami::translatevornami {
namespace {

// The relay road converts every request: a 200 KB agent request with a long
// system prompt, tool schemas and many turns of tool calls.
void BM_TranslateRequest200KB(benchmark::State& state) {
  const std::string body = testutil::AgentRequest(200 * 1024, "claude-sonnet-4-5");
  auto req = translate::AnthropicRequest::FromJSON(body);
  if (!req) {
    state.SkipWithError("request does not parse");
    return;
  }
  for (auto _ : state) {
    auto env = TranslateRequest(*req, "anonymous");
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_TranslateRequest200KB)->Unit(benchmark::kMicrosecond);

// The same with the envelope encoded for the wire, as the proxy sends it.
void BM_TranslateAndEncode200KB(benchmark::State& state) {
  const std::string body = testutil::AgentRequest(200 * 1024, "claude-sonnet-4-5");
  auto req = translate::AnthropicRequest::FromJSON(body);
  if (!req) {
    state.SkipWithError("request does not parse");
    return;
  }
  for (auto _ : state) {
    auto env = TranslateRequest(*req, "anonymous");
    std::string wire = env->ToJSON();
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_TranslateAndEncode200KB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vornami::translatevornami
