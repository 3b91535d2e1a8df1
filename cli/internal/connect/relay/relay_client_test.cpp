/*
 * Drives a RelayClient against FakeRelay, an HTTP server started inside the test, and checks both
 * sides of each exchange: the result the caller gets and the request the fake recorded. Fixture
 * tests queue replies by path with On(...).Reply(...), call the client, then read the requests
 * back in arrival order. Clients made by the fixture share one transport that trusts the fake's
 * certificate, so equal remote ports mean a reused connection. The plain tests cover the address
 * rule, certificate refusal and the wording of errors without that fixture. A derived fixture adds
 * a reverse tunnel and counts its in-flight slots around each answer.
 */
#include "connect/relay/relay_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "connect/relay/tunnel.h"
#include "testutil/log_capture.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"
#include "timingprofile/timingprofile.h"

namespace vornami::relay {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testutil::FakeRelay;
using testutil::LogCapture;
using testutil::FakeReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The log checks search the captured text for this exact string, so it has to be distinctive
// enough not to turn up there by chance.
constexpr const char* kToken = "tok-secret-1234";

// Builds a separate transport that keeps the production settings except for the trusted
// certificate and the header wait. Because it is a new client on each call, its idle connections
// are not shared with RelayTransport() or with another test's transport.
std::shared_ptr<httpclient::Client> TransportFor(const FakeRelay& relay,
                                                 std::chrono::milliseconds header_timeout = 30s) {
  auto o = RelayTransportOptions();
  o.test_ca_pem = relay.ca_pem();
  o.response_header_timeout = header_timeout;
  return std::make_shared<httpclient::Client>(o);
}

// Members are built in declaration order, and transport_ needs the certificate of relay_, so
// relay_ must stay declared before it. Each test gets a new fixture, hence its own fake, request
// record and connections.
class RelayClientTest : public ::testing::Test {
 protected:
  // Timing profiles are a process-wide switch that other tests turn on.
  void SetUp() override {
    // The variable is unset and the switch reset before each test, since SendMessageHeadersAndBody
    // expects no X-Vornami-Timing-Profile header until it calls Enable() itself.
    env_.Set("VORNAMI_TIMING_PROFILE", std::nullopt);
    timingprofile::ResetForTest();
  }
  void TearDown() override { timingprofile::ResetForTest(); }

  // Sets the shared transport on the client. Without it the client would fall back to the process
  // transport, which does not trust the fake's certificate, as AnUntrustedCertificateIsRefused
  // shows.
  RelayClient Client(std::string key = kToken) {
    RelayClient c = NewRelayClient(relay_.url(), std::move(key));
    c.Transport = transport_;
    return c;
  }

  testutil::ScopedEnv env_;
  FakeRelay relay_;
  std::shared_ptr<httpclient::Client> transport_ = TransportFor(relay_);
};

// ---- Routes ----

TEST_F(RelayClientTest, EveryRouteSendsItsRequestAndDecodesItsAnswer) {
  // The reply carries an unknown member and text after the closing brace, and GetStatus must still
  // succeed. The request total of 9000000000 does not fit in 32 bits, so a narrower field would
  // fail the check below.
  relay_.On("/v1/status").Reply(FakeReply::Json(
      R"({"status":"ok","version":"1.2","network_model":"qwen3.5:9b","network":{"online_nodes":4,)"
      R"("reliability":{"total_requests":9000000000,"success_rate":0.97,"avg_ttft_ms":850.5,"avg_tps":41.2}},)"
      R"("unknown":[1]} trailing)"));
  relay_.On("/v1/network/models").Reply(FakeReply::Json(
      R"({"worker":{"model":"qwen3.5:9b","min_tps":10,"min_ctx":32768,)"
      R"("variants":[{"tag":"qwen3.5:9b-q4_K_M","hardware":"default","capabilities":["text"]}]}})"));
  relay_.On("/v1/eval").Reply(FakeReply::Json("{}"));
  relay_.On("/v1/eval/baseline").Reply(FakeReply::Json(
      R"({"found":true,"role":"worker","model":"qwen3:8b","basics_score":{"numerator":3,"denominator":4},)"
      R"("livereplay_score":{"numerator":1,"denominator":2},"eval_suite_version":7})"));
  // The figures cover both ends of the range: tokens_served is above the 32-bit limit, and the
  // balance is negative because a user can consume more than they served.
  relay_.On("/v1/ledger/balance").Reply(FakeReply::Json(
      R"({"tokens_served":5000000000,"tokens_self_served":2,"tokens_consumed":3,"balance":-4,"active_requests":1})"));
  relay_.On("/v1/whoami").Reply(FakeReply::Json(R"({"user_id":"u_1","source":"github"})"));
  relay_.On("/v1/ledger/reset-active").Reply(FakeReply::Json("{}"));
  // The body is empty and Cancel must still succeed: status 200 alone settles it, with nothing
  // decoded.
  relay_.On("/v1/cancel").Reply(FakeReply::Json(""));
  relay_.On("/v1/user/stats").Reply(FakeReply::Json(
      R"({"live":{"active_requests":2,"nodes_serving":1,"nodes_registered":3,"nodes_online":2,"as_of":"t"},)"
      R"("value":{"api_value_cents":120,"balance":9},"hourly_activity":[5],)"
      R"("usage":{"period":"7d","buckets":[{"date":"2026-01-01","consumed":1,"served":2}]}})"));
  relay_.On("/v1/user/nodes").Reply(FakeReply::Json(
      R"({"nodes":[{"id":"n1","display_name":"box","online":true,"total_served":12}],"total":1,"online_count":1})"));

  RelayClient c = Client();
  auto ctx = Context::Background();

  auto status = c.GetStatus();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->network.online_nodes, 4);
  ASSERT_TRUE(status->network.reliability);
  EXPECT_EQ(status->network.reliability->total_requests, 9000000000);
  EXPECT_DOUBLE_EQ(status->network.reliability->avg_tps, 41.2);

  auto models = c.GetNetworkModels();
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_TRUE(models->worker);
  EXPECT_EQ(models->worker->variants.at(0).tag, "qwen3.5:9b-q4_K_M");
  // The reply names only "worker", so a role the relay leaves out must stay empty rather than
  // become a default record.
  EXPECT_FALSE(models->planner);

  // schema_version is left unset on purpose; the body check at the end of the test expects the
  // client to send 1 in its place.
  protocol::EvalSubmission sub{.model = "qwen3:8b", .role = {"worker"}, .eval_suite_version = 7};
  ASSERT_TRUE(c.SubmitEval(ctx, sub));

  auto baseline = c.GetEvalBaseline(ctx, "worker", "qwen3:8b", 7);
  ASSERT_TRUE(baseline) << baseline.error().message();
  EXPECT_TRUE(baseline->found);
  EXPECT_EQ(baseline->basics_score.numerator, 3);

  auto balance = c.GetBalance();
  ASSERT_TRUE(balance) << balance.error().message();
  EXPECT_EQ(balance->tokens_served, 5000000000);
  EXPECT_EQ(balance->balance, -4);

  auto who = c.Whoami(ctx);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->user_id, "u_1");

  ASSERT_TRUE(c.ResetActive());
  ASSERT_TRUE(c.Cancel("req_42"));

  auto stats = c.GetUserStats("7d");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->live.nodes_registered, 3);
  EXPECT_EQ(stats->hourly_activity[0], 5);
  EXPECT_EQ(stats->usage.buckets.at(0).served, 2);

  auto nodes = c.GetUserNodes(ctx);
  ASSERT_TRUE(nodes) << nodes.error().message();
  EXPECT_EQ(nodes->nodes.at(0).display_name, "box");

  // Preflight asks /v1/status a second time. The reply queued above was used up by GetStatus, so
  // this one shows 1 online node instead of 4.
  auto pre = c.Preflight();
  ASSERT_TRUE(pre) << pre.error().message();  // the fake's built-in status
  EXPECT_EQ(pre->online_nodes, 1);
  EXPECT_EQ(pre->network_model, "qwen3.5:9b");

  // What went out, in order.
  struct Want {
    const char* method;
    const char* path;
    const char* query;
    bool bearer;
    const char* body;  // nullptr: not checked
  };
  // The order must match the calls above, with Preflight's status request as the last row. The
  // query column also fixes the encoding: parameters are sorted by name and the ":" of "qwen3:8b"
  // becomes %3A.
  const Want wants[] = {
      {"GET", "/v1/status", "", false, ""},
      {"GET", "/v1/network/models", "", false, ""},
      {"POST", "/v1/eval", "", true, nullptr},
      {"GET", "/v1/eval/baseline", "model=qwen3%3A8b&role=worker&suite_version=7", false, ""},
      {"GET", "/v1/ledger/balance", "", true, ""},
      {"GET", "/v1/whoami", "", true, ""},
      {"POST", "/v1/ledger/reset-active", "", true, ""},
      {"POST", "/v1/cancel", "", true, R"({"request_id":"req_42"})"},
      {"GET", "/v1/user/stats", "period=7d", true, ""},
      {"GET", "/v1/user/nodes", "", true, ""},
      {"GET", "/v1/status", "", false, ""},
  };
  auto got = relay_.Requests();
  // This has to stop the test on a mismatch, because the loop indexes wants by the number of
  // requests received and would run past its end if there were more.
  ASSERT_EQ(got.size(), std::size(wants));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(wants[i].path);
    EXPECT_EQ(got[i].method, wants[i].method);
    EXPECT_EQ(got[i].path, wants[i].path);
    EXPECT_EQ(got[i].query, wants[i].query);
    // The client holds a key throughout, so the rows marked false prove that the status, models
    // and baseline routes leave it out, not merely that none was set.
    if (wants[i].bearer) {
      EXPECT_EQ(got[i].Header("Authorization"), std::string("Bearer ") + kToken);
    } else {
      EXPECT_FALSE(got[i].HasHeader("Authorization"));
    }
    if (wants[i].body) {
      EXPECT_EQ(got[i].body, wants[i].body);
    }
    // Content-Type is expected only with a body; reset-active is a POST without one and is not
    // checked for it.
    if (!got[i].body.empty()) {
      EXPECT_EQ(got[i].Header("Content-Type"), "application/json");
    }
  }
  // The submission goes out with schema version 1 when it had none.
  EXPECT_THAT(got[2].body, HasSubstr(R"("schema_version":1)"));
  // One kept-alive connection carried them all.
  for (const auto& r : got) EXPECT_EQ(r.remote_port, got[0].remote_port) << r.path;
}

// Runs the same failures through each listed route: a status other than 200, a wrongly typed
// answer, a blank answer, and a relay that refuses connections. SubmitEval is checked apart at the
// end because its error also quotes the refusal's body.
TEST_F(RelayClientTest, EveryRouteWordsItsFailures) {
  struct Route {
    const char* name;
    const char* path;
    std::function<base::Status(const RelayClient&)> call;
  };
  auto ctx = Context::Background();
  // Drops the decoded value and keeps the error, so calls with different result types fit the one
  // signature in Route.
  auto status = [](auto r) -> base::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Route routes[] = {
      {"relay status", "/v1/status", [&](const RelayClient& c) { return status(c.GetStatus()); }},
      {"relay network models", "/v1/network/models",
       [&](const RelayClient& c) { return status(c.GetNetworkModels()); }},
      {"relay eval baseline", "/v1/eval/baseline",
       [&](const RelayClient& c) { return status(c.GetEvalBaseline(ctx, "", "", 0)); }},
      {"relay balance", "/v1/ledger/balance", [&](const RelayClient& c) { return status(c.GetBalance()); }},
      {"relay whoami", "/v1/whoami", [&](const RelayClient& c) { return status(c.Whoami(ctx)); }},
      {"relay reset-active", "/v1/ledger/reset-active", [&](const RelayClient& c) { return c.ResetActive(); }},
      {"relay cancel", "/v1/cancel", [&](const RelayClient& c) { return c.Cancel("r"); }},
      {"relay user-stats", "/v1/user/stats", [&](const RelayClient& c) { return status(c.GetUserStats("")); }},
      {"relay user-nodes", "/v1/user/nodes", [&](const RelayClient& c) { return status(c.GetUserNodes(ctx)); }},
  };
  // Runs parallel to routes, index by index, and must change along with it. The two false entries
  // are reset-active and cancel, whose answers are not decoded.
  const bool has_decode[] = {true, true, true, true, true, false, false, true, true};
  RelayClient c = Client();
  for (size_t i = 0; i < std::size(routes); ++i) {
    const Route& r = routes[i];
    SCOPED_TRACE(r.name);
    // Any status but 200 fails without the body.
    relay_.On(r.path).Reply(FakeReply::Json(R"({"ok":true})", 201));
    auto st = r.call(c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string(r.name) + ": HTTP 201");
    // One body serves all the decoding routes because it gives each a member of the wrong type: a
    // number for "network" breaks the status, an array for "worker" the models, a string for
    // "nodes" the node list, and so on.
    if (has_decode[i]) {
      relay_.On(r.path).Reply(FakeReply::Json(R"({"nodes":"x","network":7,"found":"x","balance":"x",)"
                                              R"("user_id":5,"worker":[],"live":1})"));
      st = r.call(c);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), StartsWith(std::string(r.name) + ": decode: "));
      // Blanks alone count as an empty answer, so the message is the one for input that ended too
      // soon, not one about a wrong type.
      relay_.On(r.path).Reply(FakeReply::Json("  "));
      st = r.call(c);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), std::string(r.name) + ": decode: unexpected end of JSON input");
    }
  }
  // A relay that is not there: the transport's failure behind the route's name.
  FakeRelay gone;
  // The URL and certificate are taken while the fake still runs. Stopping it afterwards leaves an
  // address where nothing listens, which gives "connection refused" rather than a bad URL.
  RelayClient dead = NewRelayClient(gone.url(), kToken);
  dead.Transport = TransportFor(gone);
  gone.Stop();
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    auto st = r.call(dead);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(std::string(r.name) + ": "));
    EXPECT_THAT(st.error().message(), HasSubstr("connection refused"));
  }
  // SubmitEval reads the start of a refusal into its error.
  relay_.On("/v1/eval").Reply(FakeReply::Text(422, std::string(5000, 'x')));
  // The refusal is 5000 bytes long and the error keeps the first 4096, so a huge error page cannot
  // flood the message.
  auto st = c.SubmitEval(ctx, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay eval: HTTP 422: " + std::string(4096, 'x'));
}

TEST_F(RelayClientTest, QueriesOfStatsAndBaseline) {
  RelayClient c = Client();
  auto ctx = Context::Background();
  relay_.On("/v1/user/stats").Always(FakeReply::Json("{}"));
  relay_.On("/v1/eval/baseline").Always(FakeReply::Json("{}"));
  // An empty period sends no query at all, rather than "period=".
  ASSERT_TRUE(c.GetUserStats(""));
  ASSERT_TRUE(c.GetUserStats("30d&x=1"));
  ASSERT_TRUE(c.GetEvalBaseline(ctx, "", "", 0));
  ASSERT_TRUE(c.GetEvalBaseline(ctx, "helper", "a b", -1));
  auto stats = relay_.Requests("/v1/user/stats");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].query, "");
  // Escaped: a period cannot add parameters of its own.
  EXPECT_EQ(stats[1].query, "period=30d%26x%3D1");
  auto base = relay_.Requests("/v1/eval/baseline");
  ASSERT_EQ(base.size(), 2u);
  // The role is sent even when empty, while an empty model and a suite version of 0 are left out.
  // The next call shows that -1 is left out too, so only a positive version such as 7 reaches the
  // relay.
  EXPECT_EQ(base[0].query, "role=");
  EXPECT_EQ(base[1].query, "model=a+b&role=helper");
}

TEST_F(RelayClientTest, BaseURLs) {
  // Empty: the relay's own host. Nothing is sent here; only the address.
  EXPECT_EQ(NewRelayClient("", "k").BaseURL, config::DefaultRelayURL());
  // A trailing "/" is kept, so the route follows a second "/".
  RelayClient c = NewRelayClient(relay_.url() + "/", "k");
  c.Transport = transport_;
  relay_.On("//v1/status").Reply(FakeReply::Json("{}"));
  // Success here depends on the path: the reply is queued under "//v1/status", so a client that
  // joined the slashes would ask for a different route than the one recorded below.
  ASSERT_TRUE(c.GetStatus());
  EXPECT_EQ(relay_.Requests().back().path, "//v1/status");
}

// The token goes only to https addresses and to plain http on this machine.
TEST(RelayClientURLRuleTest, CredentialsNeverGoToAPlainRemoteAddress) {
  // Starts capturing before the first call, so the check for the token covers what each refused
  // call logs.
  LogCapture logs;
  auto ctx = Context::Background();
  RelayClient c = NewRelayClient("http://relay.example.com", kToken);
  auto st = c.SendMessage(ctx, "{}", "", 0, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay: create request: relay_url must use HTTPS: \"http://relay.example.com\"");
  auto who = c.Whoami(ctx);
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().message(), "relay whoami: relay_url must use HTTPS: \"http://relay.example.com\"");
  // These calls check only that each fails; the two above pin the wording, which differs because a
  // post says "create request" and the others give their route's name.
  EXPECT_FALSE(c.GetBalance());
  EXPECT_FALSE(c.ResetActive());
  EXPECT_FALSE(c.Cancel("r"));
  EXPECT_FALSE(c.GetUserStats(""));
  EXPECT_FALSE(c.GetUserNodes(ctx));
  EXPECT_FALSE(c.SubmitEval(ctx, {}));
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr(kToken)));

  // Plain http to 127.0.0.1 is allowed (a local relay).
  FakeRelay plain({.tls = false});
  RelayClient local = NewRelayClient(plain.url(), kToken);
  // No reply was set for this route, so the 404 comes from the fake itself. Getting it proves that
  // the request passed the address rule and went out, which the recorded request confirms.
  ASSERT_TRUE(local.Whoami(ctx).error().message() == "relay whoami: HTTP 404");
  EXPECT_EQ(plain.Requests("/v1/whoami").size(), 1u);
}

TEST(RelayClientTLSTest, AnUntrustedCertificateIsRefused) {
  FakeRelay relay;
  RelayClient c = NewRelayClient(relay.url(), kToken);  // the system's trust store
  // No Transport is set, so this goes through the process transport and the system's trust store,
  // where the fake's certificate is unknown. Only the start of the message is compared; the rest
  // is the TLS failure's own text.
  auto st = c.GetStatus();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("relay status: Get \"" + relay.url() + "/v1/status\": "));
  // The handshake fails before any HTTP is sent, so the fake must have recorded no request.
  EXPECT_TRUE(relay.Requests().empty());
}

// ---- Errors of a refused post ----

TEST(RelayErrorTest, ParseRelayError) {
  struct Case {
    int status;
    const char* retry_after;  // nullptr: no header
    std::string body;
    std::string message;
    int wait;
    std::string text;
  };
  const std::string long_body(5000, 'b');
  // Retry-After counts only for 429 and 503: the 408 row sends "9" and still expects a wait of 0.
  // Zero, negative values and HTTP dates also give 0 and the wording without a wait. Longer waits
  // are written in minutes and seconds, so 90 becomes 1m30s. The body is quoted only for statuses
  // without a wording of their own, so the "x" of the 401 row disappears.
  const Case cases[] = {
      {401, nullptr, "x", "authentication failed — check your API key", 0,
       "relay: authentication failed — check your API key"},
      {408, "9", "", "request timed out waiting in queue — try again", 0,
       "relay: request timed out waiting in queue — try again"},
      {413, nullptr, "", "request payload too large — reduce message history or context size", 0,
       "relay: request payload too large — reduce message history or context size"},
      {429, "30", "", "rate limited — retry after 30s", 30, "relay: rate limited — retry after 30s (retry after 30s)"},
      {429, nullptr, "", "rate limited", 0, "relay: rate limited"},
      {429, "90", "", "rate limited — retry after 1m30s", 90,
       "relay: rate limited — retry after 1m30s (retry after 1m30s)"},
      {503, "0", "", "service unavailable — no compute nodes available", 0,
       "relay: service unavailable — no compute nodes available"},
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", "", "service unavailable — no compute nodes available", 0,
       "relay: service unavailable — no compute nodes available"},
      {503, "-5", "", "service unavailable — no compute nodes available", 0,
       "relay: service unavailable — no compute nodes available"},
      {503, "12", "", "no compute nodes available — retry after 12s", 12,
       "relay: no compute nodes available — retry after 12s (retry after 12s)"},
      {404, nullptr, "no such route", "unexpected status 404: no such route", 0,
       "relay: unexpected status 404: no such route"},
      {404, nullptr, "", "unexpected status 404", 0, "relay: unexpected status 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    httpclient::Headers h;
    if (c.retry_after) h.emplace_back("retry-after", c.retry_after);
    RelayError e = parseRelayError(c.status, h, c.body);
    EXPECT_EQ(e.StatusCode, c.status);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.RetryAfter, std::chrono::seconds(c.wait));
    EXPECT_EQ(e.Text(), c.text);
  }
  struct Class {
    int status;
    bool permanent;
    const char* taxonomy;
  };
  // 500 and 404 are "uncertain" and yet not permanent: IsPermanent() is true only for 401 and 413,
  // so a caller cannot treat "not transient" as "do not retry".
  for (const Class& c : {Class{401, true, "permanent"}, Class{413, true, "permanent"},
                         Class{408, false, "transient"}, Class{429, false, "transient"},
                         Class{503, false, "transient"}, Class{500, false, "uncertain"},
                         Class{404, false, "uncertain"}}) {
    RelayError e{.StatusCode = c.status};
    EXPECT_EQ(e.IsPermanent(), c.permanent) << c.status;
    EXPECT_EQ(e.TaxonomyClass(), c.taxonomy) << c.status;
  }
}

TEST_F(RelayClientTest, RefusedPostsCarryTheRelaysMessage) {
  LogCapture logs;
  struct Case {
    FakeReply reply;
    std::string text;
    int status;
  };
  std::vector<Case> cases;
  cases.push_back({FakeReply::Json("{}", 429).Header("Retry-After", "30"),
                   "relay: rate limited — retry after 30s (retry after 30s)", 429});
  cases.push_back({FakeReply::Json("{}", 401), "relay: authentication failed — check your API key", 401});
  cases.push_back({FakeReply::Json("{}", 408), "relay: request timed out waiting in queue — try again", 408});
  cases.push_back({FakeReply::Json("{}", 413),
                   "relay: request payload too large — reduce message history or context size", 413});
  cases.push_back({FakeReply::Json("{}", 503).Header("Retry-After", "0"),
                   "relay: service unavailable — no compute nodes available", 503});
  cases.push_back({FakeReply::Text(404, "not here"), "relay: unexpected status 404: not here", 404});
  cases.push_back({FakeReply::Text(404, ""), "relay: unexpected status 404", 404});
  // As with SubmitEval, 6000 bytes of refusal are cut to 4096 before they enter the message.
  cases.push_back({FakeReply::Text(500, std::string(6000, 'z')),
                   "relay: unexpected status 500: " + std::string(4096, 'z'), 500});
  RelayClient c = Client();
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    relay_.On("/v1/messages").Reply(tc.reply);
    RelayError refused;
    // The error result carries only text, so the status is returned through `refused`; a caller
    // that wants to choose by status or wait needs that argument.
    auto st = c.SendMessage(Context::Background(), "{}", "req_abcdefghijklmnop", 0, 0, &refused);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.text);
    EXPECT_EQ(refused.StatusCode, tc.status);
  }
  const std::string log = logs.Text();
  // The request id is shortened in the log to its first 12 characters and an ellipsis, and the
  // envelope appears only as its size: "{}" is 2 bytes.
  EXPECT_THAT(log, HasSubstr("[relay] → POST /v1/messages (req=req_abcdefgh…, vornami envelope, 2 bytes)"));
  EXPECT_THAT(log, HasSubstr("[relay] ← HTTP 429: rate limited — retry after 30s"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(kToken)));
}

// ---- Posting a message ----

TEST_F(RelayClientTest, SendMessageHeadersAndBody) {
  RelayClient c = Client();
  auto stream = c.SendMessage(Context::Background(), R"({"protocol_version":3})", "", 1234, 56);
  ASSERT_TRUE(stream) << stream.error().message();
  std::string body;
  // Two different things end this loop: an error makes the result false, while a clean end gives a
  // true result holding nullopt. Only the inner check tells the second apart.
  while (auto chunk = (*stream)->Read()) {
    if (!*chunk) break;
    body += **chunk;
  }
  (*stream)->Close();
  EXPECT_THAT(body, HasSubstr("event: text_delta\ndata: {\"protocol_version\":3,\"frame_type\":\"text_delta\""));
  EXPECT_THAT(body, HasSubstr("event: done\n"));

  // The returned stream is a temporary, so its destructor closes the answer at the end of the
  // statement. Zero for either figure means unknown and must leave its header out, as the checks
  // on sent[1] show.
  ASSERT_TRUE(c.SendMessage(Context::Background(), "{}", "", 0, 0));  // neither figure
  auto sent = relay_.Requests("/v1/messages");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"protocol_version":3})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(sent[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent[0].Header("X-Vornami-Original-Tokens"), "1234");
  EXPECT_EQ(sent[0].Header("X-Vornami-Prefix-Preserved-Pct"), "56");
  EXPECT_FALSE(sent[0].HasHeader("X-Vornami-CLI-Tunnel-ID"));
  EXPECT_FALSE(sent[1].HasHeader("X-Vornami-Original-Tokens"));
  EXPECT_FALSE(sent[1].HasHeader("X-Vornami-Prefix-Preserved-Pct"));
  EXPECT_FALSE(sent[1].HasHeader("X-Vornami-Timing-Profile"));

  // An empty key still sends the bearer header (servers trim the blank).
  RelayClient anonymous = Client("");
  ASSERT_TRUE(anonymous.SendMessage(Context::Background(), "{}", "", 0, 0));
  EXPECT_EQ(relay_.Requests("/v1/messages").back().Header("Authorization"), "Bearer");

  // The switch is process-wide and stays on until TearDown resets it, so this must come after the
  // check that the header is absent.
  timingprofile::Enable();
  ASSERT_TRUE(c.SendMessage(Context::Background(), "{}", "", 0, 0));
  EXPECT_EQ(relay_.Requests("/v1/messages").back().Header("X-Vornami-Timing-Profile"), "1");
}

// Posts in a row share one kept-alive TLS connection; one whose answer broke
// or was left unread is never handed to the next post.
TEST_F(RelayClientTest, ConnectionsAreKeptAliveAndBrokenOnesDropped) {
  RelayClient c = Client();
  // Posts one envelope; the port it came from, and whether its answer ended cleanly.
  auto post = [&](bool readAll = true) -> std::pair<int, bool> {
    auto stream = c.SendMessage(Context::Background(), "{}", "", 0, 0);
    EXPECT_TRUE(stream) << stream.error().message();
    if (!stream) return {0, false};
    bool clean = false;
    // `clean` turns true only when nullopt is read. A cut answer makes Read fail and ends the loop
    // with it false, and so does stopping after the first chunk when readAll is off.
    while (auto chunk = (*stream)->Read()) {
      if (!*chunk) {
        clean = true;
        break;
      }
      if (!readAll) break;
    }
    (*stream)->Close();
    return {relay_.Requests("/v1/messages").back().remote_port, clean};
  };
  const int first = post().first;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post().first, first) << i;

  struct Case {
    std::string name;
    FakeReply reply;
    bool readAll;
  };
  // The second answer pauses 200 ms after its first chunk, so it is still unfinished when the
  // stream is closed. Were it complete by then, there would be no unread answer to test.
  std::vector<Case> cases = {
      {"answer cut", FakeReply::Events().Raw(": first\n\n").Cut(), true},
      {"answer closed unread", FakeReply::Events().Raw(": first\n\n").Pause(200ms).Raw(": more\n\n"), false},
  };
  // Holds the port of the connection currently kept alive. It starts as `first`; each case spoils
  // that connection, and the port of the fresh one after it becomes the value the next case
  // expects.
  int last = first;
  for (auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    relay_.On("/v1/messages").Reply(std::move(c2.reply));
    auto [broken, clean] = post(c2.readAll);
    EXPECT_FALSE(clean);
    EXPECT_EQ(broken, last);  // it still came on the kept connection
    auto [next, ok] = post();
    EXPECT_TRUE(ok);
    EXPECT_NE(next, broken);  // a fresh one after it
    EXPECT_EQ(post().first, next);
    last = next;
  }

  // A refusal read to its end leaves the connection for the next post.
  relay_.On("/v1/messages").Reply(FakeReply::Text(404, "nope"));
  EXPECT_FALSE(c.SendMessage(Context::Background(), "{}", "", 0, 0));
  EXPECT_EQ(relay_.Requests("/v1/messages").back().remote_port, last);
  EXPECT_EQ(post().first, last);
}

TEST_F(RelayClientTest, LateHeadersAndTransportFailures) {
  RelayClient c = Client();
  // Shortens the header wait from 30 s to 200 ms, while the fake holds its reply for 30 s. The 10
  // s bound below lies between the two, so passing it means the time-out ended the post and not
  // the late reply.
  c.Transport = TransportFor(relay_, 200ms);
  relay_.On("/v1/messages").Reply(FakeReply::Json("{}").Delay(30s));
  auto start = Clock::now();
  auto st = c.SendMessage(Context::Background(), "{}", "", 0, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "relay: request failed: Post \"" + relay_.url() + "/v1/messages\": net/http: timeout awaiting response headers");
  EXPECT_LT(Clock::now() - start, 10s);

  // The caller's context bounds the post too.
  relay_.On("/v1/messages").Reply(FakeReply::Json("{}").Delay(30s));
  // Back to the transport with the 30 s header wait, so that the context's 150 ms is the limit
  // that runs out first.
  c.Transport = transport_;
  st = c.SendMessage(Context::Background().WithTimeout(150ms), "{}", "", 0, 0);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("context deadline exceeded"));
}

// The watchdog of a stalled answer closes it from another task; the read
// waiting for the next bytes must end at once.
TEST_F(RelayClientTest, ClosingFromAnotherTaskEndsAWaitingRead) {
  // Stall leaves the answer open without further bytes, so the second Read can end only through
  // Close; an answer that finished would return nullopt and prove nothing.
  relay_.On("/v1/messages").Reply(FakeReply::Events().Raw(": first\n\n").Stall());
  RelayClient c = Client();
  auto stream = c.SendMessage(Context::Background(), "{}", "", 0, 0);
  ASSERT_TRUE(stream) << stream.error().message();
  auto first = (*stream)->Read();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, ": first\n\n");

  Clock::time_point closed_at;
  std::thread watchdog([&] {
    // Gives the main task time to block in its second Read, so that Close meets a waiting read and
    // not one that has yet to start.
    std::this_thread::sleep_for(100ms);
    closed_at = Clock::now();
    (*stream)->Close();
  });
  auto next = (*stream)->Read();
  const auto ended_at = Clock::now();
  // closed_at is written on the watchdog's thread, so it may be read only after this join; joining
  // before the first ASSERT also keeps a failed check from destroying a running thread.
  watchdog.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "http: read on closed response body");
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(ended_at - closed_at);
  std::printf("read ended %lld µs after Close\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 1s);  // well under 100 ms on an idle machine
  // The closed state lasts: a later Read fails again instead of reporting a normal end of the
  // answer.
  EXPECT_FALSE((*stream)->Read());
  (*stream)->Close();  // again: nothing happens
}

// ---- With a tunnel ----

class RelayClientTunnelTest : public RelayClientTest {
 protected:
  // Declared in the derived class, so relay_ already runs when its URL and certificate are taken.
  // The tunnel trusts the fake through its own config, independently of transport_.
  std::shared_ptr<TunnelClient> tunnel_ =
      TunnelClient::New(relay_.url(), kToken, "u1", TunnelConfig{.TestCAPEM = relay_.ca_pem()});
  // Closes the tunnel while relay_ still exists, since the base fixture's members are destroyed
  // only afterwards.
  void TearDown() override { tunnel_->Close(); }
};

TEST_F(RelayClientTunnelTest, AnAnswerHoldsTheTunnelUntilClosedOnce) {
  RelayClient c = Client();
  c.Tunnel = tunnel_;
  auto stream = c.SendMessage(Context::Background(), "{}", "req_1", 0, 0);
  ASSERT_TRUE(stream) << stream.error().message();
  // Nothing opened the tunnel beforehand, so being connected here shows that SendMessage did it,
  // and the id header shows that the post followed the fake's acknowledgement.
  EXPECT_TRUE(tunnel_->IsConnected());
  EXPECT_EQ(tunnel_->InFlight(), 1);
  EXPECT_EQ(relay_.Requests("/v1/messages").back().Header("X-Vornami-CLI-Tunnel-ID"), "tun-1");
  (*stream)->Close();
  EXPECT_EQ(tunnel_->InFlight(), 0);
  (*stream)->Close();
  // A second Close must not release again: with another answer in flight it would give back that
  // answer's slot and let the tunnel look idle too early.
  EXPECT_EQ(tunnel_->InFlight(), 0);

  // Two answers at once, one released by its destructor.
  auto a = c.SendMessage(Context::Background(), "{}", "", 0, 0);
  auto b = c.SendMessage(Context::Background(), "{}", "", 0, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tunnel_->InFlight(), 2);
  // Destroys the stream itself without calling Close, so the drop from 2 to 1 comes from the
  // destructor.
  b->reset();
  EXPECT_EQ(tunnel_->InFlight(), 1);
  (*a)->Close();
  EXPECT_EQ(tunnel_->InFlight(), 0);

  // A refused post leaves the count as it was.
  tunnel_->AcquireRequest();
  // One slot is already held by hand, so the count starts at 1 and both mistakes would show: a
  // slot leaked by the refused post would leave 2, and one released too often would leave 0.
  relay_.On("/v1/messages").Reply(FakeReply::Json("{}", 503));
  ASSERT_FALSE(c.SendMessage(Context::Background(), "{}", "", 0, 0));
  EXPECT_EQ(tunnel_->InFlight(), 1);
  // So does a post the relay never answers.
  FakeRelay gone;
  RelayClient dead = NewRelayClient(gone.url(), kToken);
  dead.Transport = TransportFor(gone);
  // The tunnel belongs to the fake that still runs and is already open, so the post gets past
  // opening it and fails only at the dead address. That exercises giving back the slot after a
  // transport failure.
  dead.Tunnel = tunnel_;
  gone.Stop();
  auto st = dead.SendMessage(Context::Background(), "{}", "", 0, 0);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("relay: request failed: Post \""));
  EXPECT_EQ(tunnel_->InFlight(), 1);
}

TEST_F(RelayClientTunnelTest, ATunnelThatCannotOpenStopsThePostBeforeAnythingIsSent) {
  // The fake acknowledges the tunnel with an empty id, which leaves nothing to send in the tunnel
  // header, so opening must count as failed.
  relay_.SetTunnelAck(testutil::TunnelAck::kEmptyID);
  RelayClient c = Client();
  c.Tunnel = tunnel_;
  // The context's 100 ms also bounds the opening of the tunnel, so the test does not sit through
  // the tunnel's own waits.
  auto st = c.SendMessage(Context::Background().WithTimeout(100ms), "{}", "", 0, 0);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("relay: ensure tunnel open: "));
  EXPECT_TRUE(relay_.Requests("/v1/messages").empty());
  EXPECT_EQ(tunnel_->InFlight(), 0);
}

}  // namespace
}  // namespace vornami::relay
