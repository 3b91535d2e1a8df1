// The `eval` command: flag errors before any request, dispatch to the
// session replay and the strategy matrix, and a whole network evaluation
// against a fake Ollama and a fake relay with HOME in a temporary folder.
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "benchmark/result.h"
#include "cmd/eval.h"
#include "cmd/root.h"
#include "eval/results.h"
#include "eval/testing.h"
#include "testutil/fake_ollama.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

using ::testing::HasSubstr;
using testutil::FakeReply;

// Fixture that drives the real `eval` command through a root command, with fakes in place of
// Ollama, the relay, the hardware probe and the benchmark. Members are built in the order they are
// declared and destroyed in reverse, so `home` exists before the others and outlives them. `hooks`
// points at `in` and its benchmark lambda captures `this`, so both are tied to the life of one
// test.
class EvalCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VORNAMI_PLANNING", "0");
    env.Set("VORNAMI_SYNTHETIC_V2", std::nullopt);
    env.Set("OLLAMA_URL", ollama.url());
    ollama.AddModel("qwen3:8b").SetVersion("0.12.3");
    hooks.in = &in;
    // A fixed answer keeps the evaluation independent of the machine the tests run on.
    hooks.deps.DetectHardware = [] { return classify::HardwareInfo{.OS = "linux"}; };
    // Stands in for a benchmark run: it counts the call and saves a result with a maximum context
    // of 32768. The network evaluation later reports that number as its num_ctx, so the value here
    // and the expected output line must change together.
    hooks.deps.RunBenchmarks = [this](setup::RunRequest req) -> base::Status {
      ++benchmarks;
      benchmark::Result r{.Model = req.Model};
      r.Summary.max_context_length = 32768;
      return benchmark::SaveAdhocResult(r);
    };
    root.SetOut(out);
    root.SetErr(err);
    // Registered last, once `hooks` is filled in, because the command gets its seams from this
    // call.
    AddEvalCommand(root, hooks);
  }

  // Puts the command name in front and returns the exit code: 0 for success, 1 for the errors
  // tested here. Tests call it several times on the same `root` and rely on flags from an earlier
  // call not carrying over.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "eval");
    return root.Execute(args);
  }

  void writeConfig(std::string_view body) { testutil::WriteText(home.path() / ".vornami" / "config.toml", body); }

  testutil::TempHome home;
  testutil::ScopedEnv env;
  testutil::FakeOllama ollama;
  testutil::FakeRelay relay{testutil::FakeRelay::Options{.tls = false}};
  std::istringstream in;
  EvalHooks hooks;
  int benchmarks = 0;
  Command root{CommandSpec{.use = "vornami"}};
  std::ostringstream out, err;
};

// Each case breaks one thing and expects exit code 1 with its own message. The request checks come
// after the loop, so they cover all the cases together.
TEST_F(EvalCommand, FlagErrorsEndItBeforeAnyRequest) {
  writeConfig("model = \"qwen3:8b\"\n");  // the deprecated key is not read
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "model is required: use --model <name> or set model in ~/.vornami/config.toml"},
      {{"--model", "qwen3:8b", "--tier", "fast"}, "invalid --tier \"fast\" (want quick, standard, or full)"},
      {{"--model", "qwen3:8b", "--strategy", "bogus"},
       "unknown strategy \"bogus\" (available: raw, default, keep-desc, prune, core-only, sampling)"},
      {{"--model", "qwen3:8b", "--capture", (home.path() / "none.json").string()},
       "failed to load capture file: " + (home.path() / "none.json").string()},
      {{"--model", "qwen3:8b", "--role", "boss"},
       "invalid role \"boss\" (want planner, worker, helper, all, or comma-separated list)"},
      {{"--model", "qwen3:8b", "--only-mitigation", "Planning"}, "unknown --only-mitigation \"Planning\""},
  };
  for (auto& c : cases) {
    // Points every case at the fake, so a request sent too early would be recorded and fail the
    // check below.
    c.args.insert(c.args.end(), {"--ollama-url", ollama.url()});
    // The stream keeps growing over runs; without the reset an earlier case's message could
    // satisfy a later one.
    err.str("");
    EXPECT_EQ(run(c.args), 1) << c.error;
    EXPECT_THAT(err.str(), HasSubstr("Error: " + c.error)) << err.str();
  }
  EXPECT_TRUE(ollama.Requests().empty());
  EXPECT_TRUE(relay.Requests().empty());
}

// Given both flags, the session is tried first: the error is about the missing session file, not
// the matrix, and it comes before any request. The second run shows that `--strategy` without
// `--matrix` also leads to the matrix, limited to the named strategy.
TEST_F(EvalCommand, SessionWinsThenMatrix) {
  const std::string missing = (home.path() / "session-none.json").string();
  EXPECT_EQ(run({"--model", "qwen3:8b", "--ollama-url", ollama.url(), "--session", missing, "--matrix"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("Error: failed to load session: "));
  EXPECT_TRUE(ollama.Requests().empty());

  err.str("");
  ASSERT_EQ(run({"--model", "qwen3:8b", "--ollama-url", ollama.url(), "--strategy", "raw", "-v"}), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("\n=== Strategy Matrix Results ===\n  Model: qwen3:8b\n"));
  EXPECT_THAT(out.str(), HasSubstr("\n  --- "));
  auto path = eval::MatrixResultPath();
  ASSERT_TRUE(path);
  auto saved = eval::MatrixResult::FromJSON(testutil::ReadText(*path));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->strategies.size(), 1u);
  EXPECT_EQ(saved->strategies[0].strategy_id, "raw");
  EXPECT_THAT(out.str(), HasSubstr("\nResults saved to " + path->string() + "\n"));
}

// Each road, given alone, reaches its run against the configured model and
// leaves its own result file: the matrix every builtin strategy over every
// scenario, the session replay the captured session's turns.
TEST_F(EvalCommand, MatrixAndSessionReachTheirRunsAndFiles) {
  const std::string session = eval::RecordSampleSession().string();
  // Expected counts come from the same builtin lists instead of fixed numbers, so adding a
  // scenario or strategy needs no edit here.
  const size_t scenarios = eval::ClaudeCodeScenarios(eval::DefaultFixtures()).size();
  std::vector<std::string> strategy_ids;
  for (const auto& s : eval::BuiltinStrategies()) strategy_ids.push_back(s.ID);
  // With a single strategy, the comparison of ids and their order below would prove little.
  ASSERT_GT(strategy_ids.size(), 1u);

  struct Case {
    std::string flag, value;
    std::string heading;
    std::function<base::Result<std::filesystem::path>()> path;
    std::function<void(const std::string& saved)> check;
    size_t min_chats;  // one per scenario run; a scripted tool turn asks once more
  } cases[] = {
      {"--matrix", "", "\n=== Strategy Matrix Results ===\n  Model: qwen3:8b\n", eval::MatrixResultPath,
       [&](const std::string& saved) {
         // An ASSERT inside this lambda leaves only the lambda; the failure is recorded, but the
         // loop goes on to the next case.
         auto r = eval::MatrixResult::FromJSON(saved);
         ASSERT_TRUE(r) << r.error().message();
         EXPECT_EQ(r->model, "qwen3:8b");
         std::vector<std::string> ran;
         for (const auto& s : r->strategies) {
           ran.push_back(s.strategy_id);
           EXPECT_EQ(s.scenarios.size(), scenarios) << s.strategy_id;
         }
         // Compares order as well as content: strategies are saved in the order of the builtin
         // list.
         EXPECT_EQ(ran, strategy_ids);
       },
       strategy_ids.size() * scenarios},
      // Four captured turns, three with text to replay.
      {"--session", session, "\n=== Eval Results ===\n  Model:           qwen3:8b\n", eval::ResultPath,
       [](const std::string& saved) {
         auto r = eval::EvalResult::FromJSON(saved);
         ASSERT_TRUE(r) << r.error().message();
         EXPECT_EQ(r->model, "qwen3:8b");
         ASSERT_EQ(r->scenarios.size(), 3u);
         for (const auto& s : r->scenarios) {
           EXPECT_TRUE(s.scenario_id.starts_with("session_")) << s.scenario_id;
           EXPECT_EQ(s.category, "session_replay");
         }
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    out.str("");
    err.str("");
    // The fake keeps its requests from case to case, so this run's chats are those from this index
    // on. With 40 before and 43 after, three belong to the run.
    const size_t chats_before = ollama.Requests("/api/chat").size();
    std::vector<std::string> args = {"--model", "qwen3:8b", "--ollama-url", ollama.url(), c.flag};
    // `--matrix` takes no value; pushing the empty string would hand the command a stray argument.
    if (!c.value.empty()) args.push_back(c.value);
    ASSERT_EQ(run(args), 0) << err.str();
    const auto chats = ollama.Requests("/api/chat");
    EXPECT_GE(chats.size() - chats_before, c.min_chats);
    for (size_t i = chats_before; i < chats.size(); ++i) {
      EXPECT_EQ(testutil::FakeOllama::BodyJSON(chats[i]).value("model", ""), "qwen3:8b");
    }
    EXPECT_THAT(out.str(), HasSubstr(c.heading));
    auto path = c.path();
    ASSERT_TRUE(path);
    // The line naming the saved file must be the very last output, which is why `out` is emptied
    // before each run.
    EXPECT_TRUE(out.str().ends_with("\nResults saved to " + path->string() + "\n")) << out.str();
    c.check(testutil::ReadText(*path));
  }
}

// A full run with the relay's address and token taken from the configuration file. The baseline
// request is set to fail with a 500, yet the command must still succeed, leave out the comparison
// and submit its result.
TEST_F(EvalCommand, NetworkEvalFromConfiguredOllamaWithSubmission) {
  writeConfig(fmt::format("ollama_url = \"{}\"\nrelay_url = \"{}\"\nrelay_token = \"tok-9\"\n", ollama.url(),
                          relay.url()));
  relay.On("/v1/eval/baseline").Reply(FakeReply::Error(500, "down"));
  relay.On("/v1/eval").Reply(FakeReply::Json("{}"));
  in.str("\n");  // benchmark question: the default, yes
  ASSERT_EQ(run({"--model", "qwen3:8b", "--quick", "--role", "worker", "--submit"}), 0) << err.str() << out.str();
  EXPECT_EQ(benchmarks, 1);
  EXPECT_THAT(out.str(), HasSubstr("  Eval num_ctx: 32768 (benchmarked max)\n"));
  EXPECT_THAT(out.str(), HasSubstr("  Role:              worker (user-specified (--role))\n"));
  EXPECT_THAT(out.str(), HasSubstr("Submitted eval result to the relay for review.\n"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("network baseline comparison")));
  EXPECT_FALSE(ollama.Requests("/api/chat").empty());

  auto sent = relay.Requests("/v1/eval");
  // Exactly one submission is expected; the baseline has its own path and must not be counted
  // here.
  ASSERT_EQ(sent.size(), 1u);
  auto sub = protocol::EvalSubmission::FromJSON(sent[0].body);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->model, "qwen3:8b");
  EXPECT_EQ(sub->role.value, "worker");
  EXPECT_EQ(sub->client_version, std::string(Version()));
  EXPECT_FALSE(sub->official);
  auto saved = eval::LoadNetworkResult();
  ASSERT_TRUE(saved);
  // Ties the submission to the file on disk: both must give the same number of live replays.
  EXPECT_EQ(sub->livereplay_score.denominator, saved->LiveReplayTotal);
  EXPECT_EQ(saved->Tier, "quick");
}

}  // namespace
}  // namespace vornami::cmd
