// Model preflight, context size and role choice over scripted answers, a
// fake Ollama and benchmark files under a temporary HOME.
#include <gtest/gtest.h>

#include <sstream>

#include "benchmark/result.h"
#include "eval/internal/network_run.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace vornami::eval {
namespace {

using testutil::FakeReply;

// Tests the steps that come before a network eval: choosing a context size from a benchmark,
// parsing model sizes and role lists, asking the user, and pulling a model that is absent. String
// streams stand in for the terminal, so the tests fix both the answers read and the exact text
// printed. Steps that talk to Ollama run against a fake server, and benchmark results are saved
// and read back under a temporary HOME. The results built here feed both the plain context-size
// table and the scripted benchmark runs at the end.
benchmark::Result benchWith(int64_t inflection, int64_t max) {
  benchmark::Result r{.Model = "m"};
  r.Summary.inflection_context_length = inflection;
  r.Summary.max_context_length = max;
  return r;
}

TEST(NumCtxFromBenchmark, PrefersInflectionUnlessTooSmall) {
  // An inflection of 8192 loses to a max of 32768 but wins over a max of 12288, so the inflection
  // alone does not decide. With nothing measured, the choice is 0 with an empty source, which
  // leaves the wording to the caller.
  struct Case {
    int64_t inflection, max;
    NumCtxChoice want;
  } cases[] = {
      {8192, 32768, {32768, "benchmarked max (inflection too small for eval)"}},
      {20480, 40960, {20480, "benchmarked inflection"}},
      {0, 8192, {8192, "benchmarked max"}},
      {8192, 12288, {8192, "benchmarked inflection"}},
      {16384, 16384, {16384, "benchmarked inflection"}},
      {0, 0, {0, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numCtxFromBenchmark(benchWith(c.inflection, c.max)), c.want) << c.inflection << "/" << c.max;
  }
}

TEST(ParamSize, ParsesSizesAndPicksRoles) {
  // A bare number counts as billions, and suffixes scale to billions: 494.03M is 494.03 / 1000 =
  // 0.49403 and 1500K is 1500 / 1,000,000 = 0.0015. Blanks around the number or before the suffix
  // are accepted, but a suffix without a number is not.
  struct Case {
    std::string text;
    std::optional<double> billions;
  } cases[] = {
      {"8.0B", 8},        {"494.03M", 0.49403}, {"7", 7},         {" 14b ", 14},
      {"1500K", 0.0015},  {"32.8 B", 32.8},     {"8.0X", std::nullopt}, {"", std::nullopt},
      {"huge", std::nullopt}, {"B", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseParamBillions(c.text);
    // Comparing presence first makes it sound to dereference both optionals below: once they
    // agree, a parsed value implies an expected one.
    ASSERT_EQ(got.has_value(), c.billions.has_value()) << c.text;
    if (got) {
      // Scaling by a suffix need not give the exact double written in the table, hence the
      // tolerance.
      EXPECT_NEAR(*got, *c.billions, 1e-9) << c.text;
    }
  }
  // The rows pin the edges: 5.9 is still a helper while 6 is already a worker, and 14 is a worker
  // while 18 is a planner.
  struct RoleCase {
    double billions;
    std::string role;
  } roles[] = {{32.8, "planner"}, {14, "worker"}, {7.6, "worker"}, {5.9, "helper"},
               {0.49403, "helper"}, {6, "worker"}, {18, "planner"}};
  for (const auto& c : roles) EXPECT_EQ(roleForParamB(c.billions).value, c.role) << c.billions;
}

TEST(ParseEvalRoles, ListsAndErrors) {
  // "all" is expanded only when it stands alone; inside a list it is an invalid name. Roles keep
  // the order of the flag, repeats collapse regardless of case, and a trailing comma is ignored. A
  // lone comma gets its own error, distinct from the one for a blank flag.
  struct Case {
    std::string flag;
    std::vector<std::string> roles;
    std::string error;
  } cases[] = {
      {"all", {"planner", "worker", "helper"}, ""},
      {" ALL ", {"planner", "worker", "helper"}, ""},
      {"worker,WORKER,", {"worker"}, ""},
      {"helper, planner", {"helper", "planner"}, ""},
      {"", {}, "empty role flag"},
      {"  ", {}, "empty role flag"},
      {",", {}, "no roles in \",\""},
      {"all,worker", {}, "invalid role \"all\" (want planner, worker, helper, all, or comma-separated list)"},
      {"worker, boss ", {}, "invalid role \"boss\" (want planner, worker, helper, all, or comma-separated list)"},
  };
  for (const auto& c : cases) {
    auto got = parseEvalRoles(c.flag);
    if (!c.error.empty()) {
      // This has to abort the test rather than just record a failure, because the next line reads
      // error(), which a successful result does not hold.
      ASSERT_FALSE(got) << c.flag;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.flag << ": " << got.error().message();
    EXPECT_EQ(roleStrings(*got), c.roles) << c.flag;
  }
}

TEST(PromptYesNo, EmptyAndEndOfInputTakeTheDefault) {
  // Only an empty line or end of input takes the default. An unrecognised answer such as "maybe"
  // means no, even where the default is yes.
  struct Case {
    std::string input;
    bool default_yes;
    bool want;
  } cases[] = {
      {"", true, true},     {"\n", true, true},    {"\n", false, false}, {"y\n", false, true},
      {" YES \n", false, true}, {"n\n", true, false}, {"maybe\n", true, false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(promptYesNo({in, out}, "Go?", c.default_yes), c.want) << c.input;
    // The capital letter in the hint marks the default. Matching the whole output also shows that
    // the question is put once and not repeated after an unclear answer.
    EXPECT_EQ(out.str(), c.default_yes ? "Go? [Y/n]: " : "Go? [y/N]: ");
  }
}

TEST(ResolveEvalRoles, FlagPromptAndYes) {
  const RoleChoice rec{.role = {"worker"}, .reason = "model size 8.2B"};
  // Typing the recommended role, in any case shown here, keeps the recommendation's own source;
  // only a different role becomes "user-selected". With yes set, the waiting "planner" input has
  // no effect, and a role flag wins over both the input and the recommendation. A bad flag fails
  // even with yes set.
  struct Case {
    std::string flag;
    bool yes;
    std::string input;
    std::vector<std::string> roles;
    std::string source;
    std::string error;
  } cases[] = {
      {"", false, "\n", {"worker"}, "model size 8.2B", ""},
      {"", false, "", {"worker"}, "model size 8.2B", ""},
      {"", false, " Worker\n", {"worker"}, "model size 8.2B", ""},
      {"", false, "planner\n", {"planner"}, "user-selected", ""},
      {"", false, "boss\n", {}, "", "invalid role \"boss\" (want planner, worker, or helper)"},
      {"", true, "planner\n", {"worker"}, "model size 8.2B", ""},
      {"helper,planner", false, "worker\n", {"helper", "planner"}, "user-specified (--role)", ""},
      {",", true, "", {}, "", "no roles in \",\""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    auto got = resolveEvalRoles({in, out}, c.flag, rec, {"worker", "helper"}, c.yes);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.input << ": " << got.error().message();
    EXPECT_EQ(roleStrings(got->roles), c.roles) << c.input;
    EXPECT_EQ(got->source, c.source) << c.input;
  }
  // The table above checks only the outcome, so the prompt is called directly here to fix its
  // wording.
  std::istringstream in("\n");
  std::ostringstream out;
  ASSERT_TRUE(confirmOrOverrideRole({in, out}, rec, {"worker", "helper"}));
  EXPECT_EQ(out.str(),
            "\nRecommended role: worker\n  source: model size 8.2B\n  your hardware can serve: worker, helper\n"
            "Press Enter to accept, or type planner/worker/helper to override: ");
}

TEST(PullProgressPrinter, PrintsOnlyChangedLines) {
  // The printer has to remember its last line between calls: the repeated manifest call adds
  // nothing to the output.
  std::ostringstream out;
  auto progress = pullProgressPrinter(out);
  // A total of 0 gives no percentage, so the status stands alone on its line.
  progress("pulling manifest", 0, 0);
  progress("pulling manifest", 0, 0);
  progress("downloading", 50, 200);
  progress("downloading", 51, 200);  // still 25%
  progress("downloading", 200, 200);
  // Each line is padded to 60 characters after its two-space indent, for example 15 for
  // "downloading 25%" plus 45 blanks. The carriage return only moves the cursor back, so without
  // the padding a shorter line would leave the tail of a longer one on screen.
  EXPECT_EQ(out.str(), "\r  " + std::string("pulling manifest") + std::string(44, ' ') + "\r  downloading 25%" +
                           std::string(45, ' ') + "\r  downloading 100%" + std::string(44, ' '));
}

TEST(Preflight, PresentMissingDeclinedAndUnreachable) {
  testutil::FakeOllama ollama;
  // One model is already installed and the other can only be pulled, so the blocks below can tell
  // the two paths apart. Their order matters, since a successful pull is counted against the
  // requests made so far.
  ollama.AddModel("have:1b").AddPullable("want:1b");
  const base::Context ctx = base::Context::Background();
  {
    std::istringstream in("");
    std::ostringstream out;
    ASSERT_TRUE(preflightOllamaModel(ctx, {in, out}, ollama.url(), "have:1b", false));
    // An installed model must pass silently, without a question even though yes is off.
    EXPECT_EQ(out.str(), "");
  }
  {
    std::istringstream in("n\n");
    std::ostringstream out;
    auto st = preflightOllamaModel(ctx, {in, out}, ollama.url(), "want:1b", false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "model \"want:1b\" is required — run `ollama pull want:1b` or re-run with --yes");
    // Declining must stop before any download starts, not merely return an error.
    EXPECT_TRUE(ollama.Requests("/api/pull").empty());
  }
  {
    std::istringstream in("");  // end of input: the default, yes
    std::ostringstream out;
    ASSERT_TRUE(preflightOllamaModel(ctx, {in, out}, ollama.url(), "want:1b", false));
    // Only the start and end are compared, because progress lines from the pull are printed
    // between them.
    EXPECT_TRUE(out.str().starts_with("Model \"want:1b\" is not pulled. Pull it now? [Y/n]: Pulling want:1b...\n"));
    EXPECT_TRUE(out.str().ends_with("\nPulled want:1b.\n"));
    EXPECT_EQ(ollama.Requests("/api/pull").size(), 1u);
  }
  {
    // The failing reply is scripted only now because the block above needs a pull that succeeds.
    // Passing yes skips the question, so the error comes from the pull itself.
    ollama.On("/api/pull").Reply(FakeReply::Json(testutil::ErrorBody("disk full"), 500));
    std::istringstream in("");
    std::ostringstream out;
    auto st = preflightOllamaModel(ctx, {in, out}, ollama.url(), "gone:1b", true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("pull gone:1b: ")) << st.error().message();
  }
  // A free loopback port stands for a server that is not running. The error must name the address
  // rather than treat the model as one to be pulled.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
  std::istringstream in("");
  std::ostringstream out;
  auto st = preflightOllamaModel(ctx, {in, out}, dead, "have:1b", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("cannot reach Ollama at " + dead + ": ")) << st.error().message();
}

TEST(RecommendRoleForModel, ModelSizeThenHardwareThenDefault) {
  testutil::FakeOllama ollama;
  ollama.AddModel(testutil::FakeModel{.name = "big:1", .parameter_size = "32.8B"});
  ollama.AddModel(testutil::FakeModel{.name = "odd:1", .parameter_size = "lots"});
  const base::Context ctx = base::Context::Background();
  // A readable model size wins even over a weaker hardware role, as "big:1" shows. An unreadable
  // size and a model the server lacks both fall through to the hardware role, which is lowercased,
  // and an empty hardware role ends at helper.
  struct Case {
    std::string model, hw_role, role, reason;
  } cases[] = {
      {"big:1", "helper", "planner", "model size 32.8B"},
      {"odd:1", "worker", "worker", "hardware (model size unknown): 24 GB VRAM"},
      {"missing:1", "Planner", "planner", "hardware (model size unknown): 24 GB VRAM"},
      {"odd:1", "", "helper", "default (model size unknown)"},
  };
  for (const auto& c : cases) {
    RoleChoice got = recommendRoleForModel(ctx, ollama.url(), c.model, c.hw_role, "24 GB VRAM");
    EXPECT_EQ(got.role.value, c.role) << c.model << "/" << c.hw_role;
    EXPECT_EQ(got.reason, c.reason) << c.model << "/" << c.hw_role;
  }
  EXPECT_EQ(probeParamSize(ctx, ollama.url(), "big:1"), "32.8B");
  EXPECT_EQ(probeParamSize(ctx, ollama.url(), "missing:1"), "unknown");
}

TEST(EnsureBenchmarkedNumCtx, SavedSkippedMeasuredAndFailed) {
  // Results are saved under this HOME, so it must exist before the first save and outlive the last
  // lookup.
  testutil::TempHome home;
  std::istringstream no_input("");
  std::ostringstream sink;
  int runs = 0;
  // Builds a benchmark runner that checks its request and then saves the given numbers. A runner
  // returns only a status, so the measured sizes can reach the caller only through the saved file.
  auto saving = [&runs](int64_t inflection, int64_t max) {
    return [&runs, inflection, max](setup::RunRequest req) -> base::Status {
      ++runs;
      EXPECT_EQ(req.Mode, 1);
      EXPECT_FALSE(req.Force);
      // By this point the user has agreed to the benchmark, so the request must carry a consent
      // callback that says yes without asking again.
      EXPECT_TRUE(req.PullConsent && req.PullConsent(req.Model, 1));
      req.Progress("context sweep", 1, 2);
      benchmark::Result r = benchWith(inflection, max);
      // Results are looked up by model name, so the fixed name from the helper has to be replaced
      // or the lookup after the run would find nothing.
      r.Model = req.Model;
      return benchmark::SaveAdhocResult(r);
    };
  };
  {
    std::istringstream in("n\n");
    std::ostringstream out;
    EXPECT_EQ(ensureBenchmarkedNumCtx({in, out}, "http://x", "a:1", false, saving(20480, 40960)),
              (NumCtxChoice{0, "profile default (benchmark skipped)"}));
    EXPECT_EQ(runs, 0);
  }
  {
    testutil::LogCapture log;
    // A failed benchmark does not stop the eval: the choice falls back to 0, the profile window,
    // and the cause goes to the log.
    EXPECT_EQ(ensureBenchmarkedNumCtx({no_input, sink}, "http://x", "b:1", true,
                                      [](setup::RunRequest) -> base::Status { return base::Fail("lock held"); }),
              (NumCtxChoice{0, "profile default (benchmark failed)"}));
    EXPECT_NE(log.Text().find("context benchmark failed (using profile window): lock held"), std::string::npos);
  }
  // Here the run succeeds but saves zeros, which must read differently from a failed or a skipped
  // benchmark.
  EXPECT_EQ(ensureBenchmarkedNumCtx({no_input, sink}, "http://x", "c:1", true, saving(0, 0)),
            (NumCtxChoice{0, "profile default (no context measured)"}));
  std::ostringstream out;
  // Yes is off and the input is at its end, so the question is printed and its default, yes,
  // starts the run.
  EXPECT_EQ(ensureBenchmarkedNumCtx({no_input, out}, "http://x", "d:1", false, saving(20480, 40960)),
            (NumCtxChoice{20480, "benchmarked inflection"}));
  EXPECT_EQ(out.str(),
            "No context benchmark for \"d:1\". Run it now (a few minutes) so the eval uses the model's real context "
            "window? [Y/n]: Benchmarking d:1 context window (this can take a few minutes)...\n\r\33[K  [1/2] context "
            "sweep...\n");
  // Measured once: asked no more.
  const int before = runs;
  std::ostringstream again;
  // This runner would save 1/1 if it were called, so getting 20480 again shows the answer came
  // from the saved result.
  EXPECT_EQ(ensureBenchmarkedNumCtx({no_input, again}, "http://x", "d:1", false, saving(1, 1)).num_ctx, 20480);
  EXPECT_EQ(runs, before);
  EXPECT_EQ(again.str(), "");
  EXPECT_EQ(loadBenchmarkResult("d:1").source, "adhoc benchmark");
  EXPECT_FALSE(loadBenchmarkResult("none:1").result);
}

}  // namespace
}  // namespace vornami::eval
