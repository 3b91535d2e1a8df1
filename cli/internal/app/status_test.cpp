/*
 * Checks how the app's state becomes a status record, and how that record becomes the headline the
 * user reads. Most app tests build a Rig, set fields of the App or its doubles directly, and read
 * the outcome through Status(), which computes a fresh record on every call. The private-node test
 * adds a fake relay, because that count arrives from a background fetch and shows up only in a
 * later record. The humanize tests need no App: they fill a StatusInfo by hand and compare
 * category, headline, detail and the action flag.
 */
#include "app/status.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/headless.h"
#include "app/testing.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"

namespace vornami::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeBenchmarks;
using testing::FakeFacts;

// An App wired to doubles. The rig keeps its own shared pointers to the facts and benchmarks, so a
// test can change their answers after the App is built and the next Status() sees the change.
struct Rig {
  std::shared_ptr<FakeFacts> facts = std::make_shared<FakeFacts>();
  std::shared_ptr<FakeBenchmarks> benchmarks = std::make_shared<FakeBenchmarks>();
  std::unique_ptr<App> app;

  explicit Rig(config::Config cfg = config::DefaultConfig()) {
    Deps deps;
    deps.facts = facts;
    deps.benchmarks = benchmarks;
    // The recording opener stands in for a real browser, so a test run opens no pages.
    deps.opener = std::make_shared<testing::RecordingOpener>();
    app = std::make_unique<App>("v1.2.3", std::move(cfg), std::make_shared<LogBuffer>(10), RunOptions{},
                                std::move(deps));
  }
};

// Builds version 0.minor.patch with a matching Raw text, since the status messages print Raw:
// V(17, 5) reads "0.17.5".
ollama::Version V(int minor, int patch) {
  return {.Major = 0, .Minor = minor, .Patch = patch, .Raw = "0." + std::to_string(minor) + "." + std::to_string(patch)};
}

TEST(StatusChecksTest, ClientOnlyMachineNeedsNeitherSetupNorBenchmark) {
  Rig r;
  // Ollama is present on purpose: the benchmark check also ends early without it, which would hide
  // the effect of the verdict.
  r.app->ollamaVersion = V(17, 6);
  r.app->clientOnly = classify::NewClientOnlyVerdict(nullptr, "ram", "8 GB is not enough");
  // In private mode a client-only verdict alone is enough for remote serving, even though Ollama
  // is detected.
  r.app->mode = "private";
  StatusInfo s = r.app->Status();
  EXPECT_FALSE(s.SetupNeeded);
  EXPECT_FALSE(s.BenchmarkNeeded);
  EXPECT_TRUE(s.ClientOnly);
  EXPECT_EQ(s.ClientOnlyReason, "ram");
  EXPECT_EQ(s.ClientOnlyDetail, "8 GB is not enough");
  EXPECT_TRUE(s.PrivateRemoteServing);
  EXPECT_EQ(s.Version, "v1.2.3");
  // No monitor is attached, so the battery entry must exist but hold the "not read" value.
  ASSERT_TRUE(s.Battery.has_value());
  EXPECT_EQ(s.Battery->Percent, -1);
}

TEST(StatusChecksTest, BenchmarkReasons) {
  // Each case sets the model, the Ollama version and what the benchmark double reports. `current`
  // and `result` are independent, so a loadable result can exist without counting as current,
  // which is how the outdated and other-model cases are reached.
  struct Case {
    const char* name;
    std::string model;
    ollama::Version version;
    std::vector<std::string> current;
    std::optional<BenchmarkFacts::Result> result;
    bool planHasWork;
    bool needed;
    std::string reason;
  } cases[] = {
      {"qwen3.5 on an old Ollama", "Qwen3.5:9b", V(17, 5), {}, std::nullopt, false, true,
       "Ollama 0.17.5 is too old for Qwen3.5:9b — upgrade to 0.17.6+"},
      {"qwen3.5 on 0.17.6: results decide", "Qwen3.5:9b", V(17, 6), {"Qwen3.5:9b"}, std::nullopt, false, false, ""},
      {"current result", "llama3:8b", V(16, 0), {"llama3:8b"}, std::nullopt, false, false, ""},
      {"no results at all", "llama3:8b", V(16, 0), {}, std::nullopt, false, true, "no benchmark results found"},
      {"outdated result for the model", "llama3:8b", V(16, 0), {},
       BenchmarkFacts::Result{.Model = "llama3:8b", .BenchmarkVersion = 10}, false, true,
       "benchmark outdated (v10, current is v11)"},
      {"result for another model", "llama3:8b", V(16, 0), {},
       BenchmarkFacts::Result{.Model = "qwen3:4b", .BenchmarkVersion = 11}, false, true,
       "benchmark was for \"qwen3:4b\", now using \"llama3:8b\""},
      {"no model: classification missing", "", V(16, 0), {}, std::nullopt, false, true,
       "no existing classification found"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps answers set by one from leaking into the next. The facts
    // double still asks for a re-benchmark by default, which only the case without a model gets to
    // see.
    Rig r;
    r.app->cfg->Model = c.model;
    r.app->ollamaVersion = c.version;
    r.benchmarks->current = c.current;
    r.benchmarks->result = c.result;
    r.benchmarks->planHasWork = c.planHasWork;
    StatusInfo s = r.app->Status();
    EXPECT_EQ(s.BenchmarkNeeded, c.needed) << c.name;
    EXPECT_EQ(s.BenchmarkNeededReason, c.reason) << c.name;
    // The upgrade message must repeat the reason for a too-old Ollama and stay empty for every
    // other reason.
    bool upgrade = c.reason.find("upgrade") != std::string::npos;
    EXPECT_EQ(s.OllamaUpgradeMsg, upgrade ? c.reason : "") << c.name;
  }
}

TEST(StatusChecksTest, NoModelUsesTheClassificationThenTheTierPlan) {
  Rig r;
  r.app->ollamaVersion = V(16, 0);
  // Clearing the default "re-benchmark needed" answer lets the check go on to the tier plan, which
  // has no work yet.
  r.facts->rebenchmark = {};
  EXPECT_EQ(r.app->Status().BenchmarkNeeded, false);  // no plan
  r.benchmarks->planHasWork = true;
  StatusInfo s = r.app->Status();
  EXPECT_TRUE(s.BenchmarkNeeded);
  EXPECT_EQ(s.BenchmarkNeededReason, "no benchmark results found");
  // The facts double still has no classification, so setup is needed as well as the benchmark, and
  // the headline speaks of setup.
  EXPECT_EQ(s.StatusHeadline, "Finish setup");
  EXPECT_EQ(s.StatusDetail, "Open dashboard to benchmark →");
  // Without Ollama nothing is asked for.
  r.app->ollamaVersion.reset();
  EXPECT_FALSE(r.app->Status().BenchmarkNeeded);
  EXPECT_FALSE(r.app->Status().OllamaDetected);
}

TEST(StatusChecksTest, PrescreenDecidesCapabilityAndClientOnly) {
  Rig r;
  r.app->ollamaVersion = V(16, 0);
  r.app->cfg->Model = "llama3:8b";
  // Both benchmark sizes are ruled out without a client-only mark: the machine is not capable, and
  // the missing result for llama3:8b is not asked for.
  r.app->prescreen = classify::PrescreenResult{.Benchmark2B = false, .Benchmark9B = false};
  StatusInfo s = r.app->Status();
  EXPECT_FALSE(s.SystemCapable);
  EXPECT_FALSE(s.BenchmarkNeeded);
  // No verdict is stored, so the client-only fields must come from the prescreen; the detail is
  // taken from its Reason.
  r.app->prescreen = classify::PrescreenResult{.ClientOnly = true, .ClientOnlyReason = "ram", .Reason = "too small"};
  s = r.app->Status();
  EXPECT_TRUE(s.ClientOnly);
  EXPECT_EQ(s.ClientOnlyDetail, "too small");
  EXPECT_FALSE(s.SetupNeeded);
}

TEST(StatusSessionTest, CountsGrowPastTheFirstBalance) {
  Rig r;
  StatusInfo s = r.app->Status();
  EXPECT_EQ(s.SessionServed, 0);
  // The first balance only sets the base, so the totals of 1000 and 500 must not show up as
  // session use.
  r.app->SetBalance({.TokensServed = 1000, .TokensConsumed = 500});
  s = r.app->Status();
  EXPECT_EQ(s.SessionServed, 0);
  EXPECT_EQ(s.SessionConsumed, 0);
  // Served grows by 1500 - 1000 = 500, while consumed drops from 500 to 400 and is held at 0.
  r.app->SetBalance({.TokensServed = 1500, .TokensConsumed = 400});
  s = r.app->Status();
  EXPECT_EQ(s.SessionServed, 500);
  EXPECT_EQ(s.SessionConsumed, 0);  // never negative
}

// A dashboard whose only data is the newest request. The sweep and pull answers stay empty, so
// they add nothing to the record.
class NewestOnly final : public Dashboard {
 public:
  // Set by the test before each Status() call, to move the request in or out of the 60 s window.
  std::chrono::system_clock::time_point finished;
  base::Status Start() override { return {}; }
  void Stop() override {}
  void RecordTrace(std::string_view, const connect::RequestStats&, const optimize::RequestTrace*) override {}
  std::vector<tui::RequestStatsEntry> RecentRequests() override { return {}; }
  void RefreshRelayStats(const std::string&, const std::string&) override {}
  std::optional<relay::UserStatsResponse> CachedRelayStats() override { return std::nullopt; }
  std::optional<Sweep> RunningSweep() override { return std::nullopt; }
  std::optional<Pull> RunningPull() override { return std::nullopt; }
  std::optional<Newest> NewestRequest() override { return Newest{.TokensPerSecond = 21.5, .Finished = finished}; }
};

TEST(StatusSessionTest, ConsumingSpeedOnlyForARecentRequest) {
  Rig r;
  auto dash = std::make_shared<NewestOnly>();
  r.app->webUI = dash;
  // One second past the window, so the speed of 21.5 must be dropped.
  dash->finished = std::chrono::system_clock::now() - 61s;
  EXPECT_EQ(r.app->Status().ConsumingTPS, 0);
  dash->finished = std::chrono::system_clock::now() - 5s;
  EXPECT_EQ(r.app->Status().ConsumingTPS, 21.5);
}

TEST(PrivateNodesTest, FetchedAtMostOnceAndNeverWithoutAToken) {
  testutil::FakeRelay relay({.tls = false});
  // The total and the online count differ, so the later check for 2 proves which of them is used.
  relay.On("/v1/user/nodes").Always(testutil::FakeReply::Json(R"({"nodes":[],"total":3,"online_count":2})"));
  config::Config cfg = config::DefaultConfig();
  cfg.RelayURL = relay.url();
  Rig r(cfg);
  r.facts->classification = true;  // set up: the headline is about the nodes
  r.facts->rebenchmark = {};
  r.app->mode = "private";  // no Ollama: served by the user's other nodes
  StatusInfo s = r.app->Status();
  EXPECT_TRUE(s.PrivateRemoteServing);
  EXPECT_FALSE(s.PrivateNodesKnown);
  // The fetch would run in the background, so an empty request list means something only after a
  // wrongly started one has had time to reach the relay.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(relay.Requests("/v1/user/nodes").empty());  // no token

  r.app->cfg->RelayToken = "tok";
  (void)r.app->Status();
  // Waits up to about 2 s (200 rounds of 10 ms) for the fetch to land. Asking repeatedly is
  // harmless: the fetching flag and the 30 s gap keep these calls from starting another one.
  for (int i = 0; i < 200 && !r.app->Status().PrivateNodesKnown; ++i) std::this_thread::sleep_for(10ms);
  s = r.app->Status();
  EXPECT_TRUE(s.PrivateNodesKnown);
  EXPECT_EQ(s.PrivateNodesOnline, 2);
  EXPECT_EQ(s.StatusDetail, "Served by your other nodes (2 online)");
  // These calls fall within the 30 s gap after the first fetch, so the relay must still have seen
  // exactly one request.
  for (int i = 0; i < 20; ++i) (void)r.app->Status();
  EXPECT_EQ(relay.Requests("/v1/user/nodes").size(), 1u);
  EXPECT_EQ(relay.Requests("/v1/user/nodes")[0].Header("Authorization"), "Bearer tok");
}

TEST(HeadlessProviderTest, ServedValueInCents) {
  // A million tokens is worth 300 cents. 3,333 tokens come to 0.9999 cents and must give 0, so the
  // value is cut off, not rounded.
  EXPECT_EQ(servedValueCents(1'000'000), 300);
  EXPECT_EQ(servedValueCents(3'333), 0);
  EXPECT_EQ(servedValueCents(0), 0);
}

TEST(HumanizeTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(StatusInfo&)> set;
    Humanized want;
  } cases[] = {
      {"quarantine first", [](StatusInfo& s) { s.Quarantined = true; s.Status = "error"; },
       {"error", "Node quarantined", "Open dashboard for details →", true}},
      {"registration error", [](StatusInfo& s) { s.Status = "error"; s.Error = "relay registration: boom"; },
       {"error", "Can't join network", "Open dashboard for details →", true}},
      {"missing model", [](StatusInfo& s) { s.Status = "error"; s.Error = "Model X not found in Ollama\nrun it"; },
       {"error", "Model not installed", "Model X not found in Ollama", true}},
      {"other error", [](StatusInfo& s) { s.Status = "error"; s.Error = "port busy\nmore"; },
       {"error", "Something went wrong", "port busy", true}},
      {"pull", [](StatusInfo& s) { s.PullingModel = "qwen3:4b"; s.PullProgress = 42.4; },
       {"progress", "Updating model", "qwen3:4b — 42%", false}},
      {"sweep", [](StatusInfo& s) { s.Benchmarking = true; s.BenchmarkRole = "worker"; s.BenchmarkCur = 1; s.BenchmarkTotal = 3; },
       {"progress", "Benchmarking", "Worker (1/3)", false}},
      {"client-only hides benchmark", [](StatusInfo& s) { s.ClientOnly = true; s.BenchmarkNeeded = true; s.SetupNeeded = true; },
       {"idle", "Idle", "", false}},
      {"re-benchmark", [](StatusInfo& s) { s.BenchmarkNeeded = true; s.BenchmarkNeededReason = "benchmark outdated"; },
       {"attention", "Re-benchmark needed", "Open dashboard to re-run →", true}},
      {"paused on battery and swap", [](StatusInfo& s) { s.Paused = true; s.PauseReasons = {"swap", "battery"}; },
       {"paused", "Paused — On battery", "Will resume when you plug in", false}},
      {"paused, task running", [](StatusInfo& s) { s.Paused = true; s.ActiveTasks = 1; },
       {"paused", "Pausing — finishing current task", "Will pause when it completes", false}},
      {"starting", [](StatusInfo& s) { s.Status = "starting"; s.Mode = "private"; },
       {"progress", "Starting…", "Connecting to the network", false}},
      {"serving worker", [](StatusInfo& s) { s.Mode = "network"; s.Role = "Worker"; s.ServingTPS = 31.6; s.SessionServed = 1500; },
       {"serving", "Worker — Serving", "32 tok/s · 1.5K served this session", false}},
      {"network consumer", [](StatusInfo& s) { s.Mode = "network"; s.Role = "consumer"; },
       {"consuming", "Consumer — Using network", "Ready", false}},
      {"network waiting", [](StatusInfo& s) { s.Mode = "network"; },
       {"progress", "Connecting…", "Waiting for a role assignment", false}},
      {"private, no nodes", [](StatusInfo& s) { s.Mode = "private"; s.PrivateRemoteServing = true; s.PrivateNodesKnown = true; },
       {"attention", "Private — No private nodes online", "Requests will fail. Open dashboard →", true}},
      {"private local", [](StatusInfo& s) { s.Mode = "private"; s.SessionConsumed = 2'000'000; },
       {"consuming", "Private — Using network", "2.0M used this session", false}},
      {"group has no rule", [](StatusInfo& s) { s.Mode = "group"; s.Status = "group"; }, {"idle", "Idle", "", false}},
  };
  for (const auto& c : cases) {
    StatusInfo s;
    // Each case starts from an idle record and changes only what its rule needs, so an idle result
    // means that no rule applied.
    s.Mode = "idle";
    s.Status = "idle";
    c.set(s);
    Humanized h = humanizeStatus(s);
    EXPECT_EQ(h.Category, c.want.Category) << c.name;
    EXPECT_EQ(h.Headline, c.want.Headline) << c.name;
    EXPECT_EQ(h.Detail, c.want.Detail) << c.name;
    EXPECT_EQ(h.NeedsAction, c.want.NeedsAction) << c.name;
  }
  // The sign is kept when a number is shortened, and 999 is still printed in full.
  EXPECT_EQ(formatTrayTokens(-1500), "-1.5K");
  EXPECT_EQ(formatTrayTokens(999), "999");
  EXPECT_EQ(roleLabel("scout"), "Scout");
  // An empty role still needs a readable label.
  EXPECT_EQ(roleLabel(""), "Node");
  // A reason without wording of its own is shown as it stands.
  EXPECT_EQ(humanizePause("thermal").first, "Paused — thermal");
}

}  // namespace
}  // namespace vornami::app
