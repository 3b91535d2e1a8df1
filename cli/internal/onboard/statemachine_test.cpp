/*
 * Drives the onboarding state machine with fake operations and compares the exact sequence of
 * calls as well as the result. Fakes holds the answers to give and the log of what was asked; Make
 * turns it into the Deps that NewStateMachine takes. One test follows a full serving run, a table
 * of cases covers refusals, errors and shortcuts, and the rest check the install plan and the
 * state and mode names directly. A case changes only the answers it cares about, since the
 * defaults describe a capable machine where Ollama is already running.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "onboard/onboard.h"
#include "testutil/log_capture.h"

namespace vornami::onboard {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A machine that can run both tiers: 16 GB of memory and an 8 GB GPU.
classify::HardwareInfo Capable() {
  return {.GPUName = "RTX 3070", .VRAMGB = 8, .SystemRAMGB = 16, .CPUCores = 8, .DiskFreeGB = 200, .OS = "linux"};
}

// Passed follows from the other arguments: no error and a speed at or above the floor, so 12
// against 30 fails. Role is left empty on purpose of the flow, because benchmarkTier fills it in.
// Reading error before moving from it is sound, as braced initializers are evaluated in order.
classify::BenchmarkResult Outcome(std::string model, double tps, double floor, std::string error = "") {
  return {.Model = std::move(model), .TokPerSec = tps, .Runs = 3, .MedianTPS = tps, .Passed = error.empty() && tps >= floor,
          .Threshold = floor, .Error = std::move(error)};
}

// Fake operations that record what the machine asked for.
struct Fakes {
  classify::HardwareInfo hw = Capable();
  bool detect_fails = false;
  bool ollama_running = true;
  // Holds a Result so that a case can set a refusal (false) or a failed prompt (an error).
  base::Result<bool> confirm = true;
  base::Status install_ollama{};
  std::vector<classify::TierSpec> tiers{};  // empty: the built-in ones
  bool fetch_fails = false;
  // Keyed by model name. A model without an entry measures 100 tok/s, which passes any floor used
  // here.
  std::map<std::string, base::Result<classify::BenchmarkResult>> outcomes{};
  base::Result<Mode> mode = Mode::kOpenNetwork;
  base::Result<AccountType> account = AccountType::kGitHub;
  base::Result<bool> auto_start = true;
  // Models whose pulls fail on each attempt.
  std::vector<std::string> fail_pulls{};

  // One entry per operation in call order. Fetching tiers and asking whether Ollama runs leave no
  // entry, so the expected lists omit them.
  std::vector<std::string> calls{};
  std::optional<InstallPlan> plan{};

  // The lambdas capture this, so the Fakes object must outlive the machine and stay where it is.
  // ProbeBandwidth is left unset, which means no run of the machine in these tests meets the
  // bandwidth gate.
  Deps Make() {
    Deps d;
    d.DetectHardware = [this]() -> base::Result<classify::HardwareInfo> {
      calls.push_back("detect");
      if (detect_fails) return base::Fail("no hardware");
      return hw;
    };
    d.ConfirmPlan = [this](const InstallPlan& p) {
      plan = p;
      calls.push_back("confirm");
      return confirm;
    };
    d.InstallOllama = [this] {
      calls.push_back("install ollama");
      // Read at call time, so a case can set the failure at any point before Run.
      return install_ollama;
    };
    d.PullModel = [this](const std::string& m, const PullProgressFunc&) -> base::Status {
      calls.push_back("pull " + m);
      for (const auto& f : fail_pulls) {
        if (f == m) return base::Fail("pull failed");
      }
      return {};
    };
    // Never fails, so a variant that was pulled is aliased at the first attempt.
    d.CopyModel = [this](const std::string& s, const std::string& t) -> base::Status {
      calls.push_back("copy " + s + " " + t);
      return {};
    };
    d.RunBenchmark = [this](const classify::TierSpec& t) -> base::Result<classify::BenchmarkResult> {
      calls.push_back("bench " + t.Model);
      auto it = outcomes.find(t.Model);
      // Uses the tier's own MinTPS as the floor, so a test that gives no outcome still gets a
      // matching threshold.
      if (it == outcomes.end()) return Outcome(t.Model, 100, t.MinTPS);
      return it->second;
    };
    d.FetchTiers = [this]() -> base::Result<std::vector<classify::TierSpec>> {
      if (fetch_fails) return base::Fail("relay down");
      return tiers;
    };
    d.SelectMode = [this](bool client_only) {
      calls.push_back(client_only ? "mode client-only" : "mode");
      return mode;
    };
    d.CreateAccount = [this](Mode) {
      calls.push_back("account");
      return account;
    };
    d.PromptAutoStart = [this] {
      calls.push_back("auto start?");
      return auto_start;
    };
    // Fails each time, so each run that reaches this step also shows that the machine ignores the
    // error and goes on to the chat.
    d.InstallAutoStart = [this](const std::string& platform) -> base::Status {
      calls.push_back("install auto start '" + platform + "'");
      return base::Fail("auto-start not supported on windows");
    };
    // Also fails each time: a run that calls it must still end as completed.
    d.BootChat = [this]() -> base::Status {
      calls.push_back("chat");
      return base::Fail("no browser");
    };
    d.OllamaRunning = [this] { return ollama_running; };
    return d;
  }
};

// The helper's 45 tok/s clears the worker floor of 10 in the built-in tiers, so the second
// benchmark runs, and both models then pass their own floors.
TEST(StateMachine, ServingMachineGoesThroughEveryState) {
  Fakes f;
  f.outcomes["qwen3.5:4b"] = Outcome("qwen3.5:4b", 45, 30);
  f.outcomes["qwen3.5:9b"] = Outcome("qwen3.5:9b", 14, 10);
  StateMachine sm = NewStateMachine(f.Make());
  Result r = sm.Run();
  EXPECT_EQ(r.Exit, ExitReason::kCompleted);
  EXPECT_EQ(r.LastState, State::kComplete);
  // Built-in tiers: the relay's builds pulled and aliased, helper first.
  EXPECT_THAT(f.calls, ElementsAre("detect", "confirm", "pull qwen3.5:4b-q4_K_M", "copy qwen3.5:4b-q4_K_M qwen3.5:4b",
                                   "pull qwen3.5:9b-q4_K_M", "copy qwen3.5:9b-q4_K_M qwen3.5:9b", "bench qwen3.5:4b",
                                   "bench qwen3.5:9b", "mode", "account", "auto start?", "install auto start ''",
                                   "chat"));
  ASSERT_TRUE(r.Classification.has_value());
  EXPECT_THAT(r.Classification->Roles, Contains("worker"));
  EXPECT_THAT(r.Classification->Roles, Contains("helper"));
  // The fake outcome has no role, so this value can only come from benchmarkTier. It also shows
  // that outcomes keep the order in which they ran.
  EXPECT_EQ(r.Classification->Benchmarks[0].Role, "helper");
  EXPECT_FALSE(r.ClientOnly.has_value());
  EXPECT_EQ(r.Mode, Mode::kOpenNetwork);
  EXPECT_EQ(r.AccountType, AccountType::kGitHub);
  EXPECT_TRUE(r.AutoStart);
  EXPECT_FALSE(r.Error.has_value());
  ASSERT_TRUE(f.plan.has_value());
  EXPECT_FALSE(f.plan->NeedsOllama);

  // A finished machine answers at once.
  f.calls.clear();
  // The state is already kComplete, so Run skips its loop and rebuilds the result from the stored
  // members without calling any operation.
  EXPECT_EQ(sm.Run().Exit, ExitReason::kCompleted);
  EXPECT_THAT(f.calls, IsEmpty());
}

// Each row sets up its fakes, then states the exit, the last state, the full call list and, if
// needed, further checks on the result. Adding a step to the machine means updating the call lists
// of the rows that pass through it.
TEST(StateMachine, PathsOfTheTable) {
  struct Case {
    const char* name;
    std::function<void(Fakes&)> setup;
    ExitReason exit;
    State last;
    std::vector<std::string> calls;
    std::function<void(const Result&)> check;
  } cases[] = {
      {"declined plan", [](Fakes& f) { f.confirm = false; }, ExitReason::kDeclined, State::kConfirmPlan,
       {"detect", "confirm"},
       [](const Result& r) {
         EXPECT_FALSE(r.Classification.has_value());
         EXPECT_FALSE(r.Error.has_value());
       }},
      {"confirmation error reads as declined", [](Fakes& f) { f.confirm = base::Fail("interrupted"); },
       ExitReason::kDeclined, State::kConfirmPlan, {"detect", "confirm"},
       [](const Result& r) { EXPECT_FALSE(r.Error.has_value()); }},
      {"client-only machine skips downloads and benchmarks",
       [](Fakes& f) { f.hw = {.SystemRAMGB = 1.5, .CPUCores = 2, .DiskFreeGB = 50, .OS = "linux"}; },
       ExitReason::kCompleted, State::kComplete,
       {"detect", "confirm", "mode client-only", "account", "auto start?", "install auto start ''", "chat"},
       [](const Result& r) {
         ASSERT_TRUE(r.ClientOnly.has_value());
         // With 1.5 GB of memory the prescreen already rules out serving, so the plan is
         // client-only before anything is downloaded. The user is still asked to confirm it.
         EXPECT_EQ(r.ClientOnly->Reason, "ram");
         EXPECT_FALSE(r.Classification.has_value());
       }},
      {"both benchmarks below their floors: client only",
       [](Fakes& f) {
         // The outcomes carry floors of 30 and 10, while the tiers below ask for only 10 and 5.
         // The helper's 12 is above the worker tier's 5, so the worker benchmark is not skipped,
         // yet both outcomes still count as failed.
         f.outcomes["qwen3.5:4b"] = Outcome("qwen3.5:4b", 12, 30);
         f.outcomes["qwen3.5:9b"] = Outcome("qwen3.5:9b", 6, 10);
         // Variant equals Model here, so each pull is direct and no copy appears in the call list.
         f.tiers = {{.Role = "helper", .Model = "qwen3.5:4b", .Variant = "qwen3.5:4b", .MinTPS = 10},
                    {.Role = "worker", .Model = "qwen3.5:9b", .Variant = "qwen3.5:9b", .MinTPS = 5}};
       },
       ExitReason::kCompleted, State::kComplete,
       {"detect", "confirm", "pull qwen3.5:4b", "pull qwen3.5:9b", "bench qwen3.5:4b", "bench qwen3.5:9b",
        "mode client-only", "account", "auto start?", "install auto start ''", "chat"},
       [](const Result& r) {
         ASSERT_TRUE(r.ClientOnly.has_value());
         EXPECT_EQ(r.ClientOnly->Reason, "benchmark-failed");
         // The floors in the text are the thresholds of the outcomes, 30 and 10, not the MinTPS of
         // the tiers. The role names come from the tiers.
         EXPECT_EQ(r.ClientOnly->Detail,
                   "qwen3.5:4b measured 12.0 tok/s, below the 30 tok/s helper floor; "
                   "qwen3.5:9b measured 6.0 tok/s, below the 10 tok/s worker floor");
         EXPECT_FALSE(r.Classification.has_value());
       }},
      {"slow helper skips the worker benchmark",
       [](Fakes& f) { f.outcomes["qwen3.5:4b"] = Outcome("qwen3.5:4b", 8, 30); },
       ExitReason::kCompleted, State::kComplete,
       {"detect", "confirm", "pull qwen3.5:4b-q4_K_M", "copy qwen3.5:4b-q4_K_M qwen3.5:4b", "pull qwen3.5:9b-q4_K_M",
        "copy qwen3.5:9b-q4_K_M qwen3.5:9b", "bench qwen3.5:4b", "mode client-only", "account", "auto start?",
        "install auto start ''", "chat"},
       [](const Result& r) { EXPECT_TRUE(r.ClientOnly.has_value()); }},
      {"helper error never skips the worker",
       [](Fakes& f) { f.outcomes["qwen3.5:4b"] = Outcome("qwen3.5:4b", 8, 30, "model missing"); },
       ExitReason::kCompleted, State::kComplete,
       {"detect", "confirm", "pull qwen3.5:4b-q4_K_M", "copy qwen3.5:4b-q4_K_M qwen3.5:4b", "pull qwen3.5:9b-q4_K_M",
        "copy qwen3.5:9b-q4_K_M qwen3.5:9b", "bench qwen3.5:4b", "bench qwen3.5:9b", "mode", "account",
        "auto start?", "install auto start ''", "chat"},
       [](const Result& r) {
         // The helper's 8 tok/s would be too slow for the worker floor of 10, but it comes with an
         // error, so the speed is ignored. The worker then runs at the default 100 and is the only
         // role earned.
         ASSERT_TRUE(r.Classification.has_value());
         EXPECT_THAT(r.Classification->Roles, ElementsAre("worker"));
       }},
      {"benchmark failure goes straight to classification",
       [](Fakes& f) { f.outcomes["qwen3.5:4b"] = base::Fail("lock held"); },
       ExitReason::kCompleted, State::kComplete,
       {"detect", "confirm", "pull qwen3.5:4b-q4_K_M", "copy qwen3.5:4b-q4_K_M qwen3.5:4b", "pull qwen3.5:9b-q4_K_M",
        "copy qwen3.5:9b-q4_K_M qwen3.5:9b", "bench qwen3.5:4b", "mode", "account", "auto start?",
        "install auto start ''", "chat"},
       [](const Result& r) {
         ASSERT_TRUE(r.Classification.has_value());  // without roles
         // The failed call records no outcome. With nothing measured there is no proof of a slow
         // machine, so the verdict is an empty classification and not client-only.
         EXPECT_THAT(r.Classification->Roles, IsEmpty());
         EXPECT_FALSE(r.ClientOnly.has_value());
       }},
      {"Ollama cannot be installed: no tiers, straight to the mode",
       [](Fakes& f) {
         // Ollama has to be reported as not running, or the plan would not ask for the install
         // that fails below.
         f.ollama_running = false;
         f.install_ollama = base::Fail("not supported");
       },
       ExitReason::kCompleted, State::kComplete,
       {"detect", "confirm", "install ollama", "mode", "account", "auto start?", "install auto start ''", "chat"},
       [](const Result& r) {
         // Classification is never reached on this path, so both verdicts stay unset even though
         // the run completes.
         EXPECT_FALSE(r.Classification.has_value());
         EXPECT_FALSE(r.ClientOnly.has_value());
       }},
      {"only a planner tier: nothing to benchmark",
       [](Fakes& f) { f.tiers = {{.Role = "planner", .Model = "big:30b", .Variant = "big:30b", .MinTPS = 4}}; },
       ExitReason::kCompleted, State::kComplete,
       {"detect", "confirm", "mode", "account", "auto start?", "install auto start ''", "chat"},
       [](const Result& r) {
         // The planner role fits neither filter in depsInstalled, which leaves no tiers and moves
         // straight to classification with no outcomes.
         ASSERT_TRUE(r.Classification.has_value());
         EXPECT_THAT(r.Classification->Roles, IsEmpty());
       }},
      {"mode error: private, no account",
       [](Fakes& f) {
         f.mode = base::Fail("interrupted");
         // A planner tier alone keeps downloads and benchmarks out of the call list, so the row
         // shows only the mode step and what follows.
         f.tiers = {{.Role = "planner", .Model = "big:30b", .Variant = "big:30b", .MinTPS = 4}};
       },
       ExitReason::kCompleted, State::kComplete,
       {"detect", "confirm", "mode", "auto start?", "install auto start ''", "chat"},
       [](const Result& r) { EXPECT_EQ(r.Mode, Mode::kPrivate); }},
      {"account error and interrupted auto-start prompt",
       [](Fakes& f) {
         f.account = base::Fail("start device flow: refused");
         // An interrupted prompt counts as no, which is why the expected calls have no auto-start
         // install between the question and the chat.
         f.auto_start = base::Fail("interrupted");
         f.tiers = {{.Role = "planner", .Model = "big:30b", .Variant = "big:30b", .MinTPS = 4}};
       },
       ExitReason::kCompleted, State::kComplete, {"detect", "confirm", "mode", "account", "auto start?", "chat"},
       [](const Result& r) {
         // The account error is replaced by an anonymous account inside the handler, so the run
         // goes on and ends as completed.
         EXPECT_EQ(r.AccountType, AccountType::kAnonymous);
         EXPECT_FALSE(r.AutoStart);
       }},
      {"downloads retried three times, then dropped",
       [](Fakes& f) {
         // With Variant equal to Model each attempt makes a single pull, which gives the three
         // pulls expected. The benchmark follows all the same, because failed pulls do not remove
         // the tier.
         f.tiers = {{.Role = "helper", .Model = "h:4b", .Variant = "h:4b", .MinTPS = 30}};
         f.fail_pulls = {"h:4b"};
       },
       ExitReason::kCompleted, State::kComplete,
       {"detect", "confirm", "pull h:4b", "pull h:4b", "pull h:4b", "bench h:4b", "mode", "account", "auto start?",
        "install auto start ''", "chat"},
       nullptr},
      {"hardware detection failure uses the fallback facts",
       [](Fakes& f) { f.detect_fails = true; },
       ExitReason::kCompleted, State::kComplete,
       // 4 GB of memory: the small model only.
       {"detect", "confirm", "pull qwen3.5:4b-q4_K_M", "copy qwen3.5:4b-q4_K_M qwen3.5:4b", "bench qwen3.5:4b", "mode",
        "account", "auto start?", "install auto start ''", "chat"},
       [](const Result& r) {
         ASSERT_TRUE(r.Classification.has_value());
         // The fallback values set in the hardware handler travel through the classification into
         // the result.
         EXPECT_EQ(r.Classification->Hardware.SystemRAMGB, 4);
         EXPECT_EQ(r.Classification->Hardware.CPUCores, 2);
         EXPECT_EQ(r.Classification->Hardware.DiskFreeGB, 10);
       }},
  };
  // Each row gets fresh fakes, so no calls or answers carry over. The row name is added to the
  // failure messages because all rows share these lines.
  for (const auto& c : cases) {
    Fakes f;
    c.setup(f);
    Result r = NewStateMachine(f.Make()).Run();
    EXPECT_EQ(r.Exit, c.exit) << c.name;
    EXPECT_EQ(r.LastState, c.last) << c.name;
    EXPECT_EQ(f.calls, c.calls) << c.name;
    // A row may pass nullptr when its call list already says enough.
    if (c.check) c.check(r);
  }
}

TEST(StateMachine, RelayFailureFallsBackToBuiltInTiers) {
  testutil::LogCapture log;
  Fakes f;
  f.fetch_fails = true;
  Result r = NewStateMachine(f.Make()).Run();
  EXPECT_EQ(r.Exit, ExitReason::kCompleted);
  // A failed fetch does not show in the result, so the log line is the only sign of it. The worker
  // benchmark below confirms that the built-in tiers took over.
  EXPECT_THAT(log.Lines(), Contains("[onboard] could not fetch network models from relay (relay down) — using defaults"));
  EXPECT_THAT(f.calls, Contains("bench qwen3.5:9b"));
}

// The plan is built directly, without a machine. Memory of 6 GB allows one model, and DiskFreeGB
// of 0 must not trip the disk gate.
TEST(InstallPlan, ByPrescreenDiskAndProbe) {
  classify::HardwareInfo small{.GPUName = "", .VRAMGB = 0, .SystemRAMGB = 6, .CPUCores = 4, .DiskFreeGB = 0,
                               .OS = "linux"};
  classify::PrescreenResult ps = classify::Prescreen(small);
  // Guards the premise of the sizes below: if the prescreen limits change, the test stops here
  // with a clear message.
  ASSERT_TRUE(ps.Benchmark2B && !ps.Benchmark9B) << "6 GB should allow only the small model";
  for (bool running : {true, false}) {
    InstallPlan p = BuildInstallPlanWithProbe(small, running, nullptr);
    ASSERT_EQ(p.Models.size(), 1u);
    EXPECT_EQ(p.Models[0].Name, "qwen3.5:4b");
    EXPECT_EQ(p.Models[0].SizeMB, 1600);
    // The CLI and the small model make 12 + 1600 = 1612 MB, and Ollama adds 80 for 1692.
    EXPECT_EQ(p.TotalSizeMB, running ? 1612 : 1692);
    EXPECT_EQ(p.NeedsOllama, !running);
  }

  classify::HardwareInfo disk = Capable();
  // The machine is otherwise capable, so only the disk gate can turn it away.
  disk.DiskFreeGB = 0.5;
  InstallPlan p = BuildInstallPlanWithProbe(disk, true, nullptr);
  EXPECT_TRUE(p.ClientOnly);
  EXPECT_EQ(p.ClientOnlyReason, "disk");
  EXPECT_EQ(p.ClientOnlyDetail, "0.5 GB free disk is below the 1 GB needed for model serving");
  EXPECT_EQ(p.Reason,
            "This machine will use the network as a client — 0.5 GB free disk is below the 1 GB needed for model serving");
  EXPECT_EQ(p.TotalSizeMB, 12);
  EXPECT_THAT(p.Models, IsEmpty());

  // The probe's detail must reach the plan unchanged, under the fixed code "bandwidth-probe".
  InstallPlan gated = BuildInstallPlanWithProbe(Capable(), true, [](const auto&, const auto&) {
    return std::optional<classify::BandwidthGate>(classify::BandwidthGate{.Gated = true, .Detail = "slow memory"});
  });
  EXPECT_TRUE(gated.ClientOnly);
  EXPECT_EQ(gated.ClientOnlyReason, "bandwidth-probe");
  EXPECT_EQ(gated.ClientOnlyDetail, "slow memory");

  // A probe that answers without gating must leave the plan as it would be without one; its detail
  // is dropped.
  InstallPlan open = BuildInstallPlanWithProbe(Capable(), true, [](const auto&, const auto&) {
    return std::optional<classify::BandwidthGate>(classify::BandwidthGate{.Gated = false, .Detail = "fine"});
  });
  EXPECT_FALSE(open.ClientOnly);
  EXPECT_EQ(open.Models.size(), 2u);
  EXPECT_EQ(open.TotalSizeMB, 12 + 5700 + 1600);
  // Without a detail the sentence ends there, with no dash left hanging.
  EXPECT_EQ(clientOnlyReason(""), "This machine will use the network as a client");
}

// The first, a middle and the last state catch a name table that has slipped out of step with the
// enum. The cast values check that unknown numbers are printed and not used as an index.
TEST(States, NamesAndUnknownValues) {
  EXPECT_EQ(String(State::kHardwareDetected), "hardware_detected");
  EXPECT_EQ(String(State::kBenchmark9B), "benchmark_9b");
  EXPECT_EQ(String(State::kComplete), "complete");
  EXPECT_EQ(String(static_cast<State>(42)), "unknown(42)");
  EXPECT_EQ(String(Mode::kOpenNetwork), "open_network");
  EXPECT_EQ(String(static_cast<Mode>(7)), "unknown(7)");
}

}  // namespace
}  // namespace vornami::onboard
