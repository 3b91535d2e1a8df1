// Speed of the two hot paths of the local road: converting a long agent
// request and translating a long streamed answer.
#include <benchmark/benchmark.h>

#include "logx/logx.h"
#include "testutil/agent_request.h"
#include "translate/request.h"
#include "translate/stream.h"

namespace vornami::translate {
namespace {

// Swaps in a log sink that drops its input, so log lines from the conversion neither clutter the
// report nor add output cost to the timings. Nothing here puts the previous sink back.
void Quiet() {
  logx::SetSink([](std::string_view) {});
}

void BM_AnthropicToOllama(benchmark::State& state) {
  Quiet();
  std::string body = testutil::AgentRequest(200 * 1024);
  // Parsing happens once, before the loop, so the timings cover only the conversion of an already
  // decoded request.
  auto req = AnthropicRequest::FromJSON(body);
  // Leaving here keeps the loop from dereferencing a result that holds no request.
  if (!req) {
    state.SkipWithError(req.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    OllamaRequest out = AnthropicToOllama(*req, {.num_ctx = 32768, .truncate = false});
    benchmark::DoNotOptimize(out);
  }
  // The rate counts bytes of JSON input although this loop never reads the JSON, which makes it
  // comparable with the two benchmarks below that ask for the same body size.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_AnthropicToOllama)->Unit(benchmark::kMicrosecond);

// Reading a long agent request, as the local road does twice per request.
void BM_AnthropicRequestFromJSON(benchmark::State& state) {
  std::string body = testutil::AgentRequest(200 * 1024);
  for (auto _ : state) {
    auto req = AnthropicRequest::FromJSON(body);
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_AnthropicRequestFromJSON)->Unit(benchmark::kMicrosecond);

// Body in, Ollama body out: decode, convert, encode.
void BM_AnthropicToOllamaEndToEnd(benchmark::State& state) {
  Quiet();
  std::string body = testutil::AgentRequest(200 * 1024);
  for (auto _ : state) {
    auto req = AnthropicRequest::FromJSON(body);
    std::string out = AnthropicToOllama(*req, {.num_ctx = 32768, .truncate = false}).ToJSON();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_AnthropicToOllamaEndToEnd)->Unit(benchmark::kMicrosecond);

// 20,000 lines as a thinking model sends them: native thinking, then text
// with an inline think span cut across lines, then a native tool call.
std::vector<std::string> StreamLines() {
  // The opening think tag is split over entries 6 and 7, so it reaches the translator in two
  // chunks. Native thinking picks with i % 6 and so stays clear of the tag pieces.
  const char* words[] = {"The ", "parser ", "reads ", "each ", "line, ", "then ", "<th", "ink>", "checks ", "</think>",
                         "writes ", "résumé ", "output. "};
  std::vector<std::string> lines;
  for (int i = 0; i < 20000 - 1; ++i) {
    OllamaStreamChunk c;
    c.model = "qwen3:8b";
    c.message.role = "assistant";
    if (i < 4000) {
      c.message.thinking = words[i % 6];
    } else {
      c.message.content = words[i % 13];
    }
    // This line carries the tool call in addition to its usual piece of text.
    if (i == 19990) {
      c.message.tool_calls.push_back(
          {.function = {.name = "Edit",
                        .arguments = json::Raw::Trusted(R"({"file_path":"/src/parser.go","old_string":")" +
                                                        std::string(300, 'a') + R"(","new_string":")" +
                                                        std::string(300, 'b') + R"("})")}});
    }
    lines.push_back(c.ToJSON());
  }
  OllamaStreamChunk done;
  done.model = "qwen3:8b";
  done.message.role = "assistant";
  done.done = true;
  done.done_reason = "stop";
  done.prompt_eval_count = 30000;
  done.eval_count = 20000;
  lines.push_back(done.ToJSON());
  return lines;
}

void BM_StreamTranslator20kChunks(benchmark::State& state) {
  Quiet();
  std::vector<OllamaStreamChunk> chunks;
  // Decoding up front leaves only translation in the timed loop. The range-for keeps the temporary
  // vector of lines alive until it ends.
  for (const auto& line : StreamLines()) chunks.push_back(*OllamaStreamChunk::FromJSON(line));
  size_t events = 0;
  for (auto _ : state) {
    // Each iteration needs a fresh translator, because it gathers state over one stream, such as
    // the accumulated text.
    StreamTranslator tr;
    for (size_t i = 0; i + 1 < chunks.size(); ++i) events += tr.Translate(chunks[i])->size();
    OllamaStreamChunk done = chunks.back();
    events += tr.Translate(done)->size();
    benchmark::DoNotOptimize(tr.AccumulatedText());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(chunks.size()));
  // The sum runs over all iterations, so dividing by their number gives the events of one stream.
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamTranslator20kChunks)->Unit(benchmark::kMillisecond);

// The same stream from the raw lines: decode each line, translate, format.
void BM_StreamLines20kDecodeTranslateFormat(benchmark::State& state) {
  Quiet();
  std::vector<std::string> lines = StreamLines();
  for (auto _ : state) {
    StreamTranslator tr;
    size_t bytes = 0;
    for (const auto& line : lines) {
      auto chunk = OllamaStreamChunk::FromJSON(line);
      auto events = tr.Translate(*chunk);
      // The byte total depends on every formatted string, so pinning it below keeps the formatting
      // from being optimised away.
      for (const auto& ev : *events) bytes += ev.Format().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_StreamLines20kDecodeTranslateFormat)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::translate
