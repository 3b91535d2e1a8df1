// ApplyMitigations on realistic agent requests (a long exploring
// conversation), 200 KB to 8 MB: the cost must grow with the size only.
// BM_ApplyMitigationsEveryHint ends the conversation with a turn that gives
// each mitigation something to act on, with compaction on.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "mitigations/mitigations.h"
#include "testutil/agent_request.h"

namespace vornami::mitigations {
namespace {

const Request& AgentRequest(size_t bytes) {
  static std::map<size_t, Request> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) {
    auto obj = base::json::ScanObject(testutil::AgentRequest(bytes, "qwen3.5:9b"));
    it = cache.emplace(bytes, obj ? *obj : Request{}).first;
  }
  return it->second;
}

std::string Numbered(int lines, std::string_view text) {
  std::string out;
  for (int i = 1; i <= lines; ++i) out += fmt::format("{:6d}\t{} {}\n", i, text, i);
  return out;
}

// A small model's conversation whose last turns hit every hint: a repeated
// read (compaction, overlap), blank reads, a task-board error, a file list
// from Grep, a large read, a likely main file, a path miss and a fetch of the
// product's own site.
const Request& EveryHintRequest(size_t bytes) {
  static std::map<size_t, Request> cache;
  auto it = cache.find(bytes);
  if (it != cache.end()) return it->second;

  nlohmann::json body = nlohmann::json::parse(testutil::AgentRequest(bytes, "qwen3.5:2b"));
  auto& messages = body["messages"];
  messages.erase(messages.end() - 1);  // the closing user text
  // The agent's context reminder names "currentDate", which reads as a wish
  // for current information and would hold the local-source nudge back.
  messages[0]["content"].erase(messages[0]["content"].begin());
  auto call = [](std::string id, std::string name, nlohmann::json input) {
    return nlohmann::json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
  };
  auto result = [](std::string id, std::string text, bool error = false) {
    nlohmann::json r{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}};
    if (error) r["is_error"] = true;
    return r;
  };
  auto turn = [&](nlohmann::json calls, nlohmann::json results) {
    messages.push_back({{"role", "assistant"}, {"content", calls}});
    messages.push_back({{"role", "user"}, {"content", results}});
  };
  const std::string page = Numbered(300, "<form onsubmit=retry()> el.innerHTML = use the skills available");
  turn({call("c1", "Read", {{"file_path", "/src/proxy/retry.html"}})}, {result("c1", page)});
  turn({call("p1", "Read", {{"file_path", "/src/proxy/retry.html"}})}, {result("p1", page)});
  turn({call("e1", "Read", {{"file_path", "/src/proxy/short.go"}, {"offset", 5000}})}, {result("e1", "")});
  turn({call("x1", "Read", {{"file_path", "/src/nope.go"}})}, {result("x1", "[GUIDANCE: file not found: /src/nope.go]")});
  turn({call("s1", "Bash", {{"command", "ls"}})}, {result("s1", "a b c")});
  turn({call("k1", "mcp__kestrow__check_in", {{"agent_name", "me"}}),
        call("g1", "Grep", {{"pattern", "retry"}}),
        call("p2", "Read", {{"file_path", "/src/proxy/retry.html"}}),
        call("e2", "Read", {{"file_path", "/src/proxy/short.go"}, {"offset", 6000}}),
        call("w1", "WebFetch", {{"url", "https://vornami.net/install"}, {"prompt", "steps"}})},
       {result("k1", "agent not found", true), result("g1", "Found 3 files\na.go\nb.go\nc.go"), result("p2", page),
        result("e2", " "), result("w1", "403 Forbidden")});
  body["x_conversation_id"] = "bench";
  auto obj = base::json::ScanObject(body.dump());
  return cache.emplace(bytes, obj ? *obj : Request{}).first->second;
}

void BM_ApplyMitigations(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const Request& request = AgentRequest(bytes);
  ConversationState conversations;
  for (auto _ : state) {
    state.PauseTiming();
    Request body = request;
    state.ResumeTiming();
    benchmark::DoNotOptimize(ApplyMitigations(body, conversations));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_ApplyMitigations)
    ->Arg(200 * 1024)
    ->Arg(1024 * 1024)
    ->Arg(8 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond);

void BM_ApplyMitigationsEveryHint(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const Request& request = EveryHintRequest(bytes);
  setenv("VORNAMI_COMPACTION", "1", 1);
  int64_t grown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Request body = request;
    ConversationState conversations;  // every hint is new to the conversation
    state.ResumeTiming();
    benchmark::DoNotOptimize(ApplyMitigations(body, conversations));
    state.PauseTiming();
    grown = static_cast<int64_t>(body.at("messages").text().size()) -
            static_cast<int64_t>(request.at("messages").text().size());
    state.ResumeTiming();
  }
  unsetenv("VORNAMI_COMPACTION");
  state.counters["grown_bytes"] = static_cast<double>(grown);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_ApplyMitigationsEveryHint)->Arg(200 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::mitigations
