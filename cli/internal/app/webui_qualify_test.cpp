/*
 * Drives the qualification routes over HTTP against a fake relay and a fake Ollama server, and
 * checks the answers, the log and the app's status. HeldEngine takes the place of the real
 * measurement and stops at its start, so a test can look at the state in the middle of a run
 * before letting it finish. Long work is started with a POST and then followed by polling the
 * matching GET route, as the page does. One test calls tierStatus directly, with saved results and
 * skip markers as its input.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/webui.h"
#include "app/internal/webui_testing.h"
#include "benchmark/result.h"
#include "classify/classification.h"
#include "connect/relay/network_models.h"
#include "setup/setup.h"
#include "setup/testing.h"
#include "testutil/log_capture.h"

namespace vornami::app {
namespace {

using namespace std::chrono_literals;
using testing::WebAnswer;
using testing::WebEnv;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The engine's measurement, held at its start until the test lets it go.
class HeldEngine {
 public:
  // A run notes its model, wakes WaitStarted and then sleeps until it is let go. After that it
  // reports one progress step, 2 of 5, and returns fixed numbers, 50 tok/s and a context of 16384,
  // which the tests look for in the answers and the log.
  HeldEngine()
      : scope_([this](benchmark::Engine& e) -> base::Result<benchmark::Result> {
          {
            std::unique_lock lock(mu_);
            models_.push_back(e.Model);
            cv_.notify_all();
            // Bounded, so a run nobody lets go fails the test instead of hanging it.
            cv_.wait_for(lock, 10s, [&] { return released_ > 0 || open_; });
            // One ReleaseOne lets one run through, and the next is held again. The count also
            // keeps a release that comes before its run has started. Open is not used up and lets
            // later runs pass without a stop.
            if (!open_) --released_;
          }
          // Called with mu_ released, because progress leads into the WebUI, which takes locks of
          // its own.
          if (e.Progress) e.Progress("decode", 2, 5);
          benchmark::Result r;
          // The current version makes the saved result count as measured, which is why a second
          // sweep finds nothing left to do.
          r.BenchmarkVersion = benchmark::kBenchmarkVersion;
          r.Model = e.Model;
          r.Timestamp = "2026-12-16T12:00:00+00:00";
          r.TestPoints.resize(2);
          r.Summary.peak_generation_tps = 50;
          r.Summary.peak_prompt_eval_tps = 500;
          r.Summary.max_context_length = 16384;
          return r;
        }) {}

  // Lets go of a run that is still held when a test ends early, so that it does not sit out its
  // ten seconds.
  ~HeldEngine() { Open(); }

  // Waits until `n` runs have started.
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    // models_ only grows, so n counts the runs since the engine was made, finished ones included:
    // the first tier after one single run is awaited with 2.
    return cv_.wait_for(lock, 10s, [&] { return models_.size() >= n; });
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Models() {
    std::lock_guard lock(mu_);
    return models_;
  }
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> models_;
  int released_ = 0;
  bool open_ = false;
  // Declared last so that it is built after the mutex, the condition and the list its hook uses,
  // and destroyed before them.
  setup::testing::ScopedEngineRun scope_;
};

// Sets up a relay that offers two tiers, helper h:4b with a floor of 30 tok/s and worker w:9b with
// a floor of 10, and hardware on which the plan keeps both.
class WebUIQualify : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cached tiers and the degraded note outlive a single test, so they are dropped before the
    // relay's reply is set. TearDown drops the cache again, so these tiers do not leak into other
    // tests.
    relay::resetNetworkModelsCacheForTest();
    setup::resetDegradedNoteForTest();
    env_.relay.On("/v1/network/models")
        .Always(testutil::FakeReply::Json(
            R"({"helper":{"model":"h:4b","min_tps":30,"min_prompt_tps":0,"min_ctx":8192},)"
            R"("worker":{"model":"w:9b","min_tps":10,"min_prompt_tps":0,"min_ctx":8192}})"));
    env_.app->hwInfo = classify::HardwareInfo{.GPUName = "Test GPU", .VRAMGB = 24, .SystemRAMGB = 64, .CPUCores = 8};
  }
  void TearDown() override { relay::resetNetworkModelsCacheForTest(); }

  // Polls `path` until `done` holds of its answer.
  nlohmann::json WaitFor(const std::string& path, const std::function<bool(const nlohmann::json&)>& done) {
    nlohmann::json j;
    // Gives up after 1000 tries with 10 ms between them, so after ten seconds at least.
    // ADD_FAILURE does not end the test: the caller goes on with the last answer.
    for (int i = 0; i < 1000; ++i) {
      j = env_.Get(path).JSON();
      if (done(j)) return j;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << path << " never reached the state; last: " << j.dump();
    return j;
  }
  // Can be called straight after a POST, because the handler sets the running flag before it
  // answers. An idle answer therefore means that the run has ended, not that it has yet to begin.
  nlohmann::json BenchmarkIdle() {
    return WaitFor("/api/benchmark", [](const auto& j) { return j["running"] == false; });
  }
  nlohmann::json SweepIdle() {
    return WaitFor("/api/benchmark/sweep", [](const auto& j) { return j["running"] == false; });
  }
  void SetConfiguredModel(std::string model) {
    // The server's threads read the configuration under this lock while the test changes it.
    std::lock_guard lock(env_.app->mu);
    env_.app->cfg->Model = std::move(model);
  }
  // ASSERT_THAT needs a function returning void, and a failure leaves this helper, not the test
  // that called it.
  static void SaveClassification(std::string worker, std::string helper = "") {
    classify::Classification c;
    c.WorkerModel = std::move(worker);
    c.HelperModel = std::move(helper);
    ASSERT_THAT(c.Save(classify::DefaultPath()), testutil::IsOk());
  }

  WebEnv env_;
};

// Three stages that build on each other: a single run, a sweep over both tiers, and a sweep with
// nothing left to measure. The order matters, since the last one relies on the results saved by
// the second.
TEST_F(WebUIQualify, SingleRunAndSweepExcludeEachOther) {
  env_.ollama.AddModel("a:1b").AddModel("h:4b").AddModel("w:9b");
  HeldEngine engine;
  testutil::LogCapture log;

  WebAnswer started = env_.Post("/api/benchmark", R"({"model":"a:1b"})");
  EXPECT_EQ(started.body, "{\"status\":\"started\",\"model\":\"a:1b\"}\n");
  ASSERT_TRUE(engine.WaitStarted(1));
  auto busy = env_.Get("/api/benchmark").JSON();
  EXPECT_EQ(busy["running"], true);
  EXPECT_EQ(busy["running_model"], "a:1b");
  // Both routes give the same text here: the single run finds its own flag set, and the sweep
  // route meets that flag in its inner check.
  for (const char* path : {"/api/benchmark", "/api/benchmark/sweep"}) {
    WebAnswer refused = env_.Post(path, "{}");
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(refused.JSON()["error"], "benchmark already running");
  }
  engine.ReleaseOne();
  auto done = BenchmarkIdle();
  EXPECT_EQ(done["results"]["adhoc"]["model"], "a:1b");
  EXPECT_EQ(done["result"]["model"], "a:1b");  // no worker result: any entry
  EXPECT_EQ(done["running_model"], "");
  EXPECT_FALSE(done.contains("error"));
  EXPECT_TRUE(log.WaitFor("Ad-hoc benchmark complete: 50.0 gen t/s, max ctx 16384", 5s));

  // The sweep: its tier model is what GET /api/benchmark shows as running.
  EXPECT_EQ(env_.Post("/api/benchmark/sweep", "").body, "{\"status\":\"started\"}\n");
  // The single run was the first, so the second start is the sweep's first tier, now held in the
  // engine.
  ASSERT_TRUE(engine.WaitStarted(2));
  auto sweeping = WaitFor("/api/benchmark/sweep", [](const auto& j) { return j["role"] == "helper"; });
  EXPECT_EQ(sweeping["running"], true);
  EXPECT_EQ(sweeping["model"], "h:4b");
  EXPECT_EQ(env_.Get("/api/benchmark").JSON()["running_model"], "h:4b");
  EXPECT_EQ(env_.app->Status().Benchmarking, true);
  EXPECT_EQ(env_.app->Status().BenchmarkRole, "helper");
  // The same moment gives two messages: the sweep route checks its own flag first, while the
  // single-run route speaks of a benchmark.
  WebAnswer second = env_.Post("/api/benchmark/sweep", "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.JSON()["error"], "tier sweep already running");
  EXPECT_EQ(env_.Post("/api/benchmark", "{}").JSON()["error"], "benchmark already running");
  // Open instead of ReleaseOne, because the worker tier follows the helper and has to pass as
  // well.
  engine.Open();
  auto swept = SweepIdle();
  // The last progress step stays readable after the sweep has ended.
  EXPECT_EQ(swept["stage"], "decode");
  EXPECT_EQ(swept["current"], 2);
  EXPECT_EQ(swept["total"], 5);
  EXPECT_FALSE(swept.contains("error"));
  EXPECT_FALSE(swept.contains("note"));
  auto results = BenchmarkIdle();
  EXPECT_EQ(results["results"]["worker"]["model"], "w:9b");  // reloaded from the classification
  EXPECT_EQ(results["results"]["helper"]["model"], "h:4b");
  // The worker is preferred although "adhoc" is still in the results and sorts before it.
  EXPECT_EQ(results["result"]["model"], "w:9b");

  // Every tier measured now: nothing to do, a note and no error.
  EXPECT_EQ(env_.Post("/api/benchmark/sweep", "{}").status, 200);
  auto idle = SweepIdle();
  EXPECT_THAT(idle["note"].get<std::string>(), HasSubstr("Nothing to benchmark"));
  EXPECT_FALSE(idle.contains("error"));
  // One single run and two tiers make three. The last sweep added none.
  EXPECT_EQ(engine.Models().size(), 3u);
}

// Quitting during a sweep neither waits for it nor lets its end reach the
// app that is gone by then.
TEST_F(WebUIQualify, StopDuringASweepReturnsAtOnceAndTheSweepEndsAlone) {
  env_.ollama.AddModel("h:4b").AddModel("w:9b");
  HeldEngine engine;
  EXPECT_EQ(env_.Post("/api/benchmark/sweep", "{}").status, 200);
  ASSERT_TRUE(engine.WaitStarted(1));
  auto begun = std::chrono::steady_clock::now();
  // The engine still holds the sweep here. Stop has to return all the same, and the serving thread
  // has to end so that it can be joined.
  env_.web->Stop();
  env_.serving.join();
  // Watches the WebUI without keeping it alive. Once the app's pointer and the environment's are
  // dropped below, the reference held by the running task is what remains.
  std::weak_ptr<WebUI> weak = env_.web;
  env_.app->webUI.reset();
  env_.web.reset();
  env_.app.reset();
  // The engine would hold the run for up to ten seconds, so a Stop that waited for the sweep would
  // break this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_FALSE(weak.expired());  // the sweep still holds it
  // The sweep now runs to its end with no app left to update. When the task finishes, its
  // reference goes and the WebUI is destroyed, which the loop waits for.
  engine.Open();
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

TEST_F(WebUIQualify, FailuresAreReportedByTheirGetRoutes) {
  HeldEngine engine;
  engine.Open();
  // The single run: the model is not there and is not downloaded.
  EXPECT_EQ(env_.Post("/api/benchmark", R"({"model":"gone:1b"})").status, 200);
  auto failed = BenchmarkIdle();
  // The failure happens inside the task, so the POST was answered with 200 and the reason shows up
  // only in the GET answer.
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("gone:1b"));

  // The sweep: another process holds the benchmark lock.
  auto lock = setup::acquireBenchLock();
  // The test takes the lock itself and keeps it to the end of the scope, so the sweep started
  // below cannot get it.
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(env_.Post("/api/benchmark/sweep", R"({"pull_missing":true})").status, 200);
  auto swept = SweepIdle();
  EXPECT_THAT(swept["error"].get<std::string>(), HasSubstr("another benchmark run is in progress"));
  // No tier started in this sweep either, but the error takes precedence over the "nothing to
  // benchmark" note.
  EXPECT_FALSE(swept.contains("note"));
  // The sweep had claimed the single-run flag too, and has to give it back after a failure.
  EXPECT_EQ(BenchmarkIdle()["running"], false);
  // Both failures came before the measurement, so the engine was never reached.
  EXPECT_TRUE(engine.Models().empty());
}

TEST_F(WebUIQualify, SingleRunModelFromTheClassificationElseTheSettings) {
  HeldEngine engine;
  engine.Open();
  // Neither: 400, and nothing runs.
  WebAnswer none = env_.Post("/api/benchmark", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.JSON()["error"], "no model specified");
  // The handler claims the run before it looks for a model, so this shows that the 400 path gives
  // the claim back.
  EXPECT_EQ(env_.Get("/api/benchmark").JSON()["running"], false);
  // A body that cannot be read counts as an empty one, and with no other source for a model the
  // answer is the same 400.
  EXPECT_EQ(env_.Post("/api/benchmark", "not json").status, 400);

  SetConfiguredModel("cfg:2b");
  // The answer names the chosen model before the run has got anywhere, so the check holds even
  // though this model was never added to the fake Ollama.
  EXPECT_EQ(env_.Post("/api/benchmark", "").JSON()["model"], "cfg:2b");
  // Without this wait the next POST could meet the run still in progress and get a 409.
  BenchmarkIdle();
  SaveClassification("w:9b");
  // "cfg:2b" is still configured, so this shows that the saved worker model comes before the
  // settings.
  EXPECT_EQ(env_.Post("/api/benchmark", "not json").JSON()["model"], "w:9b");
  BenchmarkIdle();
}

void saveResult(const std::string& model, int64_t version, double peak) {
  benchmark::Result r;
  r.BenchmarkVersion = version;
  r.Model = model;
  r.Summary.peak_generation_tps = peak;
  r.Summary.max_context_length = 8192;
  ASSERT_THAT(benchmark::SaveResult(r), testutil::IsOk());
}

TEST(WebUITierStatus, RowsFromResultsAndSkipMarkers) {
  testutil::TempHome home;
  // 19.94 lies between the two floors used below, 19.9 and 20, so one saved result gives both an
  // "ok" and a "failed" row.
  saveResult("slow:9b", benchmark::kBenchmarkVersion, 19.94);
  saveResult("any:9b", benchmark::kBenchmarkVersion, 3);
  ASSERT_THAT(benchmark::SaveSkipMarker("big:70b", "planner", "wont_fit", "needs 48 GB", "fp"), testutil::IsOk());
  ASSERT_THAT(benchmark::SaveSkipMarker("lt:9b", "worker", "tier_failed", "lighter tier slow", "fp"), testutil::IsOk());
  ASSERT_THAT(benchmark::SaveSkipMarker("ps:9b", "worker", "prescreen_soft", "marginal", "fp"), testutil::IsOk());
  // A marker whose reason tierStatus does not map. Its row must end as "pending", judged by
  // availability alone.
  ASSERT_THAT(benchmark::SaveSkipMarker("odd:9b", "worker", "prescreen_hard", "no", "fp"), testutil::IsOk());
  struct Case {
    std::string model;
    double floor;
    bool current, available;
    std::string status, reason;
    double peak;
  };
  // "any:9b" is measured but not downloaded and still "ok", because the result is looked at before
  // availability. The two "new:9b" rows have neither result nor marker and differ only in whether
  // the model is there.
  const Case cases[] = {
      {"slow:9b", 20, true, true, "failed", "19.9 tok/s is below the 20 tok/s floor for this role", 19.94},
      {"slow:9b", 19.9, true, true, "ok", "", 19.94},
      {"any:9b", 0, true, false, "ok", "", 3},
      {"big:70b", 5, false, false, "wont_fit", "needs 48 GB", 0},
      {"lt:9b", 5, false, true, "skipped_failed", "lighter tier slow", 0},
      {"ps:9b", 5, false, true, "skipped_prescreen", "marginal", 0},
      {"odd:9b", 5, false, true, "pending", "", 0},
      {"new:9b", 5, false, true, "pending", "", 0},
      {"new:9b", 5, false, false, "not_pulled", "model not downloaded yet", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.status);
    // Available and Current are set by hand here, as handleModels does before it calls tierStatus.
    tierInfo row{.Model = c.model, .Available = c.available, .Current = c.current};
    tierStatus({.Role = "worker", .Model = c.model, .MinTPS = c.floor}, row);
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(row.Reason, c.reason);
    EXPECT_EQ(row.PeakTPS, c.peak);
    // The context is filled in for a failed row as well. Rows without a current result keep 0.
    EXPECT_EQ(row.MaxCtx, c.peak > 0 ? 8192 : 0);
  }
}

TEST_F(WebUIQualify, ModelsAndTheirTiers) {
  env_.ollama.AddModel("w:9b:latest").AddModel("other:1b");
  saveResult("h:4b", 10, 40);  // an old benchmark version: not current
  SetConfiguredModel("w:9b");
  SaveClassification("w:9b", "h:4b");
  WebAnswer a = env_.Get("/api/models");
  auto j = a.JSON();
  EXPECT_EQ(j["models"], nlohmann::json::array({"w:9b:latest", "other:1b"}));
  EXPECT_EQ(j["network_model"], "w:9b");
  EXPECT_EQ(j["network_model_available"], true);
  EXPECT_EQ(j["worker_model"], "w:9b");
  EXPECT_EQ(j["helper_model"], "h:4b");
  EXPECT_FALSE(j.contains("planner_model"));
  ASSERT_EQ(j["tiers"].size(), 2u);
  // Compares the raw text to fix the order of the keys and to show which are left out: the saved
  // 40 tok/s belong to an old version, so there is no peak_tps or max_ctx. The size is 4 * 0.55 *
  // 1e9.
  EXPECT_THAT(a.body,
              HasSubstr(R"({"role":"helper","model":"h:4b","available":false,"current":false,"status":"not_pulled",)"
            R"("min_tps":30,"size_bytes":2200000000,"reason":"model not downloaded yet"})"));
  auto worker = j["tiers"][1];
  EXPECT_EQ(worker["available"], true);  // listed with ":latest"
  EXPECT_EQ(worker["status"], "pending");
  // The same estimate for nine billion parameters: 9 * 0.55 * 1e9.
  EXPECT_EQ(worker["size_bytes"], 4950000000);

  // A configured model no tier names counts as unavailable; a stopped
  // Ollama makes every tier unavailable.
  SetConfiguredModel("elsewhere:7b");
  EXPECT_EQ(env_.Get("/api/models").JSON()["network_model_available"], false);
  env_.ollama.Stop();
  auto down = env_.Get("/api/models").JSON();
  EXPECT_EQ(down["models"], nullptr);
  for (const auto& t : down["tiers"]) EXPECT_EQ(t["available"], false);
}

TEST_F(WebUIQualify, PlanWithClientOnlyAndWarning) {
  // No verdict is set on the app itself, so the prescreen supplies it, and its general Reason is
  // what appears as the detail.
  env_.app->prescreen = classify::PrescreenResult{.Benchmark2B = true, .ClientOnly = true,
                                                  .ClientOnlyReason = "low_memory", .Reason = "8 GB is not enough"};
  auto j = env_.Get("/api/benchmark/plan").JSON();
  EXPECT_EQ(j["client_only"], true);
  EXPECT_EQ(j["client_only_reason"], "low_memory");
  EXPECT_EQ(j["client_only_detail"], "8 GB is not enough");
  EXPECT_FALSE(j.contains("warning"));
  EXPECT_TRUE(j.contains("tiers"));
  EXPECT_TRUE(j.contains("pending"));
  // No results have been saved in this test, so no tier counts as already satisfied.
  EXPECT_EQ(j["skipped"], 0);

  // The relay cannot be asked and nothing is cached: built-in tiers, a warning.
  relay::resetNetworkModelsCacheForTest();
  {
    std::lock_guard lock(env_.app->mu);
    // A free port has no listener, so the connection fails and the plan has to do without the
    // relay.
    env_.app->cfg->RelayURL = "http://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
  }
  env_.app->prescreen.reset();
  auto degraded = env_.Get("/api/benchmark/plan").JSON();
  EXPECT_TRUE(degraded.contains("warning")) << degraded.dump();
  EXPECT_FALSE(degraded.contains("client_only"));
  ASSERT_FALSE(degraded["tiers"].empty());
  EXPECT_TRUE(degraded["tiers"][0].contains("MinTPS"));
}

TEST_F(WebUIQualify, PullsWithProgressConflictsAndFailures) {
  testutil::LogCapture log;
  env_.ollama.AddPullable("m:1b");
  WebAnswer none = env_.Post("/api/models/pull", "{}");
  // Body, classification and settings all lack a model. The refusal comes before the claim, so the
  // next pull can start at once.
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.JSON()["error"], "no model specified");

  EXPECT_EQ(env_.Post("/api/models/pull", R"({"model":"m:1b"})").body, "{\"status\":\"started\",\"model\":\"m:1b\"}\n");
  WaitFor("/api/models/pull", [](const auto& j) { return j["pulling"] == false; });
  EXPECT_EQ(env_.Get("/api/models/pull").body, "{\"pulling\":false,\"model\":\"m:1b\",\"progress\":100}\n");
  EXPECT_TRUE(log.WaitFor("Model m:1b pulled successfully", 5s));

  // Half-way, a line without a total, then the server stalls.
  env_.ollama.On("/api/pull").Reply(testutil::FakeReply::Stream()
                                        .Line(R"({"status":"pulling x","completed":50,"total":200})")
                                        .Line(R"({"status":"verifying sha256 digest"})")
                                        .Stall());
  SaveClassification("", "h:4b");  // no worker: the helper model
  EXPECT_EQ(env_.Post("/api/models/pull", "").JSON()["model"], "h:4b");
  // 50 of 200 is 25 percent. The digest line that follows has no total and must not change it.
  auto partway = WaitFor("/api/models/pull", [](const auto& j) { return j["progress"] == 25.0; });
  EXPECT_EQ(partway["pulling"], true);
  // The app's status reports the same pull through RunningPull while it is in progress.
  EXPECT_EQ(env_.app->Status().PullingModel, "h:4b");
  WebAnswer busy = env_.Post("/api/models/pull", R"({"model":"m:1b"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.JSON()["error"], "pull already in progress");
  env_.ollama.Stop();  // the stalled pull ends with an error
  auto failed = WaitFor("/api/models/pull", [](const auto& j) { return j["pulling"] == false; });
  // The percentage stays where the pull broke off, since only success sets it to 100.
  EXPECT_EQ(failed["progress"], 25.0);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  EXPECT_TRUE(log.WaitFor("Model pull failed: ", 5s));
}

TEST_F(WebUIQualify, ClientOnlyVerdictShownAndCleared) {
  auto verdict = classify::NewClientOnlyVerdict(nullptr, "no_gpu", "no GPU found");
  ASSERT_THAT(verdict.Save(classify::ClientOnlyPath()), testutil::IsOk());
  {
    std::lock_guard lock(env_.app->mu);
    // The app gets both a verdict of its own and a client-only prescreen, so the first answer
    // shows which one takes precedence.
    env_.app->clientOnly = verdict;
  }
  env_.app->prescreen = classify::PrescreenResult{.ClientOnly = true, .ClientOnlyReason = "low_memory",
                                                  .Reason = "8 GB is not enough"};
  EXPECT_EQ(env_.Get("/api/client-only").body,
            "{\"client_only\":true,\"reason\":\"no_gpu\",\"detail\":\"no GPU found\"}\n");
  testutil::LogCapture log;
  // Clearing removes the app's verdict and its file. The prescreen's then shows through, so the
  // answer says "cleared" and client-only at once.
  WebAnswer cleared = env_.Do("DELETE", "/api/client-only");
  EXPECT_EQ(cleared.body,
            "{\"status\":\"cleared\",\"client_only\":true,\"reason\":\"low_memory\",\"detail\":\"8 GB is not "
            "enough\"}\n");
  EXPECT_FALSE(std::filesystem::exists(classify::ClientOnlyPath()));
  EXPECT_THAT(log.Lines(), Contains("Client-only verdict cleared via dashboard — serving re-offered"));
  env_.app->prescreen.reset();
  EXPECT_EQ(env_.Do("DELETE", "/api/client-only").JSON()["client_only"], false);  // a missing file is fine
}

TEST_F(WebUIQualify, OllamaStatusAndFixedAnswers) {
  testutil::ScopedEnv vars;
  // The four variables are unset so that the environment the tests run in does not count as active
  // settings.
  vars.Set("OLLAMA_FLASH_ATTENTION", std::nullopt);
  vars.Set("OLLAMA_KV_CACHE_TYPE", std::nullopt);
  vars.Set("OLLAMA_NUM_PARALLEL", std::nullopt);
  vars.Set("OLLAMA_CONTEXT_LENGTH", std::nullopt);
  auto j = env_.Get("/api/ollama-status").JSON();
  EXPECT_EQ(j["reachable"], true);
  EXPECT_EQ(j["url"], env_.ollama.url());
  EXPECT_EQ(j["system_capable"], true);
  EXPECT_EQ(j["can_start"], false);
  EXPECT_EQ(j["optimization_state"], "none");
  EXPECT_EQ(j["optimizations_total"], 2);
  // nlohmann::json sorts its keys when dumping, so the order here differs from the one the handler
  // writes.
  EXPECT_EQ(j["management"].dump(), R"({"managed":false,"run_mode":"unknown","source":"process environment"})");
  vars.Set("OLLAMA_FLASH_ATTENTION", "1");
  vars.Set("OLLAMA_KV_CACHE_TYPE", "q8_0");
  EXPECT_EQ(env_.Get("/api/ollama-status").JSON()["optimization_state"], "all");
  SetConfiguredModel("qwen3.5:9b");
  auto qwen = env_.Get("/api/ollama-status").JSON();
  // This model brings two more settings that are not in the environment: the two set above are
  // active out of four.
  EXPECT_EQ(qwen["optimization_state"], "partial");
  EXPECT_EQ(qwen["optimizations_active"], 2);
  EXPECT_EQ(qwen["optimizations_total"], 4);

  // A prescreen with neither benchmark flag set makes the machine incapable, and its Reason is
  // passed on as the hardware reason.
  env_.app->prescreen = classify::PrescreenResult{.Reason = "too small"};
  env_.ollama.Stop();
  auto down = env_.Get("/api/ollama-status").JSON();
  EXPECT_EQ(down["reachable"], false);
  EXPECT_EQ(down["system_capable"], false);
  EXPECT_EQ(down["hardware_reason"], "too small");
  // The settings are read from the environment, so they are listed even though the server has
  // stopped.
  EXPECT_TRUE(down.contains("optimizations"));

  WebAnswer enable = env_.Post("/api/update/enable-auto", "");
  EXPECT_EQ(enable.status, 400);
  EXPECT_EQ(enable.body, "{\"error\":\"not supported on this platform\"}\n");
  WebAnswer start = env_.Post("/api/ollama/start", "");
  EXPECT_EQ(start.status, 400);
  EXPECT_EQ(start.JSON()["error"], "automatic Ollama start is only supported on macOS");
}

}  // namespace
}  // namespace vornami::app
