// The evaluation bridge's own time per chat request in pipeline mode, for a
// 2 KB and a 200 KB OpenAI request (a coding conversation of tool calls and
// file reads). The fake Ollama answers at once; its share, measured by
// posting the bridge's converted request to it directly, is reported as
// "ollama_ms" and taken out of "bridge_ms".
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "cmd/internal/evalbridge.h"
#include "httpclient/httpclient.h"
#include "httpserve/server.h"
#include "testutil/fake_ollama.h"

namespace vornami::cmd {
namespace {

using Clock = std::chrono::steady_clock;

// An OpenAI conversation of about `bytes`: a system prompt, a task, then
// rounds of a read call and its file content.
std::string openAIRequest(size_t bytes) {
  base::json::Writer w;
  w.BeginObject().Field("model", "gpt-4").Key("messages").BeginArray();
  w.BeginObject().Field("role", "system").Field("content", "You are a careful coding assistant. Use the tools.").EndObject();
  w.BeginObject().Field("role", "user").Field("content", "Fix the failing test in the parser package.").EndObject();
  std::string line = "func parse(input string) (Node, error) { return parseExpr(strings.TrimSpace(input)) }\n";
  for (int i = 0; w.str().size() < bytes; ++i) {
    const std::string id = fmt::format("call_{}", i);
    w.BeginObject().Field("role", "assistant").Field("content", "").Key("tool_calls").BeginArray();
    w.BeginObject().Field("id", id).Field("type", "function").Key("function").BeginObject();
    w.Field("name", "read_file").Field("arguments", fmt::format(R"({{"path":"pkg/parser/file_{}.go"}})", i));
    w.EndObject().EndObject().EndArray().EndObject();
    std::string content;
    const size_t want = std::min<size_t>(bytes > 20000 ? 6000 : 300, bytes);
    while (content.size() < want) content += line;
    w.BeginObject().Field("role", "tool").Field("tool_call_id", id).Field("content", content).EndObject();
  }
  w.EndArray();
  w.Key("tools").BeginArray().BeginObject().Field("type", "function").Key("function").BeginObject();
  w.Field("name", "read_file").Field("description", "Read a file");
  w.Key("parameters").RawValue(base::json::Raw::Trusted(
      R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"));
  w.EndObject().EndObject().EndArray();
  w.EndObject();
  return w.Take();
}

void BM_EvalBridgePipeline(benchmark::State& state) {
  const std::string body = openAIRequest(static_cast<size_t>(state.range(0)));
  testutil::FakeOllama ollama({.keep_requests = false});
  std::mutex mu;
  std::string converted;  // the bridge's request to Ollama, kept once
  ollama.On("/api/chat").Always(testutil::FakeReply::From([&](const testutil::RecordedRequest& rec) {
    {
      std::lock_guard lock(mu);
      if (converted.empty()) converted = rec.body;
    }
    return testutil::FakeReply::Chat("done", {.prompt_eval_count = 100, .eval_count = 1});
  }));

  auto server = newEvalBridgeServer(std::make_shared<const evalBridge>(
      evalBridge{.ollamaURL = ollama.url(), .model = "qwen3:8b"}));
  auto port = httpserve::Bind(*server, "127.0.0.1", 0);
  if (!port) {
    state.SkipWithError("bind");
    return;
  }
  std::thread serving([&] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto client = httpclient::ShortRequestWithTimeout(std::chrono::seconds(60));
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", *port);
  auto post = [&](const std::string& u, const std::string& b) {
    auto r = client->Do(base::Context::Background(), {.method = "POST", .url = u, .body = b});
    return r && r->status == 200;
  };
  if (!post(url, body)) state.SkipWithError("bridge request failed");

  // The fake Ollama's share: the same converted request posted to it directly.
  std::string direct;
  {
    std::lock_guard lock(mu);
    direct = converted;
  }
  constexpr int kOllamaRounds = 20;
  const auto o0 = Clock::now();
  for (int i = 0; i < kOllamaRounds; ++i) (void)post(ollama.url() + "/api/chat", direct);
  const double ollama_ms = std::chrono::duration<double, std::milli>(Clock::now() - o0).count() / kOllamaRounds;

  const auto t0 = Clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    if (!post(url, body)) state.SkipWithError("bridge request failed");
    ++n;
  }
  const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / std::max<int64_t>(n, 1);
  state.counters["request_bytes"] = static_cast<double>(body.size());
  state.counters["ollama_ms"] = ollama_ms;
  state.counters["bridge_ms"] = total_ms - ollama_ms;
  server->stop();
  serving.join();
}
BENCHMARK(BM_EvalBridgePipeline)->Arg(2 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::cmd
