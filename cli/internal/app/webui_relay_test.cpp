// The dashboard's relay figures and device login against the fake relay,
// with the caches' clock moved by hand.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/internal/webui_testing.h"
#include "testutil/log_capture.h"

namespace vornami::app {
namespace {

using namespace std::chrono_literals;
using testing::WebAnswer;
using testing::WebEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// The hourly arrays are deliberately shorter than a day, two entries and one, so a test can see
// them come back with 24.
constexpr std::string_view kStats =
    R"({"live":{"active_requests":2,"nodes_serving":1,"nodes_registered":3,"nodes_online":9,"as_of":"now"},)"
    R"("value":{"api_value_cents":125,"tokens_consumed":10,"tokens_served":20,"tokens_saved":5,)"
    R"("tokens_before_compression":15,"balance":7},"hourly_activity":[1,2],"hourly_served":[3],)"
    R"("usage":{"period":"7d","start":"a","end":"b","buckets":[]}})";
// The display name contains markup so that a test can check it reaches the page unchanged.
constexpr std::string_view kNodes =
    R"({"nodes":[{"id":"n1","display_name":"<b>box</b>","online":true,"total_served":4}],"total":1,"online_count":1})";
constexpr std::string_view kAccount =
    R"({"user_id":"u-9","github_login":"octo","avatar_url":"https://a/x.png","created_at":1700000000,"token_count":2})";

// A clock the test moves; every cache age is read from it.
struct ManualClock {
  // Shared, so that the function given to the web UI and Advance work on the same counter; atomic,
  // so that a handler on another thread may read it while the test moves it.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  std::function<std::chrono::system_clock::time_point()> Fn() const {
    // The lambda captures its own copy of the pointer, so it stays valid even if it outlives this
    // object.
    return [ms = ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  // The parameter type converts coarser durations first: Advance(30s) adds 30,000.
  void Advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

// A node whose only interesting answer is CachedNetwork. With figures left empty, the status
// handler would go on to its cache and the relay.
struct FiguresNode final : NodeConnection {
  std::optional<NetworkFigures> figures;
  bool Drain(std::chrono::milliseconds) override { return true; }
  std::string Role() override { return ""; }
  double LastServedTPS() override { return 0; }
  int ActiveTaskCount() override { return 0; }
  std::optional<NetworkFigures> CachedNetwork() override { return figures; }
};

class WebRelay : public ::testing::Test {
 protected:
  ManualClock clock;
  std::unique_ptr<WebEnv> env;

  void SetUp() override {
    WebUIOptions o;
    // The clock has to be in the options before WebEnv is built from them, since the options are
    // moved into it.
    o.now = clock.Fn();
    env = std::make_unique<WebEnv>(std::move(o));
  }
  void TearDown() override {
    std::lock_guard lock(env->app->mu);
    // Drops the node a test may have installed while the environment still exists, under the mutex
    // that guards the server pointer.
    env->app->server.reset();
  }

  // Swaps in a changed copy of the config, the way a completed login does. Only the in-memory
  // config changes, so OnDisk does not see this token.
  void SetToken(std::string token) {
    std::lock_guard lock(env->app->mu);
    auto cfg = std::make_shared<config::Config>(*env->app->cfg);
    cfg->RelayToken = std::move(token);
    env->app->cfg = cfg;
  }
  // Counts the requests the fake relay received on a path. Cached and fetched answers can look
  // alike, so the tests compare this count to tell them apart.
  size_t Hits(std::string_view path) { return env->relay.Requests(path).size(); }
};

// Walks through the handler's sources: a failing relay, a fetched answer, the cached entry up to
// its limit, and finally a connected node.
TEST_F(WebRelay, NetworkStatusFromNodeCacheOrRelay) {
  // Relay down at first: -1, and the failure is not cached.
  env->relay.On("/v1/status").Reply(testutil::FakeReply::Error(503, "down")).Reply(testutil::FakeReply::Error(503, "down"));
  EXPECT_EQ(env->Get("/api/network-status").JSON(), nlohmann::json::parse(R"({"nodes_online":-1})"));
  EXPECT_EQ(env->Get("/api/network-status").JSON()["nodes_online"], -1);
  EXPECT_EQ(Hits("/v1/status"), 2u);

  env->relay.On("/v1/status").Reply(
      testutil::FakeReply::Json(R"({"status":"ok","network_model":"m","network":{"online_nodes":12}})"));
  // A freshly fetched answer carries nodes_online alone; the cached one below has three keys, so
  // the shape also shows which path answered.
  EXPECT_EQ(env->Get("/api/network-status").JSON(), nlohmann::json::parse(R"({"nodes_online":12})"));
  // Served from the entry until it is 30 s old, with the keys it never learnt as 0.
  clock.Advance(29'999ms);
  EXPECT_EQ(env->Get("/api/network-status").JSON(),
            nlohmann::json::parse(R"({"nodes_online":12,"total_tps_capacity":0,"total_concurrent_slots":0})"));
  EXPECT_EQ(Hits("/v1/status"), 3u);
  // The age is now 29,999 + 1 = 30,000 ms, which no longer passes the strict comparison.
  clock.Advance(1ms);
  // The scripted reply is used up. The single key shows a new fetch, and 0 instead of -1 shows
  // that the fetch itself succeeded.
  EXPECT_EQ(env->Get("/api/network-status").JSON(), nlohmann::json::parse(R"({"nodes_online":0})"));
  EXPECT_EQ(Hits("/v1/status"), 4u);

  // A node with pushed figures answers without the relay and without slots.
  auto node = std::make_shared<FiguresNode>();
  node->figures = NodeConnection::NetworkFigures{.OnlineNodes = 40, .TotalCapacity = 812.5};
  {
    std::lock_guard lock(env->app->mu);
    env->app->server = node;
  }
  EXPECT_EQ(env->Get("/api/network-status").JSON(),
            nlohmann::json::parse(R"({"nodes_online":40,"total_tps_capacity":812.5})"));
  // The count has not moved since the last fetch, so the node's figures were used without asking
  // the relay.
  EXPECT_EQ(Hits("/v1/status"), 4u);
}

// Covers both error codes and then the snapshot, which takes precedence over a missing token.
TEST_F(WebRelay, BalanceFromSnapshotOrErrorCode) {
  SetToken("");
  EXPECT_EQ(env->Get("/api/balance").JSON(), nlohmann::json::parse(R"({"error":"no_token"})"));
  SetToken("tok");
  EXPECT_EQ(env->Get("/api/balance").JSON(), nlohmann::json::parse(R"({"error":"balance_not_available"})"));
  // The negative balance checks that the value stays signed on its way into the JSON.
  env->app->SetBalance(CachedBalance{.TokensServed = 1, .TokensSelfServed = 2, .TokensConsumed = 3, .Balance = -4});
  SetToken("");  // a snapshot is shown with or without a token
  EXPECT_EQ(env->Get("/api/balance").JSON(),
            nlohmann::json::parse(
                R"({"tokens_served":1,"tokens_self_served":2,"tokens_consumed":3,"balance":-4})"));
}

// Follows the single statistics entry as page requests and the headless refresh compete for it,
// checking after each step whether the relay was asked.
TEST_F(WebRelay, RelayStatsCachedPerPeriod) {
  SetToken("tok");
  env->relay.On("/v1/user/stats").Always(testutil::FakeReply::Json(std::string(kStats)));
  auto first = env->Get("/api/relay-stats?period=30d");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.JSON()["live"]["nodes_online"], 9);
  // The fixture has two hourly values, yet the page gets a full day of 24.
  EXPECT_EQ(first.JSON()["hourly_activity"].size(), 24u);
  EXPECT_EQ(env->Get("/api/relay-stats?period=30d").body, first.body);
  EXPECT_EQ(Hits("/v1/user/stats"), 1u);
  auto sent = env->relay.Requests("/v1/user/stats");
  EXPECT_EQ(sent[0].query, "period=30d");
  // Statistics need the user's token, unlike the network status request, which is made without
  // one.
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok");

  // One entry keyed by period: switching back and forth asks each time.
  (void)env->Get("/api/relay-stats");
  // A request without a period is sent on as 7d and replaces the 30d entry.
  EXPECT_EQ(env->relay.Requests("/v1/user/stats").back().query, "period=7d");
  (void)env->Get("/api/relay-stats?period=30d");
  // Three requests in all: 30d, then 7d, then 30d again, each one evicting the entry before it.
  EXPECT_EQ(Hits("/v1/user/stats"), 3u);

  // The headless refresh leaves a fresh entry of any period alone, and the
  // cached record is the 30-day one.
  env->web->RefreshRelayStats();
  EXPECT_EQ(Hits("/v1/user/stats"), 3u);
  ASSERT_TRUE(env->web->GetCachedRelayStats());
  EXPECT_EQ(env->web->GetCachedRelayStats()->value.api_value_cents, 125);

  // Exactly the limit since the last store, so the 30d entry is stale and the refresh may replace
  // it.
  clock.Advance(30s);
  env->web->RefreshRelayStats();
  EXPECT_EQ(Hits("/v1/user/stats"), 4u);
  EXPECT_EQ(env->relay.Requests("/v1/user/stats").back().query, "period=7d");
  // The refresh stored "7d": the page's 7-day read is served from it.
  (void)env->Get("/api/relay-stats?period=7d");
  EXPECT_EQ(Hits("/v1/user/stats"), 4u);
}

// Fills all three caches, lets them expire and then breaks the relay. The page must get an error
// rather than old figures, while the old statistics entry stays readable from inside the app.
TEST_F(WebRelay, FailedFetchKeepsTheOldEntry) {
  SetToken("tok");
  env->relay.On("/v1/user/stats").Reply(testutil::FakeReply::Json(std::string(kStats)));
  env->relay.On("/v1/user/nodes").Reply(testutil::FakeReply::Json(std::string(kNodes)));
  env->relay.On("/v1/auth/account").Reply(testutil::FakeReply::Json(std::string(kAccount)));
  ASSERT_EQ(env->Get("/api/relay-stats").JSON()["value"]["balance"], 7);
  ASSERT_EQ(env->Get("/api/user-nodes").JSON()["total"], 1);
  ASSERT_EQ(env->Get("/api/account").JSON()["github_login"], "octo");

  // Sixty seconds is past the 30-second limit and exactly at the account's own, so all three
  // entries are stale in one step.
  clock.Advance(60s);
  for (const char* path : {"/v1/user/stats", "/v1/user/nodes", "/v1/auth/account"}) {
    env->relay.On(path).Always(testutil::FakeReply::Error(500, "boom"));
  }
  for (const char* route : {"/api/relay-stats", "/api/user-nodes", "/api/account"}) {
    SCOPED_TRACE(route);
    auto a = env->Get(route);
    // The relay's 500 does not reach the page as a status; only the error key tells of the
    // failure.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.JSON(), nlohmann::json::parse(R"({"error":"fetch_failed"})"));
  }
  ASSERT_TRUE(env->web->GetCachedRelayStats());  // stale, still there
  // The value 2 comes from the first fixture, so the failed fetch has not overwritten the entry.
  EXPECT_EQ(env->web->GetCachedRelayStats()->live.active_requests, 2);
}

TEST_F(WebRelay, CacheAgesAtTheirEdges) {
  SetToken("tok");
  env->relay.On("/v1/user/nodes").Always(testutil::FakeReply::Json(std::string(kNodes)));
  env->relay.On("/v1/auth/account").Always(testutil::FakeReply::Json(std::string(kAccount)));
  struct Case {
    const char* route;
    const char* relayPath;
    // The limits are written out here instead of taken from the handler's constants, so a change
    // to either limit makes the test fail.
    std::chrono::milliseconds fresh;
  };
  for (const Case& c : {Case{"/api/user-nodes", "/v1/user/nodes", 30s}, Case{"/api/account", "/v1/auth/account", 60s}}) {
    SCOPED_TRACE(c.route);
    auto a = env->Get(c.route);
    ASSERT_EQ(a.status, 200);
    EXPECT_THAT(a.body, Not(HasSubstr("error")));
    // One millisecond short of the limit: 29,999 for the nodes and 59,999 for the account. The
    // clock is not reset between cases, which is harmless because each entry's age counts from its
    // own fetch.
    clock.Advance(c.fresh - 1ms);
    EXPECT_EQ(env->Get(c.route).body, a.body);
    EXPECT_EQ(Hits(c.relayPath), 1u);
    clock.Advance(1ms);  // exactly the limit: stale
    // The relay repeats the same reply, so the body cannot show a refetch; the count of 2 does.
    EXPECT_EQ(env->Get(c.route).body, a.body);
    EXPECT_EQ(Hits(c.relayPath), 2u);
  }
  // The relay's values pass through as data, markup and all.
  EXPECT_EQ(env->Get("/api/user-nodes").JSON()["nodes"][0]["display_name"], "<b>box</b>");
  EXPECT_EQ(env->relay.Requests("/v1/auth/account").back().Header("Authorization"), "Bearer tok");
}

// Removing the token must hide figures fetched with it, even though the clock has not moved and
// every entry is still fresh.
TEST_F(WebRelay, NoTokenWinsOverAFreshEntry) {
  SetToken("tok");
  env->relay.On("/v1/user/stats").Always(testutil::FakeReply::Json(std::string(kStats)));
  env->relay.On("/v1/user/nodes").Always(testutil::FakeReply::Json(std::string(kNodes)));
  env->relay.On("/v1/auth/account").Always(testutil::FakeReply::Json(std::string(kAccount)));
  for (const char* route : {"/api/relay-stats", "/api/user-nodes", "/api/account"}) {
    ASSERT_THAT(env->Get(route).body, Not(HasSubstr("error"))) << route;
  }
  SetToken("");
  for (const char* route : {"/api/relay-stats", "/api/user-nodes", "/api/account"}) {
    EXPECT_EQ(env->Get(route).JSON(), nlohmann::json::parse(R"({"error":"no_token"})")) << route;
  }
  env->web->RefreshRelayStats();
  // The one request is from the filling loop; neither the page read nor the refresh without a
  // token added another.
  EXPECT_EQ(Hits("/v1/user/stats"), 1u);
}

// Read routes refuse POST and the two login routes refuse GET. A body that does not parse is
// turned down before the relay hears of it.
TEST_F(WebRelay, MethodsAndBadBodies) {
  for (const char* route : {"/api/network-status", "/api/balance", "/api/relay-stats", "/api/user-nodes",
                            "/api/account", "/api/auth/status"}) {
    EXPECT_EQ(env->Post(route, "{}").status, 405) << route;
  }
  auto get = env->Get("/api/auth/poll");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
  EXPECT_EQ(env->Get("/api/auth/start").status, 405);
  auto bad = env->Post("/api/auth/poll", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid JSON\n");
  EXPECT_EQ(Hits("/v1/auth/device/poll"), 0u);
}

// Queues one success and one failure, so the same route shows both outcomes in turn.
TEST_F(WebRelay, AuthStartPassesTheLegacyTokenAndRelayFailures) {
  SetToken("old-tok");
  env->relay.On("/v1/auth/device")
      .Reply(testutil::FakeReply::Json(
          R"({"device_code":"dc","user_code":"ABCD-1234","verification_uri":"https://gh/device","expires_in":900,"interval":5})"))
      .Reply(testutil::FakeReply::Error(500, "no"));
  auto a = env->Post("/api/auth/start", "");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.JSON(), nlohmann::json::parse(
                          R"({"device_code":"dc","user_code":"ABCD-1234","verification_uri":"https://gh/device","expires_in":900,"interval":5})"));
  // The token in use when the login starts travels in the request body under the legacy name, not
  // merely as a header.
  EXPECT_THAT(env->relay.Requests("/v1/auth/device")[0].body, HasSubstr(R"("legacy_token":"old-tok")"));
  auto failed = env->Post("/api/auth/start", "");
  // Any relay failure at this step becomes 502, and the error text names the step that failed.
  EXPECT_EQ(failed.status, 502);
  EXPECT_THAT(failed.JSON()["error"].get<std::string>(), HasSubstr("start device flow"));
}

// None of these answers completes a login with a token, so neither the saved nor the running
// config may change.
TEST_F(WebRelay, PollFailuresPendingAndExpiry) {
  struct Case {
    const char* name;
    testutil::FakeReply reply;
    int want;
    std::string wantBody;  // a part of the answer
  };
  // The relay's own status is not copied: its 429 becomes 502. Expiry is recognised in two forms,
  // an expired_token error sent with 400 and a bare 410, and both give the page 410.
  const Case cases[] = {
      {"pending passes on", testutil::FakeReply::Json(R"({"status":"pending","interval":7})"), 200,
       R"("status":"pending")"},
      {"completed without a token changes nothing", testutil::FakeReply::Json(R"({"status":"completed"})"), 200,
       R"("status":"completed")"},
      {"relay error", testutil::FakeReply::Json(R"({"error":{"type":"slow_down","message":"wait"}})", 429), 502,
       "slow_down: wait"},
      {"expired code", testutil::FakeReply::Json(R"({"error":{"type":"expired_token","message":"device code expired"}})", 400),
       410, "device code expired"},
      {"gone", testutil::FakeReply::Text(410, "gone"), 410, "status 410"},
  };
  // Taken before the loop and compared once after it, so a change made by any of the cases would
  // show.
  const std::string before = env->OnDisk().RelayToken;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env->relay.On("/v1/auth/device/poll").Reply(c.reply);
    auto a = env->Post("/api/auth/poll", R"({"device_code":"dc"})");
    EXPECT_EQ(a.status, c.want);
    EXPECT_THAT(a.body, HasSubstr(c.wantBody));
    // Only the device code is sent on to the relay.
    EXPECT_EQ(env->relay.Requests("/v1/auth/device/poll").back().body, R"({"device_code":"dc"})");
  }
  EXPECT_EQ(env->OnDisk().RelayToken, before);
  EXPECT_EQ(env->app->ConfigCopy().RelayToken, before);
}

// Runs a whole login: an account cached under the old token, the completing poll, then checks of
// disk, memory, caches, the background balance fetch and the log.
TEST_F(WebRelay, LoginCompletionStoresIdentityAndHidesTokens) {
  SetToken("");
  // Raised from a background task, hence atomic.
  std::atomic<int> balanceFetches{0};
  env->app->deps.fetchInitialBalance = [&](App&) { ++balanceFetches; };
  // The account cache holds the unlinked account until the login completes.
  SetToken("legacy");
  env->relay.On("/v1/auth/account")
      .Reply(testutil::FakeReply::Json(R"({"user_id":"u-0","github_login":""})"))
      .Always(testutil::FakeReply::Json(std::string(kAccount)));
  // This read puts u-0 into the cache. The clock stays still for the rest of the test, so only the
  // login's reset can bring up the second scripted account.
  EXPECT_EQ(env->Get("/api/account").JSON()["user_id"], "u-0");
  // A token is set, yet the answer is false, because the status goes by the GitHub login.
  EXPECT_EQ(env->Get("/api/auth/status").JSON(),
            nlohmann::json::parse(R"({"authenticated":false,"github_login":"","user_id":""})"));

  env->relay.On("/v1/auth/device/poll")
      .Reply(testutil::FakeReply::Json(
          R"({"status":"complete","token":"new-secret","legacy_token":"legacy-secret","user_id":"u-9","github_login":"octo","nodes_transferred":2})"));
  auto a = env->Post("/api/auth/poll", R"({"device_code":"dc"})");
  ASSERT_EQ(a.status, 200);
  // Compares the whole object, so a token key would fail the test even with an empty value. This
  // poll says "complete" and the later one "completed", which covers both spellings.
  EXPECT_EQ(a.JSON(), nlohmann::json::parse(R"({"status":"complete","user_id":"u-9","github_login":"octo","nodes_transferred":2})"));
  EXPECT_THAT(a.body, Not(HasSubstr("secret")));

  config::Config disk = env->OnDisk();
  EXPECT_EQ(disk.RelayToken, "new-secret");
  EXPECT_EQ(disk.GitHubLogin, "octo");
  EXPECT_EQ(disk.UserID, "u-9");
  EXPECT_EQ(env->app->ConfigCopy().RelayToken, "new-secret");
  EXPECT_EQ(env->Get("/api/auth/status").JSON(),
            nlohmann::json::parse(R"({"authenticated":true,"github_login":"octo","user_id":"u-9"})"));
  // The balance fetch is started in a task, so the count is reliable only once the tasks have
  // finished.
  env->web->waitTasks();
  EXPECT_EQ(balanceFetches.load(), 1);

  // The account entry was emptied: the next read asks the relay with the new token.
  auto account = env->Get("/api/account");
  EXPECT_EQ(account.JSON()["github_login"], "octo");
  EXPECT_EQ(env->relay.Requests("/v1/auth/account").back().Header("Authorization"), "Bearer new-secret");

  // A later completion without identity keeps the stored login and id.
  env->relay.On("/v1/auth/device/poll").Reply(testutil::FakeReply::Json(R"({"status":"completed","token":"newer"})"));
  ASSERT_EQ(env->Post("/api/auth/poll", R"({"device_code":"dc2"})").status, 200);
  EXPECT_EQ(env->OnDisk().RelayToken, "newer");
  EXPECT_EQ(env->Get("/api/auth/status").JSON(),
            nlohmann::json::parse(R"({"authenticated":true,"github_login":"octo","user_id":"u-9"})"));
  // Both tokens of the first login contain the word "secret", so one search per log line covers
  // the two.
  for (const auto& line : env->app->logBuf->Entries()) EXPECT_THAT(line.Message, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace vornami::app
