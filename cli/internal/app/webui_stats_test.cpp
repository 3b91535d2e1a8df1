/*
 * Checks the request ring, the activity sums and the HTTP routes over them, at three depths. Ring
 * tests call WebUI directly on an environment whose server is not started; aggregate tests build
 * entries by hand and call the pure functions; route tests start the server and compare status,
 * headers and bodies. One route test sends a real request through the proxy against a fake model
 * server, to show that a finished request arrives in the ring with its trace.
 */
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/webui.h"
#include "app/internal/webui_testing.h"
#include "base/text.h"
#include "capture/capture.h"
#include "httpclient/httpclient.h"
#include "testutil/agent_request.h"
#include "testutil/fake_runner.h"
#include "testutil/log_capture.h"

namespace vornami::app {
namespace {

using namespace std::chrono_literals;
using testing::WebEnv;
using ::testing::Contains;
using ::testing::ElementsAre;

// Gives each record a recognizable speed, so a test can tell from the speed alone which entry was
// read.
connect::RequestStats statsWithTPS(double tps) { return {.InputTokens = 100, .TokensPerSecond = tps}; }

// Reduces a snapshot to its IDs in the order recentEntries returns them, newest first.
std::vector<std::string> ringIDs(WebUI& web) {
  std::vector<std::string> ids;
  for (const auto& e : web.recentEntries()) ids.push_back(e.ID);
  return ids;
}

// Covers the ring in three states: partly filled, just wrapped, and wrapped more than once.
TEST(WebUIRing, NewestFirstAndBoundedAtFifty) {
  WebEnv env({}, /*start=*/false);
  for (int i = 1; i <= 3; ++i) env.web->RecordRequest("r" + std::to_string(i), statsWithTPS(i));
  EXPECT_THAT(ringIDs(*env.web), ElementsAre("r3", "r2", "r1"));
  // Records 4 to 51 bring the total one past the capacity, so exactly one entry, r1, is
  // overwritten.
  for (int i = 4; i <= 51; ++i) env.web->RecordRequest("r" + std::to_string(i), statsWithTPS(i));
  auto ids = ringIDs(*env.web);
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), "r51");
  EXPECT_EQ(ids.back(), "r2");
  // At 130 records the ring has wrapped twice, and the newest no longer sits at the end of the
  // storage. The 50 kept are r81 to r130.
  for (int i = 52; i <= 130; ++i) env.web->RecordRequest("r" + std::to_string(i), statsWithTPS(i));
  ids = ringIDs(*env.web);
  EXPECT_EQ(ids.front(), "r130");
  EXPECT_EQ(ids.back(), "r81");
  // NewestRequest computes its index separately from recentEntries, so it is checked on the
  // wrapped ring too.
  auto newest = env.web->NewestRequest();
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->TokensPerSecond, 130);
  EXPECT_EQ(env.web->RecentRequests().front().ID, "r130");
}

TEST(WebUIRing, TheStatusTakesTheConsumingSpeedFromTheNewestRecentEntry) {
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  // The clock is shared with the lambda, so the test can move the time after the environment has
  // been built.
  WebEnv env({.now = [clock] { return *clock; }}, /*start=*/false);
  env.web->RecordRequest("a", statsWithTPS(42.5));
  EXPECT_EQ(env.app->Status().ConsumingTPS, 42.5);
  *clock -= 61s;  // recorded a minute ago
  // Entry b is stamped 61 seconds back, yet it is the newest by order of recording. The status
  // must read 0: not b's 7, which is too old, and not a fallback to the 42.5 of a.
  env.web->RecordRequest("b", statsWithTPS(7));
  EXPECT_EQ(env.app->Status().ConsumingTPS, 0);
}

// The trace a proxy hands over lives only during its call; the ring keeps
// its own copy.
TEST(WebUIRing, KeepsItsOwnCopyOfTheTrace) {
  WebEnv env({}, /*start=*/false);
  {
    optimize::RequestTrace t;
    t.TotalBytesBefore = 1000;
    t.TotalBytesAfter = 400;
    // The empty stats are enough here, as only the trace is examined.
    env.web->RecordTrace("a", {}, &t);
    // Changing the original after the call would show through if the ring had kept a pointer to
    // it; the expected 1000 proves a copy.
    t.TotalBytesBefore = -1;
  }
  auto entries = env.web->recentEntries();
  ASSERT_TRUE(entries[0].Trace);
  EXPECT_EQ(entries[0].Trace->TotalBytesBefore, 1000);
}

// ---- Aggregates ----

std::shared_ptr<const optimize::RequestTrace> traced(std::function<void(optimize::RequestTrace&)> fill) {
  // Fills the trace while it is still mutable, then hands it out as const, the form in which the
  // ring holds it.
  auto t = std::make_shared<optimize::RequestTrace>();
  fill(*t);
  return t;
}

// Keeps the given order, which the aggregates take as newest first. All entries share one ID,
// since the sums do not look at it.
std::vector<requestStatsEntry> entriesOf(std::vector<std::shared_ptr<const optimize::RequestTrace>> traces) {
  std::vector<requestStatsEntry> out;
  for (auto& t : traces) out.push_back({.ID = "x", .Trace = std::move(t)});
  return out;
}

// Returns null when the stage has no record, which some cases expect. The pointer refers into r,
// so the result must outlive it.
const middlewareAgg* findAgg(const ActivityAggregatesResult& r, std::string_view name) {
  for (const auto& a : r.Middlewares) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

// Each case aggregates a single trace, so one bucket holds 1 and the others 0.
TEST(WebUIActivity, PrefixBucketsAtTheirEdges) {
  struct Case {
    double pct;
    int bucket;  // -1: not counted
  };
  // Values on an edge belong to the upper bucket: 0.2 * 5 = 1 gives bucket 1, while 0.19 * 5 =
  // 0.95 gives 0. At the top, 1.0 gives 5 and 1.7 gives 8, and both are clamped to 4. Zero and
  // negative shares are not samples at all.
  const Case cases[] = {{1.0, 4}, {0.8, 4}, {0.79, 3}, {0.4, 2}, {0.2, 1}, {0.19, 0}, {0.001, 0}, {0, -1}, {-0.5, -1},
                        {1.7, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pct);
    auto r = computeActivityAggregates(entriesOf({traced([&](auto& t) { t.PrefixPreservedPct = c.pct; })}), 10);
    // The trace is sampled even when its prefix share is not counted; the two counters are
    // independent.
    EXPECT_EQ(r.Sampled, 1);
    if (c.bucket < 0) {
      EXPECT_EQ(r.PrefixSamples, 0);
      EXPECT_TRUE(r.PrefixHistogram.empty());
      continue;
    }
    ASSERT_EQ(r.PrefixHistogram.size(), 5u);
    EXPECT_EQ(r.PrefixSamples, 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.PrefixHistogram[i].Count, i == c.bucket ? 1 : 0) << i;
  }
  // Any counted share yields all five buckets, so a single sample is enough to read the labels in
  // order.
  auto r = computeActivityAggregates(entriesOf({traced([](auto& t) { t.PrefixPreservedPct = 0.5; })}), 1);
  std::vector<std::string> labels;
  for (const auto& b : r.PrefixHistogram) labels.push_back(b.Label);
  EXPECT_THAT(labels, ElementsAre("0-20%", "20-40%", "40-60%", "60-80%", "80-100%"));
}

// Each case feeds one trace with only its savings set, so fires and wins come from the byte sums
// and not from a stage's own sign.
TEST(WebUIActivity, SavingsFiresAndWins) {
  struct Case {
    std::string name;
    std::vector<optimize::MWSaving> savings;
    std::string stage;
    // Zero fires and no record are different outcomes: a sum of -40 leaves a record with Fired 0,
    // while 10 and -10 cancel out and leave none.
    int64_t fired, won, saved;  // fired -1: no record
  };
  const Case cases[] = {
      {"one stage named twice", {{"FormatOptimizer", 100}, {"FormatOptimizer", 50}}, "FormatOptimizer", 1, 1, 150},
      {"a new stage that saved", {{"BrandNewStage", 30}}, "BrandNewStage", 1, 1, 30},
      {"a new stage that grew the request", {{"BrandNewStage", -40}}, "BrandNewStage", 0, 0, -40},
      {"a known stage that grew it without its own sign", {{"DedupeToolResults", -5}}, "DedupeToolResults", 0, 0, -5},
      {"a zero sum creates no record", {{"BrandNewStage", 10}, {"BrandNewStage", -10}}, "BrandNewStage", -1, 0, 0},
      {"nothing saved, no own sign", {}, "FormatOptimizer", -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = computeActivityAggregates(entriesOf({traced([&](auto& t) { t.MWSavings = c.savings; })}), 100);
    const middlewareAgg* a = findAgg(r, c.stage);
    if (c.fired < 0) {
      EXPECT_EQ(a, nullptr);
      continue;
    }
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Fired, c.fired);
    EXPECT_EQ(a->Won, c.won);
    EXPECT_EQ(a->BytesSaved, c.saved);
    // Without a fire the rate is expected to be 0, not the NaN that 0 / 0 would give.
    EXPECT_EQ(a->WinRate, c.fired > 0 ? double(c.won) / double(c.fired) : 0);
  }
}

// The savings map stays empty throughout, so a fire can come only from the trace's own fields, and
// no stage may win.
TEST(WebUIActivity, OwnSignsOfEachStage) {
  struct Case {
    std::string stage;
    std::function<void(optimize::RequestTrace&)> fill;
  };
  const Case cases[] = {
      {"EarlyPressureEstimator", [](auto& t) { t.PressureTier = "high"; }},
      {"AggressiveCompressor", [](auto& t) { t.AggressiveFired = true; }},
      {"ToolOptimizer", [](auto& t) { t.ToolCountBefore = 3; }},
      {"SystemReminderStripper", [](auto& t) { t.SystemRemindersKept = 1; }},
      {"SystemPromptSectioner", [](auto& t) { t.SectionsDeferred = {"x"}; }},
      {"SystemPromptSectioner", [](auto& t) { t.RequestInstrInjected = true; }},
      {"ShadowIngest", [](auto& t) { t.ShadowStores = 2; }},
      {"CompositorMiddleware", [](auto& t) { t.CompositorLayersProvided = 1; }},
      {"FormatOptimizer", [](auto& t) { t.FormatBytesSaved = 9; }},
      {"DedupeToolResults", [](auto& t) { t.DuplicateResultsDeduped = 1; }},
      {"ContextCurator", [](auto& t) { t.EffectivePressureTier = "low"; }},
      {"ContextCurator", [](auto& t) { t.SummaryReplacements = 1; }},
      {"FinalBudgetGuard", [](auto& t) { t.FinalBudgetGuardFired = true; }},
  };
  const std::map<std::string, int64_t, std::less<>> none;
  optimize::RequestTrace empty;
  // The baseline: on an empty trace only ModelPromptCurator fires. Without this check, the cases
  // below could pass for a stage that fires regardless of its field.
  for (const auto& name : middlewareNames()) {
    EXPECT_EQ(firedAndWon(name, empty, none).fired, name == "ModelPromptCurator") << name;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    optimize::RequestTrace t;
    c.fill(t);
    firedWon fw = firedAndWon(c.stage, t, none);
    EXPECT_TRUE(fw.fired);
    EXPECT_FALSE(fw.won);
  }
}

// Sums five traces whose fields differ by index, so that each rate and total has a distinct
// expected value.
TEST(WebUIActivity, WindowRatesOrderAndTotals) {
  // 50 entries newest first; only the newest 5 carry traces.
  std::vector<requestStatsEntry> entries;
  for (int i = 0; i < 50; ++i) {
    requestStatsEntry e{.ID = std::to_string(i)};
    if (i < 5) {
      e.Trace = traced([i](auto& t) {
        t.TotalBytesBefore = i == 4 ? 0 : 1000;  // one without a byte count: 0 in the mean
        t.TotalBytesAfter = i == 4 ? 0 : 500;
        t.ShadowStores = 1;
        t.ShadowLookups = i < 2 ? 1 : 0;
        t.AggressiveFired = i < 2;
        t.FinalBudgetGuardFired = i < 2;
        t.MWSavings = {{"ContextCurator", 10}};
      });
    }
    entries.push_back(std::move(e));
  }
  // The window of 10 is larger than the number of traces, so Sampled stops at 5 while Window still
  // reports 10. The 45 entries without a trace change nothing.
  auto r = computeActivityAggregates(entries, 10);
  EXPECT_EQ(r.Sampled, 5);
  EXPECT_EQ(r.Window, 10);
  EXPECT_EQ(r.TotalBytesBefore, 4000);
  EXPECT_EQ(r.TotalBytesAfter, 2000);
  // Four traces keep 500 of 1000 bytes and the fifth adds 0, so the mean is 4 * 0.5 / 5 = 0.4, not
  // the 0.5 that the byte totals would suggest.
  EXPECT_DOUBLE_EQ(r.RetentionMean, 0.4);
  EXPECT_EQ(r.ShadowStores, 5);
  EXPECT_EQ(r.ShadowLookups, 2);
  // One store in each of the five traces and one lookup in the first two: 2 / (5 + 2).
  EXPECT_DOUBLE_EQ(r.ShadowHitRate, 2.0 / 7.0);
  std::vector<std::string> order;
  for (const auto& a : r.Middlewares) order.push_back(a.Name);
  // Fired 5: curator (won) and ModelPromptCurator; 5 also ShadowIngest; ties by name.
  EXPECT_THAT(order, ElementsAre("ContextCurator", "ModelPromptCurator", "ShadowIngest", "AggressiveCompressor",
                                 "FinalBudgetGuard"));
  const middlewareAgg* curator = findAgg(r, "ModelPromptCurator");
  ASSERT_NE(curator, nullptr);
  EXPECT_EQ(curator->FireRate, 1);
  EXPECT_EQ(findAgg(r, "ContextCurator")->WinRate, 1);
  // Fired in the first two of five samples.
  EXPECT_DOUBLE_EQ(findAgg(r, "AggressiveCompressor")->FireRate, 0.4);

  // With more traces than the window allows, sampling stops at the window.
  auto small = computeActivityAggregates(entries, 2);
  EXPECT_EQ(small.Sampled, 2);
}

// Three entries without traces must give the same result as no entries. The window of 0 comes back
// as the default of 100. Comparing the whole string also fixes the key order and the null lists.
TEST(WebUIActivity, NothingTracedIsAllZeroWithNullLists) {
  std::vector<requestStatsEntry> entries(3);
  auto r = computeActivityAggregates(entries, 0);
  base::json::Writer w;
  r.ToJSON(w);
  EXPECT_EQ(w.str(),
            R"({"sampled":0,"window":100,"middlewares":null,"retention_mean":0,"total_bytes_before":0,)"
            R"("total_bytes_after":0,"shadow_hit_rate":0,"shadow_stores":0,"shadow_lookups":0,)"
            R"("prefix_histogram":null,"prefix_samples":0})");
}

// ---- Routes ----

TEST(WebUIStatsRoutes, RequestListAndActivityWindow) {
  // A fixed time with a fractional second lets the timestamp in the JSON be compared exactly,
  // fraction included.
  auto at = std::chrono::system_clock::from_time_t(1'800'000'000) + 123456us;
  WebEnv env({.now = [at] { return at; }});
  // Read before anything is recorded: an empty ring is an empty array, unlike the lists inside the
  // objects, which turn into null.
  auto empty = env.Get("/api/request-stats");
  EXPECT_EQ(empty.body, "{\"requests\":[]}\n");
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(env.Get("/api/activity").JSON()["sampled"], 0);

  optimize::RequestTrace t;
  t.PressureTier = "low";
  env.web->RecordTrace("req-1", {.InputTokens = 40000, .OutputTokens = 12, .ReductionPercent = 75,
                                 .HelperTypes = {"explore"}},
                       &t);
  // Recorded without a trace, so it appears in the request list but not among the activity
  // samples.
  env.web->RecordRequest("req-2", {.InputTokens = 5});
  auto list = env.Get("/api/request-stats").JSON()["requests"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "req-2");
  EXPECT_EQ(list[0]["HelperTypes"], nullptr);
  EXPECT_EQ(list[1]["InputTokens"], 40000);
  EXPECT_EQ(list[1]["HelperTypes"], nlohmann::json::array({"explore"}));
  EXPECT_EQ(list[1]["timestamp"], base::FormatRFC3339Nano(at, true));
  // The trace stays inside the process; the list carries only the stats.
  EXPECT_FALSE(list[1].contains("Trace"));

  // None of these queries holds a positive number, so each falls back to the default window
  // instead of an error. Only req-1 has a trace, hence one sample.
  for (const char* q : {"?n=0", "?n=-4", "?n=abc", "", "?n="}) {
    SCOPED_TRACE(q);
    auto a = env.Get(std::string("/api/activity") + q).JSON();
    EXPECT_EQ(a["window"], 100);
    EXPECT_EQ(a["sampled"], 1);
  }
  // When the parameter is repeated, the first value counts.
  EXPECT_EQ(env.Get("/api/activity?n=7&n=3").JSON()["window"], 7);
  EXPECT_EQ(env.Do("POST", "/api/activity", "{}").status, 405);
}

// The proxy's finished local requests reach the ring with their traces.
TEST(WebUIStatsRoutes, LocalRoadRequestsShowUpWithTheirActivity) {
  WebEnv env;
  // The fake server answers the chat call, so the request runs through the whole proxy without a
  // real model.
  env.ollama.On("/api/chat").Always(testutil::FakeReply::ChatStream({"Hi."}, {.eval_count = 12}));
  ASSERT_THAT(env.app->SetMode("private"), testutil::IsOk());
  std::string addr;
  // The address is empty until the proxy listens, so the test polls for up to 500 * 10 ms = 5
  // seconds, then fails on the assertion below instead of hanging.
  for (int i = 0; i < 500 && addr.empty(); ++i) {
    addr = env.app->ProxyAddr();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(addr.empty());
  httpclient::Client client(httpclient::Options{.disable_keep_alives = true});
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://" + addr + "/v1/messages";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = testutil::AgentRequest(2048, "local:qwen3:8b");
  auto resp = client.Do(base::Context::Background().WithTimeout(30s), req);
  ASSERT_THAT(resp, testutil::IsOk());
  ASSERT_EQ(resp->status, 200);

  // Read without polling: the entry is expected to be in the ring by the time the client has the
  // complete reply.
  auto list = env.Get("/api/request-stats").JSON()["requests"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_GT(list[0]["InputTokens"].get<int64_t>(), 0);
  auto activity = env.Get("/api/activity").JSON();
  EXPECT_EQ(activity["sampled"], 1);
  bool curator = false;
  for (const auto& m : activity["middlewares"]) {
    // This stage fires for any trace, so with one sample its rate must be exactly 1. That makes it
    // a dependable sign that the trace came along with the request.
    if (m["name"] == "ModelPromptCurator") curator = m["fire_rate"] == 1.0;
  }
  EXPECT_TRUE(curator) << activity.dump();
  EXPECT_GT(activity["total_bytes_before"].get<int64_t>(), 0);
}

// The capture state belongs to the process and not to the environment under test, so the variable
// and the switch are both put into a known state first.
TEST(WebUICapture, SwitchReadsBackAndBadBodies) {
  WebEnv env;
  testutil::ScopedEnv vars;
  vars.Set("VORNAMI_CAPTURE", std::nullopt);
  capture::Disable();
  testutil::LogCapture log;
  EXPECT_EQ(env.Get("/api/capture").body, "{\"enabled\":false}\n");
  EXPECT_EQ(env.Post("/api/capture", R"({"enabled":true})").body, "{\"enabled\":true}\n");
  EXPECT_TRUE(capture::Enabled());
  EXPECT_THAT(log.Lines(), Contains("[capture] Request capture enabled via dashboard"));
  // A body without the field counts as false and switches capture off.
  EXPECT_EQ(env.Post("/api/capture", "{}").body, "{\"enabled\":false}\n");
  EXPECT_THAT(log.Lines(), Contains("[capture] Request capture disabled via dashboard"));
  // Cut-off JSON is answered in plain text, not as a JSON error object.
  auto bad = env.Post("/api/capture", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid JSON\n");

  // With the variable set, the reply must show the state in force, which stays on although the
  // request asked for off.
  vars.Set("VORNAMI_CAPTURE", "1");
  EXPECT_EQ(env.Post("/api/capture", R"({"enabled":false})").body, "{\"enabled\":true}\n");
}

TEST(WebUICapture, OpenCapturesMakesAPrivateFolderAndStartsTheFileManager) {
  // Declared before the environment so that it is destroyed after it: the environment holds a
  // pointer to the runner, and its tasks use it. The fake records calls, so no file manager
  // starts.
  testutil::FakeRunner runner;
  WebEnv env({.runner = &runner});
  auto a = env.Post("/api/open-captures", "");
  EXPECT_EQ(a.status, 200);
  auto j = a.JSON();
  EXPECT_EQ(j["status"], "ok");
  const std::string dir = (env.home.path() / "vornami" / "captures").string();
  EXPECT_EQ(j["path"], dir);
  // Checks the exact mode bits: captured requests must not be readable by group or others.
  EXPECT_EQ(testutil::FileMode(dir), 0700u);
  // The runner is called from a background task after the reply, so the test has to wait for it
  // before looking at the calls.
  env.web->waitTasks();
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].argv, ElementsAre("xdg-open", dir));
}

}  // namespace
}  // namespace vornami::app
