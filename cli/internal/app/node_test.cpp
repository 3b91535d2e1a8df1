/*
 * Runs a network-mode app against a fake relay and a fake Ollama, and checks what the node says in
 * its hello, how it follows pushed status and balance reports, and which error and notice a failed
 * setup check leaves. NodeEnv holds the shared set-up: its constructor scripts the relay, Classify
 * writes the model choice into the temporary home, Config builds the settings, and Start saves
 * them and switches the app to network mode. Classifications, benchmark results and installed
 * models must be in place before Start, because the checks and the first hello depend on them. The
 * remaining tests cover the approval check on its own, a rebenchmark held midway by HeldSweep, and
 * the initial balance fetch.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/node.h"
#include "app/testing.h"
#include "app/updater.h"
#include "benchmark/result.h"
#include "classify/classification.h"
#include "connect/relay/network_models.h"
#include "optimize/config.h"
#include "serve/wsconn.h"
#include "setup/setup.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/process.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"
#include "websearch/websearch.h"

namespace vornami::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::FakeReply;

using Shown = std::vector<std::pair<std::string, std::string>>;

// Polls every 10 ms on the calling thread. The condition is run without any lock, so it has to
// take whatever locks its reads need.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// The values come back in the hello: maxCtx as max_ctx, 42 as benchmark_tps, the CPU name as
// cpu_name. The one-point curve is there so a test can tell whether the hello carries or leaves
// out context_curve.
benchmark::Result savedResult(const std::string& model, int64_t maxCtx) {
  benchmark::Result r;
  r.BenchmarkVersion = benchmark::kBenchmarkVersion;
  r.Model = model;
  r.Timestamp = "2026-12-01T10:00:00Z";
  r.Hardware.CPUName = "Test CPU";
  r.Hardware.SystemRAMMB = 65536;
  r.Summary.peak_generation_tps = 42;
  r.Summary.max_context_length = maxCtx;
  r.Summary.context_curve = {{.context_length = 4096, .gen_tps = 40, .prompt_eval_tps = 900, .gpu_vram_used_mb = 7000}};
  return r;
}

// A network-mode app with a fake relay and a fake Ollama, the node's waits
// shortened and its notifications recorded.
struct NodeEnv {
  // Members are destroyed in reverse order, so the home, the fakes, the mutex and the recorded
  // values all outlive the app, whose callbacks write to them through this.
  testutil::TempHome home;
  testutil::FakeRelay relay{{.tls = false}};
  testutil::FakeOllama ollama;
  std::mutex mu;
  Shown shown;  // mu
  // The settings of the last connection made, as it was about to run.
  std::optional<websearch::Config> webSearch;                   // mu
  std::shared_ptr<const optimize::OptimizeConfig> optimizeCfg;  // mu
  std::unique_ptr<App> app;

  // The network models cache is shared by the whole process, so it is cleared here and again in
  // the destructor; otherwise one test's list could decide another test's approval check.
  NodeEnv() {
    relay::resetNetworkModelsCacheForTest();
    relay.On("/v1/auth/register").Always(FakeReply::Json(R"({"api_key":"key-1","user_id":"user-1"})", 201));
    relay.On("/v1/nodes/register").Always(FakeReply::Json(R"({"node_id":"node-1","secret":"sec-1"})", 201));
    relay.On("/v1/status").Always(FakeReply::Json(R"({"status":"ok","network":{"online_nodes":3}})"));
    // This list decides approval in these tests: w:8b and h:1b pass, while a classified old:7b is
    // turned down.
    relay.On("/v1/network/models")
        .Always(FakeReply::Json(R"({"worker":{"model":"w:8b","min_tps":5},"helper":{"model":"h:1b","min_tps":5}})"));
  }
  // The app goes first, so it is no longer running when the cache is cleared and cannot fill it
  // again for the next test.
  ~NodeEnv() {
    app.reset();
    relay::resetNetworkModelsCacheForTest();
  }

  // Saves to the default path, so a NodeEnv with its temporary home must already exist. The ASSERT
  // returns from this helper only; the calling test carries on with a failure recorded.
  static void Classify(const std::string& worker, const std::string& helper) {
    classify::Classification c;
    c.WorkerModel = worker;
    c.HelperModel = helper;
    c.Roles = {"worker", "helper"};
    c.Benchmarks = {{.Model = worker, .Role = "worker", .Passed = true}, {.Model = helper, .Role = "helper", .Passed = true}};
    ASSERT_THAT(c.Save(classify::DefaultPath()), testutil::IsOk());
  }

  // Builds the settings without saving them, so a test can change fields before handing them to
  // Start.
  config::Config Config() const {
    config::Config cfg = config::DefaultConfig();
    cfg.RelayURL = relay.url();
    cfg.OllamaURL = ollama.url();
    cfg.ListenPort = testutil::FreeLoopbackPort();
    cfg.NiceOllama = false;
    cfg.PrivacyAccepted = true;
    cfg.TermsAcceptedUse = cfg.TermsAcceptedGive = true;
    cfg.HardwareSurvey = false;
    return cfg;
  }

  // Saves the settings, builds the app and enters network mode. SetMode is expected to succeed
  // even when a setup check fails, since that failure shows up in the status and error text
  // instead. The returned reference is valid until this NodeEnv is destroyed or Start is called
  // again.
  App& Start(config::Config cfg, std::function<base::Status(const setup::RunRequest&)> sweep = {},
             std::shared_ptr<Signal> ready = nullptr) {
    // Saved before cfg is moved into the App below.
    EXPECT_THAT(config::Save(cfg), testutil::IsOk());
    Deps d;
    d.facts = std::make_shared<testing::FakeFacts>();
    d.benchmarks = std::make_shared<testing::FakeBenchmarks>();
    d.opener = std::make_shared<testing::RecordingOpener>();
    d.settle = 1ms;
    d.notify = [this](std::string_view title, std::string_view text) {
      std::lock_guard lock(mu);
      shown.emplace_back(title, text);
    };
    d.startNode = [](App& a, bool privateNode) { return a.startNodeConnection(privateNode); };
    // Called with the connection before it runs. The settings are copied under mu so the test
    // thread can compare them later, and the waits are cut so a reconnect takes milliseconds.
    d.tuneNode = [this](serve::WSConn& c) {
      {
        std::lock_guard lock(mu);
        webSearch = c.WebSearch;
        optimizeCfg = c.OptimizeConfig;
      }
      c.Timings.ReconnectPause = 20ms;
      c.Timings.InitialRetry = 20ms;
      c.Timings.PauseDrain = 1s;
    };
    d.runSweep = std::move(sweep);
    RunOptions opts;
    opts.NodeReady = std::move(ready);
    app = std::make_unique<App>("v-test", std::move(cfg), std::make_shared<LogBuffer>(50), opts, std::move(d));
    EXPECT_THAT(app->SetMode("network"), testutil::IsOk());
    return *app;
  }

  // Returns a copy, so the caller can match against it without holding mu.
  Shown Notifications() {
    std::lock_guard lock(mu);
    return shown;
  }

  // The hello of the n-th node connection, counted from 0, so Hello(1) waits for the first
  // reconnect. Gives null when no peer came and a discarded value when the text is not JSON, since
  // parsing does not throw here; is_object() is false for both.
  nlohmann::json Hello(size_t n) {
    auto peer = relay.WaitPeer("/ws/node", n, 10s);
    EXPECT_TRUE(peer && peer->WaitHandshake(10s));
    if (!peer) return {};
    return nlohmann::json::parse(peer->handshake(), nullptr, false);
  }
};

// Follows one node from its first hello through balance reports, concurrent readers and a dropped
// connection to the stop. The steps build on each other: the balances sent later rely on the bases
// set by the first report.
TEST(NodeSetupTest, RegistersWithItsCapabilitiesAndFollowsStatusAndBalance) {
  NodeEnv env;
  env.ollama.AddModel("w:8b").AddModel("h:1b");
  NodeEnv::Classify("w:8b", "h:1b");
  ASSERT_THAT(benchmark::SaveResult(savedResult("w:8b", 32768)), testutil::IsOk());
  testutil::LogCapture log;
  auto ready = std::make_shared<Signal>();
  App& app = env.Start(env.Config(), {}, ready);

  nlohmann::json hello = env.Hello(0);
  EXPECT_EQ(hello["node_id"], "node-1");
  EXPECT_EQ(hello.value("private", false), false);
  EXPECT_EQ(hello.value("can_auto_update", false), CanAutoUpdateNow());
  const auto& caps = hello["capabilities"];
  EXPECT_EQ(caps["max_ctx"], 32768);  // serve_num_ctx 0: the benchmark's
  EXPECT_EQ(caps["worker_model"], "w:8b");
  EXPECT_EQ(caps["helper_model"], "h:1b");
  EXPECT_EQ(caps["benchmark_tps"], 42);
  // Only the worker has a saved result, so there is one entry although a helper is classified too.
  ASSERT_EQ(caps["model_benchmarks"].size(), 1u);
  EXPECT_EQ(caps["model_benchmarks"][0]["role"], "worker");
  EXPECT_FALSE(caps["model_benchmarks"][0].contains("context_curve"));  // sent only after a rebenchmark
  EXPECT_EQ(caps["cpu_name"], "Test CPU");
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("[serve] using benchmark max context: 32768"));

  ASSERT_TRUE(ready->Wait(10s));
  EXPECT_TRUE(eventually([&] { return app.StatusWord() == "serving"; }));
  EXPECT_THAT(env.Notifications(), IsEmpty());

  auto peer = env.relay.WaitPeer("/ws/node", 0, 1s);
  // The two reports differ in served and consumed tokens (100 and 40, then 150 and 45), so the
  // bases checked below would show 150 and 45 if the second report had replaced them.
  ASSERT_TRUE(peer->Send(
      R"({"type":"status_update","status_update":{"balance":{"tokens_served":100,"tokens_self_served":1,"tokens_consumed":40,"balance":60}}})"));
  ASSERT_TRUE(eventually([&] { return app.GetBalance().has_value(); }));
  ASSERT_TRUE(peer->Send(
      R"({"type":"status_update","status_update":{"balance":{"tokens_served":150,"tokens_self_served":1,"tokens_consumed":45,"balance":105}}})"));
  ASSERT_TRUE(eventually([&] { return app.GetBalance()->Balance == 105; }));
  {
    std::shared_lock lock(app.balanceMu);  // the first snapshot set the bases
    EXPECT_EQ(app.sessionBaseServed, 100);
    EXPECT_EQ(app.sessionBaseConsumed, 40);
  }

  // The balance arrives under the node's status lock and takes the app's
  // lock: status and network readers alongside it must not deadlock.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)app.Status();
      std::shared_ptr<NodeConnection> node;
      {
        // The pointer is copied under app.mu and the lock released before CachedNetwork is called,
        // so this thread does not itself hold the app's lock while entering the node.
        std::lock_guard lock(app.mu);
        node = app.server;
      }
      if (node) (void)node->CachedNetwork();
    }
  });
  // The balances run from 201 to 250, so seeing 250 means the last report got through while the
  // reader was busy. The doubled braces are literal ones for fmt; the single pair takes the
  // number.
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(peer->Send(fmt::format(
        R"({{"type":"status_update","status_update":{{"balance":{{"tokens_served":150,"tokens_self_served":1,"tokens_consumed":45,"balance":{}}},"network":{{"online_nodes":7,"total_capacity":2.5}}}}}})",
        200 + i)));
  }
  EXPECT_TRUE(eventually([&] { return app.GetBalance()->Balance == 250; }));
  stop = true;
  reader.join();
  {
    std::shared_ptr<NodeConnection> node;
    {
      std::lock_guard lock(app.mu);
      node = app.server;
    }
    ASSERT_NE(node, nullptr);
    auto net = node->CachedNetwork();
    ASSERT_TRUE(net.has_value());
    EXPECT_EQ(net->OnlineNodes, 7);
    EXPECT_EQ(net->TotalCapacity, 2.5);
  }

  // A lost connection is an error until the node is back.
  peer->Drop();
  ASSERT_TRUE(env.Hello(1).is_object());
  EXPECT_TRUE(eventually([&] { return app.StatusWord() == "serving"; }));

  // After the stop, reports change nothing.
  ASSERT_THAT(app.SetMode("idle"), testutil::IsOk());
  // A report that arrives after the switch to idle must not turn the status back into an error.
  app.handleServerStatus("error", "late");
  EXPECT_EQ(app.StatusWord(), "idle");
}

// The owner's web and optimizer settings reach the connection that serves
// tasks, not only the proxy.
TEST(NodeSetupTest, TheConnectionGetsTheConfiguredWebAndOptimizerSettings) {
  NodeEnv env;
  env.ollama.AddModel("w:8b").AddModel("h:1b");
  NodeEnv::Classify("w:8b", "h:1b");
  config::Config cfg = env.Config();
  cfg.WebSearchEnabled = false;
  cfg.SearXNGURL = "http://127.0.0.1:1/search";
  cfg.WebSearchProviders = {"searxng", "brave"};
  cfg.WebSearchBraveAPIKey = "brave-key";
  cfg.OptimizeToolsMaxTools = 7;
  cfg.OptimizeContextMaxTokens = 12345;
  // The opposite of the default, so a connection built from default settings could not pass the
  // check below.
  cfg.OptimizeFormatStripComments = !config::DefaultConfig().OptimizeFormatStripComments;
  // Passed as a copy, because cfg is compared again further down.
  App& app = env.Start(cfg);
  ASSERT_TRUE(env.Hello(0).is_object());
  {
    std::lock_guard lock(env.mu);
    ASSERT_TRUE(env.webSearch.has_value());
    EXPECT_FALSE(env.webSearch->Enabled);
    EXPECT_EQ(env.webSearch->SearXNGURL, "http://127.0.0.1:1/search");
    EXPECT_THAT(env.webSearch->Providers, ElementsAre("searxng", "brave"));
    EXPECT_EQ(env.webSearch->BraveAPIKey, "brave-key");
    ASSERT_NE(env.optimizeCfg, nullptr);
    EXPECT_EQ(env.optimizeCfg->ToolsMaxTools, 7);
    EXPECT_EQ(env.optimizeCfg->ContextMaxTokens, 12345);
    EXPECT_EQ(env.optimizeCfg->FormatStripComments, cfg.OptimizeFormatStripComments);
  }
  ASSERT_THAT(app.SetMode("idle"), testutil::IsOk());
}

// Each case breaks one thing only: the first has both models installed but no classification, the
// second has a classification but lacks the helper in Ollama. In both the app stays in network
// mode with its proxy listening and no node connection. The results are read straight after Start
// without waiting, so the checks must finish inside SetMode.
TEST(NodeSetupTest, EachFailedCheckLeavesAConsumerWithItsErrorAndNotice) {
  struct Case {
    std::string name;
    bool classified;
    std::vector<std::string> installed;
    std::string error, notice;
  };
  const std::vector<Case> cases = {
      {"no classification", false, {"w:8b", "h:1b"}, "No model configured — run 'vornami setup' to set up your node",
       "No model configured. Open the vornami dashboard to set up your node."},
      {"helper missing in Ollama", true, {"w:8b"}, "Model 'h:1b' not found in Ollama — run 'ollama pull h:1b'",
       "Model 'h:1b' needs to be downloaded. Open the vornami dashboard to fix."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeEnv env;
    for (const auto& m : c.installed) env.ollama.AddModel(m);
    if (c.classified) NodeEnv::Classify("w:8b", "h:1b");
    App& app = env.Start(env.Config());
    EXPECT_EQ(app.Mode(), "network");
    EXPECT_EQ(app.StatusWord(), "error");
    EXPECT_EQ(app.ErrorText(), c.error);
    EXPECT_THAT(env.Notifications(), ElementsAre(std::pair<std::string, std::string>("Node Setup Required", c.notice)));
    EXPECT_NE(app.ProxyAddr(), "");
    // Declared after env, so the lock is released before env tears the app down.
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.server, nullptr);
  }
}

// old:7b is installed and classified, so only its absence from the relay's list can stop the node.
// It must be stopped before it opens a connection, hence the check for no peers.
TEST(NodeSetupTest, AClassifiedModelTheNetworkDropped) {
  NodeEnv env;
  env.ollama.AddModel("old:7b").AddModel("h:1b");
  NodeEnv::Classify("old:7b", "h:1b");
  App& app = env.Start(env.Config());
  EXPECT_EQ(app.ErrorText(),
            "Model 'old:7b' is no longer an approved network model — run 'vornami setup' to re-benchmark");
  EXPECT_THAT(env.Notifications(),
              ElementsAre(std::pair<std::string, std::string>(
                  "Node Setup Required", "Your node's model is no longer on the network — re-run setup.")));
  EXPECT_TRUE(env.relay.Peers("/ws/node").empty());
}

// The relay answers the hello with a permanent error. That happens after Start has returned, so
// the text is polled for. Unlike a failed setup check, it raises no notification.
TEST(NodeSetupTest, APermanentRejectionBecomesTheStatusError) {
  NodeEnv env;
  env.ollama.AddModel("w:8b").AddModel("h:1b");
  NodeEnv::Classify("w:8b", "h:1b");
  env.relay.SetNodeReply(R"({"type":"error","error":"node banned","permanent":true})");
  App& app = env.Start(env.Config());
  EXPECT_TRUE(eventually([&] {
    return app.ErrorText() == "relay permanently rejected this node: relay rejected hello: node banned";
  })) << app.ErrorText();
  EXPECT_EQ(app.StatusWord(), "error");
  EXPECT_THAT(env.Notifications(), IsEmpty());
}

// A model counts as listed whatever role the network gives it: "p" passes as worker although it is
// the planner's entry, and "w" passes as helper. With both unlisted, as in "x" and "y", the worker
// is named first.
TEST(UnapprovedModelTest, FirstUnlistedOfWorkerThenHelper) {
  relay::NetworkModelsResponse m;
  m.worker = relay::NetworkModelEntry{.model = "w"};
  m.planner = relay::NetworkModelEntry{.model = "p"};
  struct Case {
    std::optional<relay::NetworkModelsResponse> models;
    std::string worker, helper, want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "x", "y", ""},  // no models: no check
      {m, "w", "", ""},
      {m, "p", "w", ""},
      {m, "x", "y", "x"},
      {m, "w", "y", "y"},
      {m, "", "", ""},  // the missing helper entry names "", which is no model
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unapprovedClassifiedModel(c.models, c.worker, c.helper), c.want) << c.worker << "/" << c.helper;
  }
}

// The sweep of a rebenchmark, held until the test lets it finish.
struct HeldSweep {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  int runs = 0;
  setup::RunRequest last;

  // Records the request, then blocks the calling thread until Release. There is no timeout, so a
  // sweep that has started needs that call to end.
  base::Status operator()(const setup::RunRequest& req) {
    std::unique_lock lock(mu);
    ++runs;
    last = req;
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Fail("tier sweep failed");  // a failed sweep still reconnects
  }
  // A timeout ends this helper only, not the test that called it.
  void WaitStarted() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started; }));
  }
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
};

// Drives a rebenchmark from the relay's directive through the pause, the held sweep and the
// reconnect. The second case adds a Smart Pause reason meanwhile, which must outlast the
// rebenchmark's own.
TEST(NodeRebenchmarkTest, ReconnectsWithNewCapabilitiesAndServesAgain) {
  struct Case {
    std::string name;
    std::vector<std::string> monitorReasons;  // Smart Pause's own pause, if any
  };
  for (const auto& c : std::vector<Case>{{"no other pause", {}}, {"Smart Pause holds one", {"gpu_busy"}}}) {
    SCOPED_TRACE(c.name);
    NodeEnv env;
    env.ollama.AddModel("w:8b").AddModel("h:1b");
    NodeEnv::Classify("w:8b", "h:1b");
    ASSERT_THAT(benchmark::SaveResult(savedResult("w:8b", 32768)), testutil::IsOk());
    config::Config cfg = env.Config();
    // Differs from the benchmark's 32768, so max_ctx tells which source was used: 8192 in the
    // first hello, 32768 in the one after the rebenchmark.
    cfg.ServeNumCtx = 8192;
    auto sweep = std::make_shared<HeldSweep>();
    testutil::LogCapture log;
    App& app = env.Start(cfg, [sweep](const setup::RunRequest& r) { return (*sweep)(r); });
    EXPECT_EQ(env.Hello(0)["capabilities"]["max_ctx"], 8192);
    auto first = env.relay.WaitPeer("/ws/node", 0, 1s);
    ASSERT_TRUE(eventually([&] { return app.StatusWord() == "serving"; }));

    const std::string directive = R"({"type":"directives","directives":{"rebenchmark_required":true}})";
    ASSERT_TRUE(first->Send(directive));
    // Makes sure the sweep is running before the directive is sent again; the repeat must be
    // skipped, which the count of one run confirms below.
    sweep->WaitStarted();
    auto pause = first->Next(5s);
    ASSERT_TRUE(pause.has_value());
    EXPECT_EQ(nlohmann::json::parse(*pause)["reasons"], nlohmann::json::array({"rebenchmark"}));
    ASSERT_TRUE(first->Send(directive));
    EXPECT_TRUE(log.WaitFor("[serve] rebenchmark already in progress, skipping", 5s));
    // Set while the sweep is still held, so the reason is in place before the node reconnects.
    if (!c.monitorReasons.empty()) {
      std::lock_guard lock(app.mu);
      app.monitorPaused = true;
      app.monitorReasons = c.monitorReasons;
    }
    sweep->Release();

    nlohmann::json hello = env.Hello(1);
    EXPECT_EQ(hello["capabilities"]["max_ctx"], 32768);  // the benchmark's, over serve_num_ctx
    EXPECT_TRUE(hello["capabilities"]["model_benchmarks"][0].contains("context_curve"));
    EXPECT_TRUE(log.WaitFor("[serve] rebenchmark sweep error: tier sweep failed", 5s));
    {
      std::lock_guard lock(sweep->mu);
      EXPECT_EQ(sweep->runs, 1);
      EXPECT_TRUE(sweep->last.Force);
      EXPECT_EQ(sweep->last.Mode, 0);
      EXPECT_EQ(sweep->last.RelayURL, env.relay.url());
      EXPECT_EQ(sweep->last.OllamaURL, env.ollama.url());
    }
    auto second = env.relay.WaitPeer("/ws/node", 1, 1s);
    // Waits briefly for whatever follows the second hello. With no other pause, silence or any
    // message other than a pause is fine.
    auto next = second->Next(500ms);
    if (c.monitorReasons.empty()) {
      // Nothing holds the node back: no pause follows the new welcome.
      EXPECT_FALSE(next.has_value() && next->find("\"pause\"") != std::string::npos) << *next;
      EXPECT_TRUE(eventually([&] { return app.StatusWord() == "serving"; }));
    } else {
      ASSERT_TRUE(next.has_value());
      // An exact match: gpu_busy alone, with the rebenchmark reason gone.
      EXPECT_EQ(nlohmann::json::parse(*next)["reasons"], nlohmann::json(c.monitorReasons));
    }
    ASSERT_THAT(app.SetMode("idle"), testutil::IsOk());
  }
}

// Builds the App directly and does not enter network mode, so the balance here comes from the
// explicit fetches alone.
TEST(NodeBalanceTest, InitialFetchNeedsATokenAndKeepsTheSnapshotOnFailure) {
  NodeEnv env;
  config::Config cfg = env.Config();
  EXPECT_THAT(config::Save(cfg), testutil::IsOk());
  App app("v-test", cfg, std::make_shared<LogBuffer>(10), {}, Deps{});
  app.fetchInitialBalance();  // no token: nothing asked
  EXPECT_FALSE(app.GetBalance().has_value());
  EXPECT_TRUE(env.relay.Requests("/v1/ledger/balance").empty());

  app.cfg->RelayToken = "tok";
  env.relay.On("/v1/ledger/balance")
      .Reply(FakeReply::Json(R"({"tokens_served":7,"tokens_self_served":0,"tokens_consumed":3,"balance":4})"));
  app.fetchInitialBalance();
  ASSERT_TRUE(app.GetBalance().has_value());
  EXPECT_EQ(app.GetBalance()->Balance, 4);

  testutil::LogCapture log;
  // The failed fetch is logged and leaves the earlier balance of 4 in place.
  env.relay.On("/v1/ledger/balance").Reply(FakeReply::Json(R"({"error":"down"})", 500));
  app.fetchInitialBalance();
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("[app] initial balance fetch failed: "));
  EXPECT_EQ(app.GetBalance()->Balance, 4);
}

}  // namespace
}  // namespace vornami::app
