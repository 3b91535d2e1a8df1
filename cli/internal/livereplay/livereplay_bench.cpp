// Cost of the snapshot's Grep and Read, of the stream parser and of scoring
// a run against the size of their input: 8 times the input should cost about
// 8 times as much.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "livereplay/catalogue.h"
#include "livereplay/checks.h"
#include "livereplay/frozenfs.h"
#include "livereplay/records.h"
#include "livereplay/sse_parse.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

// Source-like text: section markers, functions and plain lines.
std::string sourceText(size_t bytes) {
  // The loop stops after the first line that reaches the wanted size, so the text may run over by
  // part of a line. The 128 spare bytes cover that overshoot and avoid a second allocation.
  std::string s;
  s.reserve(bytes + 128);
  for (int i = 0; s.size() < bytes; ++i) {
    if (i % 400 == 0) {
      s += fmt::format("// === Section {} ===\n", i / 400);
    } else if (i % 25 == 0) {
      s += fmt::format("func handler{}(w http.ResponseWriter, r *http.Request) error {{\n", i);
    } else if (i % 97 == 0) {
      // The text after Errorf must keep starting with "retry, because BM_GrepContent searches for
      // exactly that and would otherwise time a search without matches.
      s += fmt::format("\treturn fmt.Errorf(\"retry %d failed: %w\", {}, err)\n", i);
    } else {
      s += fmt::format("\tvalue{} := compute(value{}, \"some ordinary text of a line\")\n", i, i - 1);
    }
  }
  return s;
}

// Holds the temporary folder and the file system that reads it together, so the files exist for as
// long as fs can be asked for them. The pointer lets the record move into the map while the folder
// object stays where it is.
struct snapshot {
  std::unique_ptr<testutil::TempDir> dir{};
  FrozenFS fs{};
};

// 16 files holding `bytes` in all, two folders deep.
snapshot& snapshotOf(size_t bytes) {
  // Snapshots are built once per size and shared by the benchmarks that ask for the same size, so
  // those may only read them. Adding to a std::map does not move its existing entries, so
  // references handed out earlier stay valid.
  static std::map<size_t, snapshot> made;
  auto it = made.find(bytes);
  if (it != made.end()) return it->second;
  snapshot s{.dir = std::make_unique<testutil::TempDir>("bench-snapshot")};
  std::string per_file = sourceText(bytes / 16);
  // The remainder by 4 spreads the files over pkg0 to pkg3, four in each: file 5 goes to
  // pkg1/sub/file5.go.
  for (int i = 0; i < 16; ++i) {
    auto path = s.dir->path() / fmt::format("pkg{}/sub/file{}.go", i % 4, i);
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(path) << per_file;
  }
  // A single large file for the Read benchmarks, on top of the 16 small ones. The snapshot
  // therefore holds about twice the requested bytes on disk.
  std::ofstream(s.dir->path() / "big.go") << sourceText(bytes);
  s.fs = FrozenFS{.Root = s.dir->path().string(), .RepoRoot = std::string(kFakeRepoRoot)};
  return made.emplace(bytes, std::move(s)).first->second;
}

void BM_GrepContent(benchmark::State& state) {
  // The argument counts MiB: 8 shifted left by 20 gives 8388608 bytes. The snapshot is made before
  // the timed loop, so writing it does not count.
  auto& s = snapshotOf(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto r = s.fs.Grep(R"(fmt\.Errorf\("retry)", "pkg0", "", "content", 2);
    benchmark::DoNotOptimize(r);
  }
  // Only pkg0 is searched, which holds 4 of the 16 small files, hence the division by 4. With
  // argument 8 each pass covers about 2 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) << 20) / 4);
}
BENCHMARK(BM_GrepContent)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_GrepWholeSnapshotCount(benchmark::State& state) {
  auto& s = snapshotOf(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    // The pattern needs at least one digit before a 5 and has no end anchor. It finds handler25
    // and also handler150, through its leading 15, but not handler50.
    auto r = s.fs.Grep("handler[0-9]+5", "", "*.go", "count", 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GrepWholeSnapshotCount)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// A whole read of a large file: the overview walks every line.
void BM_ReadOverview(benchmark::State& state) {
  auto& s = snapshotOf(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto r = s.fs.Read("/home/vornami/project/big.go", 0, 0);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadOverview)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_ReadRange(benchmark::State& state) {
  auto& s = snapshotOf(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    // The requested range stays the same while the file grows, so a difference between the two
    // sizes comes from reaching the range, not from returning it. Even the 1 MiB file has well
    // over a thousand lines, so the range exists in both.
    auto r = s.fs.Read("big.go", 1000, 200);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadRange)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// A turn with thinking, text and a tool call whose arguments stream in
// many small pieces, as the local road writes them.
std::string longStream(size_t bytes) {
  std::string s = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":900}}}\n\n";
  s += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n";
  // The three blocks share one growing string, so their limits are running totals: thinking fills
  // up to one third, text up to two thirds and tool input up to the full size. Each loop may
  // overshoot by one round, and the closing events come on top.
  while (s.size() < bytes / 3) {
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"considering the next step \"}}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  s += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  while (s.size() < 2 * bytes / 3) {
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"some visible words \"}}\n\n";
    // A ping after each text piece makes the parser handle events that carry no content in the
    // middle of an open block.
    s += "event: ping\ndata: {\"type\":\"ping\"}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n";
  s += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Write\"}}\n\n";
  while (s.size() < bytes) {
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"abcdefgh\"}}\n\n";
  }
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":2}\n\n";
  s += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":5000}}\n\n";
  return s;
}

void BM_ParseSSEStream(benchmark::State& state) {
  std::string stream = longStream(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    // Reset on every pass, so each iteration parses the whole stream again instead of finding it
    // used up.
    size_t at = 0;
    // The reader hands out the next piece on each call and an empty optional at the end. Cuts fall
    // every 16384 bytes wherever that lands, so an event can be split between two calls and the
    // parser has to carry the rest over.
    auto r = ParseSSEStream([&]() -> base::Result<std::optional<std::string>> {
      if (at >= stream.size()) return std::optional<std::string>{};
      std::string chunk = stream.substr(at, 16 << 10);  // chunks as a socket hands them on
      at += chunk.size();
      return std::optional<std::string>(std::move(chunk));
    });
    benchmark::DoNotOptimize(r);
  }
  // Uses the real length of the stream, which is a little more than the requested size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseSSEStream)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// A long run with every kind of call the checks look at, scored with a
// scenario's worth of checks of every family.
RunResult longRun(int turns) {
  RunResult r;
  r.TotalTurns = turns;
  r.AvailableTools = {"Read", "Edit", "Grep", "WebSearch", "AskUserQuestion"};
  for (int i = 0; i < turns; ++i) {
    TurnRecord t{.Turn = i + 1, .Result = TurnResult{.ResponseText = "Looking at the handler next.",
                                                     .StopReason = "tool_use", .OutputTokens = 40}};
    // Doubled braces are how fmt writes a literal brace. The remainder by 50 makes the calls
    // return to the same files: turn index 53 reads src/f3.go again, while its grep pattern,
    // timeout53, is new. File f49.go, which the checks name, first appears at index 49, so a run
    // needs at least 50 turns to contain it.
    t.ToolCalls.push_back({.Name = "Read", .Input = fmt::format(R"({{"file_path":"src/f{}.go"}})", i % 50),
                           .Output = "     1\tpackage main\n     2\tfunc handler() {}\n"});
    t.ToolCalls.push_back({.Name = "Grep", .Input = fmt::format(R"({{"pattern":"timeout{}"}})", i),
                           .Output = "src/f1.go:2:timeout = 30"});
    t.ToolCalls.push_back({.Name = "Edit",
                           .Input = fmt::format(R"({{"file_path":"src/f{}.go","old_string":"a","new_string":"b{}"}})",
                                                i % 50, i),
                           .Output = "Edit failed: old_string not found"});
    r.Turns.push_back(std::move(t));
    // One trace entry per turn keeps AllTraces the same length as Turns.
    r.AllTraces.push_back({});
  }
  r.FinalText = "The timeout is set in src/f1.go by the handler.";
  return r;
}

void BM_EvaluateChecks(benchmark::State& state) {
  const RunResult run = longRun(static_cast<int>(state.range(0)));
  // The run and the checks are built once, outside the timed loop. With three calls per turn, the
  // two sizes score 3000 and 24000 tool calls.
  const std::vector<Check> checks = {
      MaxTurnsBudget(25), RequireExploration(2), PrematureStopBudget(2), NoStalledLoop(5),
      RequireToolNames({"Read", "Edit"}), RequireAnyToolNames({"Glob", "Grep"}), ForbidToolNames({"Bash"}),
      RequireToolExecutedRequired({"WebSearch"}), RequiredContainsAny({"missing", "HANDLER"}),
      RequiredContainsAll({"timeout", "src/f49.go"}), ContainsAny({"timeout"}), ForbidContainsAny({"TODO"}),
      TaskCompleted(20, {"timeout"}), RequireEvidenceForTerms({"timeout", "handler"}),
      RequireAnswerMentionsObservedAnchors({"f1.go"}), RequireSuccessfulRead({"f49.go"}),
      BoundedFileReads("f1.go", 3), GroundedAnswer("CLAUDE.md"), SuccessfulEditAny("f7.go", {"b"}),
      SuccessfulEditContains("f7.go", "b9"), QualityAskUserQuestion(2, "timeout"), CompositorActive()};
  for (auto _ : state) {
    auto results = evaluateChecks(run, checks);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_EvaluateChecks)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);


// A first materialization: the whole tree written, the heavy tool list made.
void BM_MaterializeScenarios(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass needs a new home folder. In a reused one the sentinel of the pass before would
    // make materializeScenariosIn return at once, and nothing would be written. Creating and
    // deleting the folder happen while the timer is paused.
    auto home = std::make_unique<testutil::TempDir>("bench-mat");
    state.ResumeTiming();
    auto root = materializeScenariosIn(home->path().string());
    if (!root) state.SkipWithError(root.error().message().c_str());
    state.PauseTiming();
    home.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MaterializeScenarios)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::livereplay
