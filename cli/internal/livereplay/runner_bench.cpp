// The harness's own time per turn of a replay run: runner, proxy, stream
// parser and tool resolver, with the fake Ollama's own answer time taken
// out. A light scenario (small prompt and tools, three turns) and a heavy
// one (a 200 KB tool list, a 30 KB system prompt, ten turns over larger
// files). Counters: p50_ms and p99_ms per turn, fake_ms per answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "httpclient/httpclient.h"
#include "livereplay/internal/runner_parts.h"
#include "livereplay/runner.h"
#include "testutil/fake_ollama.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// Turn boundaries as the run logs them, stamped on arrival.
struct stampLog : replayLogger {
  // Holds one stamp per turn line, so the distance between neighbours is the full length of a
  // turn, including the fake's answer.
  std::vector<Steady::time_point> turnStarts;
  Steady::time_point summary{};
  void Log(std::string_view line) override {
    if (line.starts_with("=== Turn ")) turnStarts.push_back(Steady::now());
    // The logged line begins with a newline, so the prefix must too. This stamp is the end of the
    // last turn, which has no following turn line to close it.
    if (line.starts_with("\n=== Summary")) summary = Steady::now();
  }
};

// The scenario holds only paths relative to the folder, so `dir` has to live as long as `sc` is
// played.
struct benchScenario {
  std::unique_ptr<testutil::TempDir> dir;
  Scenario sc;
  std::vector<json> calls;  // one tool call per turn before the answer
};

benchScenario makeScenario(bool heavy) {
  benchScenario b{.dir = std::make_unique<testutil::TempDir>("bench-replay")};
  const auto root = b.dir->path();
  auto write = [&](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  std::string system = "You are a coding agent in /home/vornami/project.";
  if (heavy) system += std::string(30000, 's');
  // The scenario names no system or tools file, so the run has to find these two under the names
  // written here.
  write(root / "quelby_system.json", json::array({{{"type", "text"}, {"text", system}}}).dump());
  json tools = json::array();
  const int toolCount = heavy ? 60 : 5;
  for (int i = 0; i < toolCount; ++i) {
    json props = json::object();
    // Heavy: 60 tools with 20 arguments of 140 characters give 168,000 bytes of descriptions, and
    // names and JSON syntax add the rest. Light: 5 tools with 2 arguments each.
    for (int k = 0; k < (heavy ? 20 : 2); ++k) {
      props[fmt::format("arg{}", k)] = {{"type", "string"}, {"description", std::string(heavy ? 140 : 20, 'd')}};
    }
    const std::string name = i == 0 ? "Read" : i == 1 ? "Grep" : fmt::format("mcp__srv__tool{}", i);
    props["file_path"] = {{"type", "string"}};
    tools.push_back({{"name", name}, {"description", "tool"}, {"input_schema", {{"type", "object"}, {"properties", props}}}});
  }
  write(root / "quelby_tools.json", tools.dump());
  const int files = heavy ? 9 : 2;
  for (int i = 0; i < files; ++i) {
    std::string text;
    // The size is tested before each append, so a file ends with a whole line just past 9000 or
    // 600 bytes.
    for (int l = 0; text.size() < (heavy ? 9000u : 600u); ++l) text += fmt::format("func f{}_{}() int {{ return {} }}\n", i, l, l);
    write(root / "s" / "frozen" / fmt::format("pkg/file{}.go", i), text);
    // Each call reads another file, so the run meets no repeated call that it would answer
    // differently.
    b.calls.push_back({{"file_path", fmt::format("/home/vornami/project/pkg/file{}.go", i)}});
  }
  // Twenty turns leave room for the heavy case's nine calls and its answer, so the limit never
  // cuts a run short.
  b.sc = Scenario{.Name = heavy ? "bench_heavy" : "bench_light", .Class = "analysis",
                  .Prompt = "Summarise the package.", .FrozenDir = "s/frozen", .MaxTurns = 20};
  return b;
}

// Queues one answer per call plus the closing text. A run uses the queue up, so it has to be
// filled again before each replay.
void script(testutil::FakeOllama& ollama, const benchScenario& b) {
  for (const auto& c : b.calls) {
    ollama.On("/api/chat").Reply(testutil::FakeReply::Stream()
                                     .Line(testutil::ChatToolCallLine("qwen3:8b", "Read", c.dump()))
                                     .Line(testutil::ChatDoneLine("qwen3:8b", {.eval_count = 20})));
  }
  ollama.On("/api/chat").Reply(testutil::FakeReply::ChatStream({"The package defines numbered helper functions."},
                                                               {.eval_count = 30}));
}

// The fake's own answer time: the same answers fetched directly.
double fakeAnswerMs(testutil::FakeOllama& ollama, const benchScenario& b) {
  script(ollama, b);
  httpclient::Client client(httpclient::Options{.disable_keep_alives = true});
  std::vector<double> ms;
  // The `<=` fetches the closing text as well. An answer left in the queue would be served as the
  // first turn of the first measured run.
  for (size_t i = 0; i <= b.calls.size(); ++i) {
    httpclient::Request req{.method = "POST", .url = ollama.url() + "/api/chat",
                            .body = R"({"model":"qwen3:8b","messages":[{"role":"user","content":"x"}],"stream":true})"};
    const auto t0 = Steady::now();
    auto r = client.Do(base::Context::Background(), req);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With three samples this is index 1, the middle one; with ten it is index 5, the upper of the
  // two middle ones.
  return ms[ms.size() / 2];
}

void BM_ReplayTurn(benchmark::State& state) {
  const bool heavy = state.range(0) != 0;
  const benchScenario b = makeScenario(heavy);
  testutil::FakeOllama ollama(testutil::FakeOllama::Options{.keep_requests = false});
  ollama.AddModel("qwen3:8b");
  // A planning call by the proxy would take one of the scripted answers and shift the rest by a
  // turn.
  setenv("VORNAMI_PLANNING", "0", 1);
  setenv("OLLAMA_URL", ollama.url().c_str(), 1);
  const double fakeMs = fakeAnswerMs(ollama, b);
  std::vector<double> perTurn;
  for (auto _ : state) {
    script(ollama, b);
    auto log = std::make_shared<stampLog>();
    RunScenarioOpts opts{.OllamaURL = ollama.url(), .Model = "qwen3:8b", .RepoRoot = std::string(kFakeRepoRoot),
                         .ScenariosDir = b.dir->path().string(), .Logger = log, .DisableMitigations = true,
                         .Quiet = true};
    auto r = RunScenario(base::Context::Background(), opts, b.sc);
    // SkipWithError does not leave the loop by itself, so the break is needed.
    if (!r || r->InferenceErr) {
      state.SkipWithError("run failed");
      break;
    }
    for (size_t i = 0; i < log->turnStarts.size(); ++i) {
      // Three turns give t1 - t0, t2 - t1 and summary - t2.
      const auto end = i + 1 < log->turnStarts.size() ? log->turnStarts[i + 1] : log->summary;
      perTurn.push_back(std::chrono::duration<double, std::milli>(end - log->turnStarts[i]).count() - fakeMs);
    }
  }
  std::sort(perTurn.begin(), perTurn.end());
  if (!perTurn.empty()) {
    state.counters["p50_ms"] = perTurn[perTurn.size() / 2];
    // The light case has 20 runs of 3 turns, so 60 * 99 / 100 picks index 59, the largest. The
    // heavy case has 200 samples and picks index 198, the second largest.
    state.counters["p99_ms"] = perTurn[std::min(perTurn.size() - 1, perTurn.size() * 99 / 100)];
    state.counters["fake_ms"] = fakeMs;
    state.counters["turns"] = static_cast<double>(perTurn.size());
  }
}
// Argument 0 plays the light scenario and 1 the heavy one. The fixed iteration count keeps the
// number of samples, and so the meaning of p99, the same between runs.
BENCHMARK(BM_ReplayTurn)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::livereplay
