// Whole replay runs: the real in-process proxy in front of a fake Ollama
// scripted per request, on small hand-built scenarios.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "livereplay/catalogue.h"
#include "livereplay/checks.h"
#include "livereplay/internal/runner_parts.h"
#include "livereplay/internal/scenarios.h"
#include "livereplay/runner.h"
#include "optimize/profiles.h"
#include "testutil/fake_ollama.h"
#include "testutil/http_server.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::FakeReply;

// The same name goes into the fake's model list, the run options and the scripted answer lines, so
// the three cannot drift apart.
constexpr std::string_view kModel = "qwen3:8b";

// Keeps every line of a run so that a test can check what was logged, how often and in what order.
// The lock lets lines arrive from another thread while a test is reading.
struct runLog : replayLogger {
  std::mutex mu;
  std::vector<std::string> lines;
  void Log(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Counts lines, not occurrences: a line holding `part` twice adds one.
  int Count(std::string_view part) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  // Index of the first line holding `part`, or -1.
  int Index(std::string_view part) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
};

// Creates the parent folders first, because an ofstream does not. Binary mode keeps the text byte
// for byte.
void writeRunFile(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Builds a tool entry in which each property is a string and none is marked as required.
json toolDef(std::string name, std::vector<std::string> props) {
  json properties = json::object();
  for (const auto& p : props) properties[p] = {{"type", "string"}};
  return {{"name", name}, {"description", name + " tool"}, {"input_schema", {{"type", "object"}, {"properties", properties}}}};
}

// Scripts one turn that only calls a tool. The arguments travel as serialised JSON, and the 20
// output tokens are what the token totals in the tests are added up from.
FakeReply callReply(std::string_view name, const json& args) {
  return FakeReply::Stream()
      .Line(testutil::ChatToolCallLine(kModel, name, args.dump()))
      .Line(testutil::ChatDoneLine(kModel, {.eval_count = 20}));
}

// Scripts a turn without a tool call, which is what ends a conversation. It counts as 30 output
// tokens.
FakeReply textReply(std::string text) { return FakeReply::ChatStream({std::move(text)}, {.eval_count = 30}); }

// The count includes the two dot entries and the descriptor opened for the listing itself. These
// are the same on each call, so only the comparison of two counts means anything. Returns 0 if the
// folder cannot be opened.
size_t openFileCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Reads the kernel's own count for this process. "Threads:" is eight characters long, and stoul
// skips the blanks after it. Returns 0 if the line is not found.
size_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// Gives each test a fresh fake Ollama, a scenario folder, a log and a working set of options. A
// test scripts the model's answers in order, changes `opts` or `sc` where it needs to, and calls
// RunScenario.
class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The proxy's own planning call would take a scripted answer.
    env.Set("VORNAMI_PLANNING", "0");
    // A value from the shell that starts the tests must not put guidance into the runs; cases that
    // want it set it on the scenario.
    env.Set("VORNAMI_SYNTHETIC_V2", std::nullopt);
    env.Set("OLLAMA_URL", ollama.url());
    ollama.AddModel(std::string(kModel)).SetVersion("0.12.3");
    const auto root = dir.path();
    // This file, the tools file and the `demo` folder are the only entries at the top of the
    // scenario folder. RunsLeaveNothingBehind counts exactly three, so a further entry here
    // changes that test.
    writeRunFile(root / "quelby_system.json",
              json::array({{{"type", "text"}, {"text", "You are a coding agent working in /home/vornami/project."}}}).dump());
    writeRunFile(root / "quelby_tools.json",
              json::array({toolDef("Read", {"file_path"}), toolDef("Grep", {"pattern"}), toolDef("Glob", {"pattern"}),
                           toolDef("Edit", {"file_path", "old_string", "new_string"}), toolDef("Bash", {"command"})})
                  .dump());
    // These three files are the whole snapshot that tool calls are answered from. Tests search
    // tool output for "package main", "println" and "util/strings.go", so a change of text here
    // reaches them.
    writeRunFile(root / "demo" / "frozen" / "README.md", "# Demo\n\nPrints a greeting.\n");
    writeRunFile(root / "demo" / "frozen" / "main.go", "package main\n\nfunc main() {\n\tprintln(\"hello\")\n}\n");
    writeRunFile(root / "demo" / "frozen" / "util" / "strings.go", "package util\n\nfunc Reverse(s string) string { return s }\n");
    // The timeouts are generous, so only a test that shortens them or cancels the run meets them.
    opts = RunScenarioOpts{.OllamaURL = ollama.url(),
                           .Model = std::string(kModel),
                           .RepoRoot = std::string(kFakeRepoRoot),
                           .ScenariosDir = root.string(),
                           .TurnTimeout = 20s,
                           .ScenarioTimeout = 60s,
                           .Logger = log,
                           .Quiet = true};
    sc = Scenario{.Name = "demo", .Class = "analysis", .Prompt = "What does main.go print?", .FrozenDir = "demo/frozen",
                  .MaxTurns = 6};
  }

  void TearDown() override {
    // The run's own log tells what happened when a case fails.
    if (HasFailure()) {
      for (const auto& l : log->lines) std::cerr << l.substr(0, 300) << "\n";
    }
  }

  // The bodies Ollama's chat route received, in order.
  std::vector<json> chatBodies() {
    // Parses each recorded body afresh, so index i is the request of turn i + 1 as long as nothing
    // was retried.
    std::vector<json> out;
    for (const auto& r : ollama.Requests("/api/chat")) out.push_back(testutil::FakeOllama::BodyJSON(r));
    return out;
  }

  // Declared first and so destroyed last, after the fake and the folder are gone.
  testutil::ScopedEnv env;
  testutil::FakeOllama ollama;
  testutil::TempDir dir{"replay-run"};
  // Shared with `opts.Logger`, so the lines can still be read once the run is over.
  std::shared_ptr<runLog> log = std::make_shared<runLog>();
  RunScenarioOpts opts;
  Scenario sc;
};

TEST_F(Replay, CapableModelAnswersFromTheSnapshotAndPassesItsChecks) {
  // One answer per turn: the Read is answered from main.go and the Grep from util/strings.go, and
  // the closing text draws on both results.
  ollama.On("/api/chat").Reply(callReply("Read", {{"file_path", "/home/vornami/project/main.go"}}));
  ollama.On("/api/chat").Reply(callReply("Grep", {{"pattern", "Reverse"}}));
  ollama.On("/api/chat").Reply(textReply("main.go prints hello; util/strings.go defines Reverse."));
  // The check sees only the recorded result, so it also proves that the final text was stored
  // there.
  sc.Checks = {[](const RunResult& r) {
    const bool ok = r.FinalText.find("hello") != std::string::npos;
    return CheckResult{.Name = "MentionsHello", .Passed = ok, .Severity = "required", .Detail = ok ? "ok" : "missing"};
  }};

  auto got = RunScenario(base::Context::Background(), opts, sc);
  ASSERT_THAT(got, testutil::IsOk());
  const RunResult& r = *got;
  EXPECT_FALSE(r.InferenceErr.has_value()) << r.InferenceErr->message();
  EXPECT_EQ(r.Scenario, "demo");
  EXPECT_EQ(r.TotalTurns, 3);
  ASSERT_EQ(r.Turns.size(), 3u);
  EXPECT_EQ(r.FinalText, "main.go prints hello; util/strings.go defines Reverse.");
  ASSERT_EQ(r.Turns[0].ToolCalls.size(), 1u);
  EXPECT_EQ(r.Turns[0].ToolCalls[0].Name, "Read");
  EXPECT_NE(r.Turns[0].ToolCalls[0].Output.find("println(\"hello\")"), std::string::npos);
  EXPECT_NE(r.Turns[1].ToolCalls[0].Output.find("util/strings.go"), std::string::npos);
  // The order is that of the tools file written in SetUp, not an alphabetical one.
  EXPECT_EQ(r.AvailableTools, (std::vector<std::string>{"Read", "Grep", "Glob", "Edit", "Bash"}));
  EXPECT_EQ(r.TurnShapes.size(), 3u);
  EXPECT_EQ(r.TurnPerfs.size(), 3u);
  EXPECT_EQ(r.TurnEnvSnapshots.size(), 3u);
  ASSERT_TRUE(r.EnvSnapshot.has_value());
  EXPECT_EQ(r.EnvSnapshot->OllamaVersion, "0.12.3");
  EXPECT_EQ(r.TurnShapes[0].ToolCount, 5);
  // The first request holds the prompt alone. The second adds the assistant's call and the tool
  // result, which makes three.
  EXPECT_EQ(r.TurnShapes[0].MessageCount, 1);
  EXPECT_EQ(r.TurnShapes[1].MessageCount, 3);
  EXPECT_EQ(r.TurnShapes[0].ThinkingBudget, 4096);
  EXPECT_GT(r.InputTokens, 0);
  // Two tool turns of 20 and the answer's 30 make 70.
  EXPECT_EQ(r.OutputTokens, 70);
  EXPECT_TRUE(r.FirstTrace.has_value());
  EXPECT_TRUE(r.LastTrace.has_value());
  EXPECT_FALSE(r.PlanningEnabled);

  const auto results = evaluateChecks(r, sc.Checks);
  for (const auto& c : results) {
    // The results can include checks that `sc.Checks` does not list. The two named here are left
    // out of this assertion; any other required one has to pass.
    if (c.Severity == "required" && c.Name != "NoStalledLoop" && c.Name != "RecoveryBudgetHealthy") {
      EXPECT_TRUE(c.Passed) << c.Name << ": " << c.Detail;
    }
  }

  // What reached the model: the file's content as the tool result of the
  // second request.
  const auto bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1].dump().find("println"), std::string::npos);
  // At least three rather than exactly three, while the summary and the reliability line must come
  // once per run.
  EXPECT_GE(log->Count("=== Turn "), 3);
  EXPECT_EQ(log->Count("=== Summary ==="), 1);
  EXPECT_EQ(log->Count("[reliability] "), 1);
}

// Plays the same Read over and over. The first call gets the file, the second gets something else,
// and the fourth ends the run without an inference error.
TEST_F(Replay, RepeatedCallIsAnsweredFromTheTrackerAndBlockedOnTheFourth) {
  struct Case {
    std::string cls;
    std::string firstRepeatStarts;  // what the second identical call is told
  };
  // An empty start means the wording of the second answer is not pinned down for that class, only
  // that it differs from the first.
  const std::vector<Case> cases = {{"analysis", ""}, {"code-editing", "[You've already retrieved this content."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    // Each case uses four of its six answers. A fake of its own keeps the two left over from
    // reaching the next case.
    testutil::FakeOllama model;
    model.AddModel(std::string(kModel));
    // Six answers are ready and the scenario allows six turns, so a stop after four can come
    // neither from a dry script nor from the turn limit.
    for (int i = 0; i < 6; ++i) model.On("/api/chat").Reply(callReply("Read", {{"file_path", "main.go"}}));
    opts.OllamaURL = model.url();
    sc.Class = c.cls;
    auto got = RunScenario(base::Context::Background(), opts, sc);
    ASSERT_THAT(got, testutil::IsOk());
    EXPECT_FALSE(got->InferenceErr.has_value());
    ASSERT_EQ(got->TotalTurns, 4);
    ASSERT_EQ(got->Turns.size(), 4u);
    const auto& first = got->Turns[0].ToolCalls[0].Output;
    const auto& second = got->Turns[1].ToolCalls[0].Output;
    EXPECT_NE(first.find("package main"), std::string::npos);
    EXPECT_NE(second, first);
    if (!c.firstRepeatStarts.empty()) {
      EXPECT_TRUE(second.starts_with(c.firstRepeatStarts)) << second;
    }
    EXPECT_EQ(model.Requests("/api/chat").size(), 4u);
    // The log belongs to the fixture and gathers the lines of both cases, hence "at least one"
    // instead of an exact count.
    EXPECT_GE(log->Count("  [stall] Read — repeat #4, using cached/guidance"), 1);
    EXPECT_GE(log->Count("Stuck loop detected"), 1);
  }
}

TEST_F(Replay, BrokenStreamsAreRetriedTwiceThenRecorded) {
  // Ollama's stream breaks mid-way with a parse failure on every attempt.
  for (int i = 0; i < 40; ++i) {
    ollama.On("/api/chat").Reply(FakeReply::Error(500, "failed to parse JSON: unexpected end of input"));
  }
  auto got = RunScenario(base::Context::Background(), opts, sc);
  ASSERT_THAT(got, testutil::IsOk());
  // A broken stream is a failure of the inference, so RunScenario still returns a result and the
  // message sits inside it.
  ASSERT_TRUE(got->InferenceErr.has_value());
  const std::string err = got->InferenceErr->message();
  EXPECT_TRUE(err.starts_with("turn 1: SSE error: ")) << err;
  EXPECT_NE(err.find("failed to parse JSON"), std::string::npos) << err;
  EXPECT_EQ(log->Count("turn 1: transient SSE error (retry 1/2)"), 1);
  EXPECT_EQ(log->Count("turn 1: transient SSE error (retry 2/2)"), 1);
  // Shapes are recorded per attempt: the first try and two retries make three. `Turns` stays empty
  // because no attempt completed.
  EXPECT_EQ(got->TurnShapes.size(), 3u);
  EXPECT_TRUE(got->Turns.empty());
}

TEST_F(Replay, RequestFieldsFollowTheContextSize) {
  struct Case {
    int64_t numCtx, maxTokens, budget;
  };
  // A positive context gives a quarter to the answer, held between 512 and 16384, and half of that
  // to thinking, at most 4096. For 40000 this is 10000, and half would be 5000, so 4096 applies.
  // For 1000 the quarter is 250, raised to 512, with 256 for thinking. Zero and negative sizes get
  // the upper limits.
  for (const auto& c : std::vector<Case>{{8192, 2048, 1024}, {1000, 512, 256}, {0, 16384, 4096},
                                         {65536, 16384, 4096}, {40000, 10000, 4096}, {-5, 16384, 4096}}) {
    EXPECT_EQ(turnBudgets(c.numCtx), std::make_pair(c.maxTokens, c.budget)) << c.numCtx;
  }
}

TEST_F(Replay, HTTPErrorBodyIsCutAt4KiB) {
  testutil::TestServer server;
  // A body of 10,000 bytes is well past the limit, so the exact comparison below shows both the
  // cut at 4096 and that nothing is added after it.
  server.Reply("POST", "/v1/messages", 500, std::string(10000, 'e'));
  httpclient::Client client(httpclient::Options{.disable_keep_alives = true});
  // The last argument is only the turn number for the message. With 2 passed here the text starts
  // with "turn 2:".
  const auto out = postTurn(base::Context::Background(), client, server.host_port(), "{}", 5s, 2);
  EXPECT_FALSE(out.result.has_value());
  EXPECT_EQ(out.failure, "turn 2: HTTP 500: " + std::string(4096, 'e'));

  // Nothing is expected to listen on port 1, so the connection itself fails. That path has a
  // wording of its own, different from an HTTP error status.
  const auto refused = postTurn(base::Context::Background(), client, "127.0.0.1:1", "{}", 5s, 3);
  EXPECT_TRUE(refused.failure.starts_with("turn 3: request failed: ")) << refused.failure;
}

TEST_F(Replay, ProxyRefusalEndsTheRunWithInferenceErr) {
  // This answer is there to go unused: if the oversized request were passed on, the fake would
  // record it and the last assertion would fail.
  ollama.On("/api/chat").Reply(callReply("Read", {{"file_path", "main.go"}}));
  // 12 << 20 is 12,582,912 bytes.
  sc.Prompt = std::string(12 << 20, 'x');  // beyond what the proxy reads
  auto got = RunScenario(base::Context::Background(), opts, sc);
  ASSERT_THAT(got, testutil::IsOk());
  ASSERT_TRUE(got->InferenceErr.has_value());
  // The prefix accepts any 4xx status, so the test does not depend on which one the proxy picks.
  EXPECT_TRUE(got->InferenceErr->message().starts_with("turn 1: HTTP 4")) << got->InferenceErr->message();
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

// Each case breaks one input of the run and expects an error instead of a result with InferenceErr
// set.
TEST_F(Replay, PreparationErrors) {
  struct Case {
    std::string name;
    std::function<void(Scenario&, RunScenarioOpts&)> change;
    std::string err;  // prefix
  };
  const std::vector<Case> cases = {
      {"no prompt", [](Scenario& s, RunScenarioOpts&) { s.Prompt.clear(); }, "scenario demo has no prompt"},
      {"missing prompt file",
       [](Scenario& s, RunScenarioOpts&) {
         // The prompt has to be empty here for the missing file to matter.
         s.Prompt.clear();
         s.PromptFile = "nope.txt";
       },
       "read prompt file: "},
      {"missing snapshot", [](Scenario& s, RunScenarioOpts&) { s.FrozenDir = "gone/frozen"; },
       "frozen directory not found: "},
      {"missing system", [](Scenario& s, RunScenarioOpts&) { s.SystemFile = "none.json"; }, "read system: "},
      {"missing tools", [](Scenario& s, RunScenarioOpts&) { s.ToolsFile = "none.json"; }, "read tools: "},
      {"tools not a list",
       [](Scenario& s, RunScenarioOpts&) { s.ToolsOverride = base::json::Raw::Trusted(R"({"name":"Read"})"); },
       "parse tools for Request_Tool: "},
      {"missing messages file", [](Scenario& s, RunScenarioOpts&) { s.MessagesFile = "none.json"; },
       "read messages file: "},
      {"bad content layers", [](Scenario& s, RunScenarioOpts&) { s.ContentLayersFile = "quelby_system.json"; },
       "failed to parse content layers: "},
      {"unknown stage", [](Scenario&, RunScenarioOpts& o) { o.OnlyMitigation = "everything"; },
       "only-mitigation: unknown mitigation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copies, so a broken field does not carry over to the next one.
    Scenario s = sc;
    RunScenarioOpts o = opts;
    c.change(s, o);
    auto got = RunScenario(base::Context::Background(), o, s);
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, because the rest may hold a path or the wording of a parser.
    EXPECT_TRUE(got.error().message().starts_with(c.err)) << got.error().message();
  }
  // Checked once for all cases: each of them has to fail before the model is asked anything.
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

TEST_F(Replay, OpeningMessagesAndGuidance) {
  // Lies inside the snapshot, where the run finds it and puts it ahead of the prompt. The case
  // with earlier messages expects it to be absent.
  writeRunFile(dir.path() / "demo" / "frozen" / "CLAUDE.md", "Always run gofmt.");
  // Ends with an assistant message, so the appended prompt follows as the next user turn.
  writeRunFile(dir.path() / "history.json",
            json::array({{{"role", "user"}, {"content", "earlier question"}},
                         {{"role", "assistant"}, {"content", "earlier answer"}}})
                .dump());
  writeRunFile(dir.path() / "blocks.json", json::array({{{"type", "text"}, {"text", "only these blocks"}}}).dump());
  // `contains` and `absent` are searched for in serialised JSON, where quotes and line breaks are
  // escaped, so the parts must hold neither. `logPart` can carry counts: "Plan: read main.go
  // first." is 25 characters long, and a change of that text changes the expected line.
  struct Case {
    std::string name;
    std::function<void(Scenario&, RunScenarioOpts&)> change;
    std::vector<std::string> contains, absent;
    std::string logPart;
  };
  const std::vector<Case> cases = {
      {"reminder then prompt", [](Scenario&, RunScenarioOpts&) {}, {"Always run gofmt.", "What does main.go print?"},
       {}, "Prepended CLAUDE.md system-reminder"},
      {"earlier messages and the prompt",
       [](Scenario& s, RunScenarioOpts&) { s.MessagesFile = "history.json"; },
       {"earlier question", "earlier answer", "What does main.go print?"},
       {"Always run gofmt."},
       "Loaded 2 pre-built messages from history.json + appended prompt"},
      {"user content never sends the prompt",
       [](Scenario& s, RunScenarioOpts&) { s.UserContentFile = "blocks.json"; },
       {"only these blocks"},
       {"What does main.go print?"},
       "Loaded 1 user content blocks from blocks.json"},
      {"scenario guidance before the prompt",
       [](Scenario& s, RunScenarioOpts&) { s.SyntheticV2 = "Plan: read main.go first."; },
       {"Plan: read main.go first."},
       {},
       "Injected SyntheticV2 (25 chars, pre-user), disabled real V2 pipeline"},
      {"helper role gets the envelope",
       [](Scenario&, RunScenarioOpts& o) {
         // The case sets isolation and the role together, and expects the prompt to arrive behind
         // "Task:" instead of on its own.
         o.EvalIsolation = true;
         o.Role = {"helper"};
       },
       {"You are a code exploration assistant.", "Task: What does main.go print?"},
       {},
       "Using helper sub-agent task envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeOllama model;
    model.AddModel(std::string(kModel));
    model.On("/api/chat").Reply(textReply("The program prints hello to the console."));
    Scenario s = sc;
    RunScenarioOpts o = opts;
    o.OllamaURL = model.url();
    c.change(s, o);
    auto got = RunScenario(base::Context::Background(), o, s);
    ASSERT_THAT(got, testutil::IsOk());
    EXPECT_TRUE(got->FinalText.starts_with("The program prints hello to the console.")) << got->FinalText;
    const auto reqs = model.Requests("/api/chat");
    ASSERT_FALSE(reqs.empty());
    // Looks at the first request only, since the subject is how the conversation opens.
    const std::string sent = testutil::FakeOllama::BodyJSON(reqs.front())["messages"].dump();
    for (const auto& part : c.contains) EXPECT_NE(sent.find(part), std::string::npos) << part;
    for (const auto& part : c.absent) EXPECT_EQ(sent.find(part), std::string::npos) << part;
    // The log runs on across the cases, but each case looks for a different line, so an earlier
    // case cannot satisfy a later one.
    EXPECT_GE(log->Count(c.logPart), 1) << c.logPart;
  }
}

TEST_F(Replay, NudgesFollowTheTurnsInOrder) {
  // Five exploration turns in a code-editing scenario, then an answer.
  const std::vector<json> calls = {
      {{"file_path", "main.go"}},           {{"file_path", "util/strings.go"}}, {{"pattern", "func"}},
      {{"pattern", "*.go"}},                {{"file_path", "/home/vornami/project/README.md"}},
  };
  // The five calls all differ, so none of them is treated as a repeat, which would add guidance of
  // its own.
  ollama.On("/api/chat").Reply(callReply("Read", calls[0]));
  ollama.On("/api/chat").Reply(callReply("Read", calls[1]));
  ollama.On("/api/chat").Reply(callReply("Grep", calls[2]));
  ollama.On("/api/chat").Reply(callReply("Glob", calls[3]));
  ollama.On("/api/chat").Reply(callReply("Read", calls[4]));
  // The old string does not occur in main.go, so the edit fails. That failure is what brings on
  // the redirect.
  ollama.On("/api/chat").Reply(callReply("Edit", {{"file_path", "main.go"}, {"old_string", "nothing like this"},
                                                 {"new_string", "x"}}));
  ollama.On("/api/chat").Reply(textReply("Edited."));
  sc.Class = "code-editing";
  // Above the seven turns played, so the run ends with the answer and not at the limit.
  sc.MaxTurns = 10;
  // The proxy's own exploration steering would spend a scripted answer.
  opts.DisableMitigations = true;
  auto got = RunScenario(base::Context::Background(), opts, sc);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_FALSE(got->InferenceErr.has_value());
  // Five exploration turns, the failed edit and the answer.
  EXPECT_EQ(got->TotalTurns, 7);
  // The Edit turn is not exploration, yet E stays 5: the nudge repeats.
  EXPECT_EQ(log->Count("[action] Injected exploration-to-edit nudge after 5 exploration turns"), 2);
  EXPECT_EQ(log->Count("[editfix] Injected Edit failure redirect thinking block"), 1);
  // Steering follows the turn it answers, the redirect before the nudge.
  const int turn5 = log->Index("=== Turn 5 ==="), turn6 = log->Index("=== Turn 6 ==="),
            turn7 = log->Index("=== Turn 7 ==="), editfix = log->Index("[editfix]"),
            firstNudge = log->Index("[action]");
  // Index gives the first matching line, so these comparisons place the first nudge between turns
  // 5 and 6 and the redirect between turns 6 and 7.
  EXPECT_LT(turn5, firstNudge);
  EXPECT_LT(firstNudge, turn6);
  EXPECT_LT(turn6, editfix);
  EXPECT_LT(editfix, turn7);
  // Index cannot find the second nudge, so the lines are searched to the end and the last match is
  // kept. It must come after the redirect and still before turn 7.
  int lastNudge = -1;
  for (size_t i = 0; i < log->lines.size(); ++i) {
    if (log->lines[i].find("[action]") != std::string::npos) lastNudge = static_cast<int>(i);
  }
  EXPECT_LT(editfix, lastNudge);
  EXPECT_LT(lastNudge, turn7);
  // One request per turn: the injected steering travels with the next request and costs none of
  // its own.
  EXPECT_EQ(chatBodies().size(), 7u);
}

TEST_F(Replay, TurnLimitKeepsTheLastText) {
  for (int i = 0; i < 5; ++i) {
    // Each turn carries text as well as a call. The patterns *0, *1 and so on differ, so the run
    // is stopped by the turn limit and not as a stuck loop.
    ollama.On("/api/chat").Reply(FakeReply::Stream()
                                     .Line(testutil::ChatChunkLine(kModel, fmt::format("Looking {}.", i)))
                                     .Line(testutil::ChatToolCallLine(kModel, "Glob", json{{"pattern", fmt::format("*{}", i)}}.dump()))
                                     .Line(testutil::ChatDoneLine(kModel, {.eval_count = 20})));
  }
  // The scenario's 3 is below the option's 10, and the run stops at 3.
  sc.MaxTurns = 3;
  opts.MaxTurns = 10;
  auto got = RunScenario(base::Context::Background(), opts, sc);
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(got->TotalTurns, 3);
  // Numbering starts at 0, so the third turn says "Looking 2." Its text becomes the final one
  // although the turn also asked for a tool.
  EXPECT_EQ(got->FinalText, "Looking 2.");
  EXPECT_EQ(log->Count("Note: captured final text from last turn (hit maxTurns=3)"), 1);
}

TEST_F(Replay, ScenarioTimeoutAndCancellation) {
  // The first answer arrives after the scenario's time is up.
  ollama.On("/api/chat").Reply(FakeReply::Stream()
                                   .Line(testutil::ChatChunkLine(kModel, "Checking main.go."))
                                   .Line(testutil::ChatToolCallLine(kModel, "Read", R"({"file_path":"main.go"})"))
                                   .Line(testutil::ChatDoneLine(kModel, {.eval_count = 20}))
                                   .Delay(100ms));
  // Half the delay of the answer. The turn under way is still completed and recorded, and the
  // limit then stops the run before a second turn. That is why there is one turn, a final text and
  // no inference error.
  opts.ScenarioTimeout = 50ms;
  auto late = RunScenario(base::Context::Background(), opts, sc);
  ASSERT_THAT(late, testutil::IsOk());
  EXPECT_FALSE(late->InferenceErr.has_value());
  EXPECT_EQ(late->TotalTurns, 1);
  EXPECT_EQ(late->FinalText, "Checking main.go.");
  EXPECT_EQ(log->Count("Scenario timeout (50ms) exceeded after 1 turns"), 1);

  // A cancelled caller ends the run through its inference error.
  ollama.On("/api/chat").Reply(textReply("never read").Delay(5s));
  // Back to a long limit, so that only the cancellation can end the second run.
  opts.ScenarioTimeout = 60s;
  auto ctx = base::Context::Background().WithCancel();
  // Cancels after 200 ms, while the run is waiting for an answer that takes five seconds.
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto cancelled = RunScenario(ctx, opts, sc);
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  cancel.join();
  ASSERT_THAT(cancelled, testutil::IsOk());
  ASSERT_TRUE(cancelled->InferenceErr.has_value());
  EXPECT_TRUE(cancelled->InferenceErr->message().starts_with("turn 1: ")) << cancelled->InferenceErr->message();
  // Less than the five seconds of the answer, which shows that the run broke off the wait instead
  // of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST_F(Replay, RunsLeaveNothingBehind) {
  // A standing answer instead of a queued one, since 51 runs draw on it.
  ollama.On("/api/chat").Always(textReply("The program prints hello to the console."));
  // Also shows that a run works without a logger.
  opts.Logger = nullptr;
  // Warm-up: the first run creates the process-wide pools.
  ASSERT_THAT(RunScenario(base::Context::Background(), opts, sc), testutil::IsOk());
  // Both baselines are taken after the warm-up run, so what is created once per process does not
  // count as left behind.
  const size_t files = openFileCount();
  const size_t threads = threadCount();
  std::vector<std::string> addrs;
  for (int i = 0; i < 50; ++i) {
    auto got = RunScenario(base::Context::Background(), opts, sc);
    ASSERT_THAT(got, testutil::IsOk());
    ASSERT_EQ(got->FinalText, "The program prints hello to the console.");
  }
  // Fewer open files than before are fine, as a connection of the warm-up may have closed since. A
  // single descriptor lost per run would add fifty.
  EXPECT_LE(openFileCount(), files);
  // The fakes' own pools may start a worker late; a run that left its
  // serving thread behind would add fifty.
  EXPECT_LE(threadCount(), threads + 2);
  std::error_code ec;
  size_t entries = 0;
  // Lists the top level only, so a file written inside the snapshot folder would not change the
  // count.
  for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);  // the system, the tools and the snapshot folder: nothing written
}

// Catalogue scenarios played end to end by a model that makes the calls the
// task needs and then answers: the material, the resolver behind the proxy
// and the checks must agree.
TEST_F(Replay, CatalogueScenariosPlayedByACapableModelPassTheirChecks) {
  testutil::TempDir home{"replay-home"};
  // HOME has to be changed before the scenarios are written out, so that anything placed under it
  // lands in the temporary folder.
  env.Set("HOME", home.path().string());
  auto root = MaterializeScenarios();
  ASSERT_THAT(root, testutil::IsOk());
  const std::string project = "/home/vornami/project/";
  struct step {
    std::string tool;
    json input;
  };
  struct Case {
    Scenario sc;
    std::vector<step> calls;  // one per turn, answered by the harness
    std::string answer;
  };
  // A diagnosis with one Read, an edit with a Read and an Edit, and a synthesis without any call.
  // The Edit's old string has to match the snapshot's text, tabs included, or its output would
  // read as a failure. The answers must satisfy the catalogue's own checks, so a change in either
  // can break a case.
  const std::vector<Case> cases = {
      {scenarioBugDiagnosis(),
       {{"Read", {{"file_path", project + "relay/ratelimit.go"}}}},
       "The off-by-one is in Allow: INCR returns 30 for the 30th request and `count >= rateLimitMax` rejects it, so "
       "only 29 get through. The check should be `count > rateLimitMax`."},
      {scenarioTargetedEdit(),
       {{"Read", {{"file_path", project + "relay/status.go"}}},
        {"Edit",
         {{"file_path", project + "relay/status.go"},
          {"old_string",
           "\tw.Header().Set(\"Access-Control-Allow-Origin\", \"https://vornami.net\")\n\tw.Header().Set(\"Content-Type\""},
          {"new_string", "\tw.Header().Set(\"Access-Control-Allow-Origin\", \"*\")\n\tw.Header().Set(\"Content-Type\""}}}},
       "relay/status.go now sends Access-Control-Allow-Origin \"*\" on the status endpoint."},
      {scenarioLongConversationSynthesis(),
       {},
       "The three files were pool.go, handler.go and config.go. Root cause: ServeOrders released its connection only "
       "on the success path, so every failed query leaked one until the pool was exhausted; the fix defers Release "
       "right after Acquire. Idle reaping could not help because the idle timeout defaulted to zero (pool.go) and "
       "config.go overwrote the default with zero."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sc.Name);
    testutil::FakeOllama model;
    model.AddModel(std::string(kModel));
    for (const auto& s : c.calls) model.On("/api/chat").Reply(callReply(s.tool, s.input));
    model.On("/api/chat").Reply(textReply(c.answer));
    RunScenarioOpts o = opts;
    o.OllamaURL = model.url();
    // The written-out catalogue takes the place of the fixture's small folder, system and tools
    // files included.
    o.ScenariosDir = *root;
    // The proxy's own steering would spend a scripted answer.
    o.DisableMitigations = true;
    auto got = RunScenario(base::Context::Background(), o, c.sc);
    ASSERT_THAT(got, testutil::IsOk());
    EXPECT_FALSE(got->InferenceErr.has_value()) << got->InferenceErr->message();
    // One turn per scripted call plus the answer, so the synthesis case takes a single turn.
    EXPECT_EQ(got->TotalTurns, static_cast<int>(c.calls.size()) + 1);
    EXPECT_EQ(got->FinalText, c.answer);
    for (const auto& t : got->Turns) {
      for (const auto& tc : t.ToolCalls) {
        // An unknown path or a failed edit would otherwise go unseen, because the scripted model
        // gives the right answer whatever the tools return.
        EXPECT_FALSE(isToolError(tc.Output)) << tc.Name << " -> " << tc.Output.substr(0, 300);
      }
    }
    for (const auto& r : evaluateChecks(*got, c.sc.Checks)) {
      // Results of other severities may fail here without failing the test.
      if (r.Severity == "required") {
        EXPECT_TRUE(r.Passed) << r.Name << ": " << r.Detail;
      }
    }
    const auto reqs = model.Requests("/api/chat");
    ASSERT_EQ(reqs.size(), c.calls.size() + 1);
    if (!c.sc.MessagesFile.empty()) {
      // The earlier conversation reaches the model ahead of the prompt.
      const json first = testutil::FakeOllama::BodyJSON(reqs.front())["messages"];
      // More than three messages means that history was sent; the prompt alone would be one.
      EXPECT_GT(first.size(), 3u) << first.dump().substr(0, 500);
      EXPECT_NE(first.dump().find("pool.go"), std::string::npos);
    }
  }
}

TEST_F(Replay, HighContextPressureNudgesTowardsTheAnswer) {
  // Five exploration turns, then the answer. Only the pressure stage runs,
  // so the estimate grows with the conversation alone. The proxy sizes the
  // context from the model's profile, so a long earlier conversation is
  // what fills it.
  const std::vector<json> reads = {{{"file_path", "main.go"}}, {{"file_path", "util/strings.go"}},
                                   {{"file_path", "README.md"}}, {{"pattern", "func"}}, {{"pattern", "package"}}};
  // Plays the same six turns behind a history of at least `padding` bytes. The history is the only
  // thing that differs between two plays, so the estimates of both can be compared turn by turn.
  // The fake is handed back with the result because its recorded requests are read afterwards.
  const auto playWithHistory = [&](size_t padding) {
    std::string text;
    while (text.size() < padding) text += "earlier notes about the project layout ";
    writeRunFile(dir.path() / "history.json", json::array({{{"role", "user"}, {"content", text}},
                                                          {{"role", "assistant"}, {"content", "Noted."}}})
                                                  .dump());
    auto m = std::make_unique<testutil::FakeOllama>();
    m->AddModel(std::string(kModel));
    // The first three entries of `reads` are files for Read, the last two are patterns for Grep.
    for (size_t i = 0; i < reads.size(); ++i) m->On("/api/chat").Reply(callReply(i < 3 ? "Read" : "Grep", reads[i]));
    m->On("/api/chat").Reply(textReply("main.go prints hello."));
    RunScenarioOpts o = opts;
    o.OllamaURL = m->url();
    // Switches a single stage back on. The other stages could change the conversation and with it
    // the estimate.
    o.OnlyMitigation = "early_pressure_estimator";
    Scenario s = sc;
    s.MaxTurns = 10;
    s.MessagesFile = "history.json";
    // Counts after a play then concern that play alone, and the first one cannot hide a nudge in
    // the second.
    log->lines.clear();
    auto got = RunScenario(base::Context::Background(), o, s);
    return std::make_pair(std::move(m), std::move(got));
  };

  // A short history leaves every turn at low pressure: no nudge.
  auto [roomyModel, roomy] = playWithHistory(10);
  ASSERT_THAT(roomy, testutil::IsOk());
  // Five tool turns and the answer leave one trace each, so index 3 is the fourth request.
  ASSERT_EQ(roomy->AllTraces.size(), 6u);
  for (const auto& t : roomy->AllTraces) EXPECT_EQ(t.PressureTier, "low");
  EXPECT_EQ(log->Count("[pressure]"), 0);
  // The size of the fourth request with almost no history. The second play adds history on top of
  // this figure.
  const int64_t fourth = roomy->AllTraces[3].EstimatedTokensBefore;
  ASSERT_GT(fourth, 0);

  // The room the estimator measures against: the larger of the profile's
  // maximum and its window less the answer's share.
  const optimize::ModelProfile p = optimize::LookupProfile(kModel);
  // With a window of 32768, no NumPredict and a smaller maximum, the room is 32768 - 4096 = 28672.
  const int64_t room = std::max<int64_t>(p.MaxContextTokens, p.OllamaContextWindow - (p.NumPredict > 0 ? p.NumPredict : 4096));
  // The padding below is the distance from this estimate to 90 % of the room. With a room of 28672
  // and an estimate of 3000 it is 25804 - 3000 = 22804 tokens, or 91,216 bytes.
  ASSERT_GT(room, fourth);
  // History that puts the fourth request at 90 % of it (four bytes a token).
  auto [tightModel, tight] = playWithHistory(static_cast<size_t>((room * 9 / 10 - fourth) * 4));
  ASSERT_THAT(tight, testutil::IsOk());
  EXPECT_FALSE(tight->InferenceErr.has_value()) << tight->InferenceErr->message();
  // The nudge comes after turn 4 and shows in request 5, so the run has to get that far.
  ASSERT_GE(tight->AllTraces.size(), 5u);
  EXPECT_EQ(tight->AllTraces[3].PressureTier, "high") << tight->AllTraces[3].EstimatedTokensBefore << " of " << room;
  EXPECT_EQ(log->Count("[pressure] Injected high-pressure synthesis nudge (turn 4)"), 1);
  // High pressure in the first three turns is left alone.
  EXPECT_EQ(log->Count("[pressure] Injected high-pressure synthesis nudge (turn 3)"), 0);
  // The nudge closes the next request's conversation as an assistant turn
  // after the fourth turn's tool results. (The local road sends no thinking
  // text of earlier assistant turns to Ollama, so only the turn shows.)
  const auto reqs = tightModel->Requests("/api/chat");
  ASSERT_GE(reqs.size(), 5u);
  // Index 3 is the fourth request, sent before the nudge, and index 4 is the first one that can
  // carry it.
  const json before = testutil::FakeOllama::BodyJSON(reqs[3])["messages"];
  const json after = testutil::FakeOllama::BodyJSON(reqs[4])["messages"];
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  // Without this the closing assistant turn would prove nothing: it shows that a request does not
  // end that way until the nudge is added.
  EXPECT_NE(before.back()["role"], "assistant") << before.back().dump();
  EXPECT_EQ(after.back()["role"], "assistant") << after.back().dump();
}

}  // namespace
}  // namespace vornami::livereplay
