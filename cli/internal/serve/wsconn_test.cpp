/*
 * Runs a WSConn against a fake relay living in the test process and checks what each side sees:
 * raw messages at the relay's peer, reported statuses, log lines and the result of Run. Replies to
 * the hello are set or queued on the relay before the session starts, and every dial becomes a new
 * peer numbered from 0, so a peer's index tells how many registrations came before it. Two table
 * tests build a relay and a connection per row instead of using the fixture's. Tunnel frames, the
 * sticky context and sending while unconnected are tested by direct calls with no session running.
 */
#include "serve/wsconn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "serve/internal/test_helpers.h"
#include "testutil/log_capture.h"
#include "testutil/process.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::NodeFixture;

// Adds nothing of its own: conn, relay, statuses, Start, Stop, Peer and NextOf, used unqualified
// below, are inherited from NodeFixture.
class WSConnTest : public NodeFixture {};

// Compares the whole hello as text, so field order, the omission of unset fields and the closing
// newline are all pinned. The last row shows that a benchmark version by itself yields no
// "capabilities" record.
TEST_F(WSConnTest, RegistersWithAndWithoutCapabilities) {
  struct Case {
    const char* name;
    // Runs after the common settings and before Run, so a row adds only the fields it is about.
    std::function<void(WSConn&)> fill;
    std::string want_hello;
  };
  const Case cases[] = {
      {"bare", [](WSConn&) {}, R"({"type":"hello","node_id":"node-1","secret":"s3cret-node-key","version":"1.0.0"})"},
      {"capabilities",
       [](WSConn& c) {
         c.MaxCtx = 32768;
         c.Region = "EU";
         c.BenchmarkVersion = 3;  // copied once another field starts the record
         c.OllamaVersion = "0.12.3";
         c.Private = true;
       },
       R"({"type":"hello","node_id":"node-1","secret":"s3cret-node-key","capabilities":{"max_ctx":32768,"region":"EU","benchmark_version":3,"ollama_version":"0.12.3"},"version":"1.0.0","private":true})"},
      {"only fields that cannot start a record", [](WSConn& c) { c.BenchmarkVersion = 3; },
       R"({"type":"hello","node_id":"node-1","secret":"s3cret-node-key","version":"1.0.0"})"},
  };
  for (const auto& c : cases) {
    // These locals hide the fixture's members of the same names. A fresh relay per row makes its
    // connection peer 0 again.
    testutil::FakeRelay relay;
    testing::StatusLog statuses;
    WSConn conn;
    conn.RelayURL = testing::NodeURL(relay);
    conn.TestCAPEM = relay.ca_pem();
    conn.NodeID = "node-1";
    conn.Secret = "s3cret-node-key";
    conn.Version = "1.0.0";
    conn.Timings = testing::FastTimings();
    conn.OnStatusChange = [&](const std::string& s, const std::string& d) { statuses.Add(s, d); };
    c.fill(conn);
    auto run_ctx = base::Context::Background().WithCancel();
    std::thread t([&] { (void)conn.Run(run_ctx); });  // ends without error on cancel
    auto peer = relay.WaitPeer("/ws/node", 0, 5s);
    ASSERT_TRUE(peer) << c.name;
    ASSERT_TRUE(peer->WaitHandshake(5s));
    EXPECT_EQ(peer->handshake(), c.want_hello + "\n") << c.name;
    // Wait for "serving" before reading the role and model: the relay having the hello does not
    // mean that the node has processed the welcome that assigns them.
    EXPECT_TRUE(statuses.WaitFor("serving", "connected to relay")) << c.name;
    // Neither value is set by this test; both come from the welcome that the fake relay sends by
    // default.
    EXPECT_EQ(conn.Role(), "worker");
    EXPECT_EQ(conn.ResidentModel(), "qwen3:8b");
    // Cancel must come first, since Run would otherwise keep serving and the join would not
    // return. The join must come before the end of the row, because the thread uses conn and its
    // callback writes to statuses.
    run_ctx.Cancel();
    t.join();
  }
}

TEST_F(WSConnTest, HeartbeatsAtTheWelcomeIntervalAndAnswersPings) {
  relay.SetNodeReply(R"({"type":"welcome","heartbeat_interval_ms":40,"assigned_role":"consumer"})");
  // Created before Start so that the lines logged during registration are captured too.
  testutil::LogCapture log;
  Start();
  auto peer = Peer(0);
  ASSERT_TRUE(peer);
  auto hb = NextOf(*peer, "heartbeat");
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, "{\"type\":\"heartbeat\",\"node_id\":\"node-1\"}\n");
  ASSERT_TRUE(peer->Ping("p-1"));
  ASSERT_TRUE(peer->WaitPongs(1, 5s));
  EXPECT_EQ(peer->pongs()[0], "p-1");
  EXPECT_TRUE(log.WaitFor("Node is a consumer", 5s));
  EXPECT_TRUE(log.WaitFor("heartbeat every 40ms", 5s));
}

TEST_F(WSConnTest, SilenceEndsTheConnectionButPingsKeepItAlive) {
  relay.SetNodeReply(R"({"type":"welcome","heartbeat_interval_ms":100})");
  Start();
  auto first = Peer(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  // Pings alone (no messages) for four read deadlines keep it up.
  for (int i = 0; i < 24; ++i) {
    // The read deadline is 3 x 100 ms = 300 ms. 24 pings at least 50 ms apart span 1200 ms, four
    // deadlines, so a connection whose deadline were moved only by messages would be gone well
    // before the loop ends.
    ASSERT_TRUE(first->Ping("")) << i;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(first->ended());
  // Then silence: dropped after three intervals, and registered again.
  EXPECT_TRUE(first->WaitEnded(5s));
  EXPECT_TRUE(statuses.WaitFor("reconnecting", "disconnected: read: "));
  EXPECT_TRUE(Peer(1));
  // Asks for a count of 2 because the first registration already left one such entry, which a
  // plain wait would accept.
  EXPECT_TRUE(statuses.WaitCount("serving", "connected to relay", 2));
}

TEST_F(WSConnTest, RelayRestartAndFailedAttemptsAreRetried) {
  // The three queued replies are used up by peers 0, 1 and 2, each failing in its own way. The
  // fourth hello finds the queue empty and gets the default welcome, hence Peer(3) below and
  // Peer(4) after the relay closes.
  relay.QueueNodeReply("");  // no welcome at all
  relay.QueueNodeReply(R"({"type":"heartbeat_ack"})");
  relay.QueueNodeReply("not json");
  // Bounds the first attempt, where the relay stays silent; it has to be set before Start.
  conn.Timings.WelcomeTimeout = 200ms;
  testutil::LogCapture log;
  Start();
  EXPECT_TRUE(statuses.WaitFor("reconnecting", "connect failed: read welcome: "));
  EXPECT_TRUE(statuses.WaitFor("reconnecting", R"(connect failed: expected welcome, got "heartbeat_ack")"));
  EXPECT_TRUE(statuses.WaitFor("reconnecting", "connect failed: parse welcome: "));
  auto registered = Peer(3);
  ASSERT_TRUE(registered);
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  registered->Close();  // the relay goes away
  EXPECT_TRUE(statuses.WaitFor("reconnecting", "disconnected: read: websocket: close 1000"));
  EXPECT_TRUE(log.WaitFor("WebSocket disconnected (close 1000): read: websocket: close 1000", 5s));
  EXPECT_TRUE(Peer(4));
  EXPECT_TRUE(statuses.WaitCount("serving", "connected to relay", 2));
}

TEST_F(WSConnTest, DialFailureIsReportedAndRetried) {
  // A loopback port with no listener, so the attempt fails while dialling, before any hello.
  conn.RelayURL = "wss://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort()) + "/ws/node";
  Start();
  EXPECT_TRUE(statuses.WaitFor("reconnecting", "connect failed: dial relay: "));
  EXPECT_TRUE(statuses.WaitFor("reconnecting", "connect failed: dial relay: "));
  Stop();
  // Ending the context counts as success even though no connection was ever made.
  EXPECT_TRUE(run_result);
}

TEST_F(WSConnTest, RejectionsEndOrRetryAsTheirKindSays) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // answers to successive hellos
    std::string want_error;            // Run's result ("" = still running, then cancelled)
    std::string want_status;
    std::string want_detail;
  };
  const std::string auth = R"({"type":"error","error":"authentication failed"})";
  // An authentication failure is retried until the third, kMaxAuthFailures. In the row with "busy"
  // between, the count goes 1, 1, 2, 3: another kind of rejection does not reset it. If it did,
  // the fourth reply would make only 2 and Run would dial on. A permanent rejection ends Run after
  // one hello whatever its text, and a text matching both authentication and "below minimum" takes
  // three hellos, not one.
  const Case cases[] = {
      {"permanent, no model",
       {R"({"type":"error","error":"node must offer at least one model","permanent":true})"},
       "relay permanently rejected this node: relay rejected hello: node must offer at least one model",
       "error",
       "No models configured — run 'vornami setup' to set up your node"},
      {"permanent, model not approved",
       {R"({"type":"error","error":"x:1b not in the approved model list","permanent":true})"},
       "relay permanently rejected this node: relay rejected hello: x:1b not in the approved model list",
       "error",
       "x:1b not in the approved model list — run 'vornami setup' to configure a supported model"},
      {"permanent wins over authentication",
       {R"({"type":"error","error":"authentication failed","permanent":true})"},
       "relay permanently rejected this node: relay rejected hello: authentication failed",
       "error",
       "authentication failed"},
      {"three authentication failures, another rejection between",
       {auth, R"({"type":"error","error":"busy"})", auth, auth},
       "giving up after 3 consecutive authentication failures: relay rejected hello: authentication failed",
       "error",
       "authentication failed — check node credentials in ~/.vornami/config.toml"},
      {"authentication and below minimum count as authentication",
       {R"({"type":"error","error":"authentication: version below minimum"})", auth, auth},
       "giving up after 3 consecutive authentication failures: relay rejected hello: authentication failed",
       "error",
       "authentication failed"},
      {"version below minimum",
       {R"({"type":"error","error":"version 0.1.0 below minimum 0.2.0"})"},
       "CLI version too old: relay rejected hello: version 0.1.0 below minimum 0.2.0",
       "error",
       "update required: relay rejected hello: version 0.1.0 below minimum 0.2.0"},
  };
  for (const auto& c : cases) {
    testutil::FakeRelay relay;
    testing::StatusLog statuses;
    testutil::LogCapture log;
    WSConn conn;
    conn.RelayURL = testing::NodeURL(relay);
    conn.TestCAPEM = relay.ca_pem();
    conn.NodeID = "node-1";
    conn.Secret = "s3cret-node-key";
    conn.Timings = testing::FastTimings();
    conn.OnStatusChange = [&](const std::string& s, const std::string& d) { statuses.Add(s, d); };
    for (const auto& r : c.replies) relay.QueueNodeReply(r);
    // Runs on the test's own thread, as every row has to end by itself. The time-out is a
    // backstop: Run returns no error when its context ends, so a row that keeps retrying fails the
    // next assertion.
    auto st = conn.Run(base::Context::Background().WithTimeout(20s));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want_error) << c.name;
    // No waiting is needed: Run has returned, so the final status must already be recorded.
    EXPECT_TRUE(statuses.WaitFor(c.want_status, c.want_detail, 0ms)) << c.name;
    // One peer per queued reply shows that Run gave up exactly at the last one, neither earlier
    // nor after a further dial.
    EXPECT_EQ(relay.Peers("/ws/node").size(), c.replies.size()) << c.name;
    EXPECT_THAT(log.Text(), Not(HasSubstr("s3cret-node-key"))) << c.name;
  }
}

TEST_F(WSConnTest, RetryAfterIsHonouredWithoutSpread) {
  relay.QueueNodeReply(R"({"type":"error","error":"relay busy","retry_after_seconds":4})");
  Start();
  auto first = relay.WaitPeer("/ws/node", 0, 5s);
  auto second = relay.WaitPeer("/ws/node", 1, 5s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(statuses.WaitFor("reconnecting", "registration failed, retrying: relay rejected hello: relay busy"));
  // Four units of 50 ms, where the back-off alone would be under 50 ms.
  EXPECT_GE(second->accepted_at() - first->accepted_at(), 200ms);
}

TEST_F(WSConnTest, UnknownTypesAndBadJSONKeepTheConnection) {
  testutil::LogCapture log;
  Start();
  auto peer = Peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  // A welcome is valid only as the answer to a hello; afterwards it is logged as an unknown type.
  for (const char* m : {R"({"type":"bogus"})", R"({"type":"heartbeat_ack"})", "not json",
                        R"({"type":"welcome","heartbeat_interval_ms":5})", R"({"type":"error","error":"late"})"}) {
    ASSERT_TRUE(peer->Send(m));
  }
  // The late error was sent last and messages are handled in order, so once it is logged the lines
  // for the earlier ones can be checked without waiting.
  EXPECT_TRUE(log.WaitFor("WebSocket: relay error: late", 5s));
  EXPECT_THAT(log.Text(), HasSubstr(R"(WebSocket: unknown message type "bogus")"));
  EXPECT_THAT(log.Text(), HasSubstr(R"(WebSocket: unknown message type "welcome")"));
  EXPECT_THAT(log.Text(), HasSubstr("WebSocket: invalid JSON from relay: "));
  EXPECT_FALSE(peer->ended());
  EXPECT_EQ(relay.Peers("/ws/node").size(), 1u);
}

TEST_F(WSConnTest, OversizedMessageEndsTheConnection) {
  Start();
  auto peer = Peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  std::string at_limit = R"({"type":"bogus","error":")";
  // The size is read while the string holds just the 25-byte prefix, and 2 more bytes are kept for
  // the closing quote and brace: 10485760 - 25 - 2 = 10485733 filler characters.
  at_limit += std::string(kMaxInboundMessage - at_limit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxInboundMessage);
  ASSERT_TRUE(peer->Send(at_limit));
  // The trailing space leaves the JSON valid and makes it one byte too long, so size alone is what
  // ends the connection.
  ASSERT_TRUE(peer->Send(at_limit + " "));
  EXPECT_TRUE(peer->WaitEnded(10s));
  EXPECT_TRUE(statuses.WaitFor("reconnecting", "disconnected: read: "));
  EXPECT_TRUE(Peer(1));
}

TEST_F(WSConnTest, ReconnectRedialsAndKeepsState) {
  Start();
  ASSERT_TRUE(Peer(0));
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  conn.Reconnect();
  EXPECT_TRUE(Peer(1));
  // The second peer may be seen before its welcome is processed; the role from the first welcome
  // must still stand then.
  EXPECT_EQ(conn.Role(), "worker");
}

// Start is never called, so there is no connection to write on; the message is refused with an
// error, not queued.
TEST_F(WSConnTest, SendWithoutConnectionFails) {
  auto st = conn.sendJSON("{}\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not connected");
}

// Records what the registry passes on. Deliver must not block, so it only appends under a lock,
// and it keeps just the sequence number and content_ref that the test compares.
class FakeTunnelClient : public WorkerTunnel {
 public:
  explicit FakeTunnelClient(std::string bearer) : bearer_(std::move(bearer)) {}
  std::string Bearer() const override { return bearer_; }
  void Deliver(int64_t sequence, protocol::ContentResponse response) override {
    std::lock_guard lock(mu);
    delivered.emplace_back(sequence, response.content_ref);
  }
  void Close() override { closed.fetch_add(1); }

  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> delivered;
  std::atomic<int> closed{0};

 private:
  std::string bearer_;
};

TEST_F(WSConnTest, TunnelFramesReachTheTaskClient) {
  auto client = std::make_shared<FakeTunnelClient>("tok-1");
  conn.RegisterTunnelClient(client);
  EXPECT_EQ(conn.lookupTunnelClient("tok-1"), client);
  auto frame = [](std::string_view type, std::string_view id, int64_t seq, std::string_view payload = "") {
    return R"({"type":"tunnel_frame","tunnel_frame":)" + testutil::TunnelFrameJSON(type, id, seq, payload) + "}";
  };
  std::string resp = R"({"content_ref":"ref-1","tier":"full","tier_actual":"full","data":null,"hash":""})";
  // Frames that must be dropped come first: no frame at all, an empty token, an unregistered
  // token. Then one delivery for tok-1, and two closes.
  for (const std::string& m : {std::string(R"({"type":"tunnel_frame"})"), frame("content_response", "", 1, resp),
                               frame("content_response", "tok-other", 2, resp),
                               frame("content_response", "tok-1", 7, resp), frame("close", "tok-1", 0),
                               frame("close", "tok-1", 0)}) {
    auto msg = WSInboundMsg::FromJSON(m);
    ASSERT_TRUE(msg) << m;
    conn.handleMessage(*msg);
  }
  {
    std::lock_guard lock(client->mu);
    ASSERT_EQ(client->delivered.size(), 1u);
    EXPECT_EQ(client->delivered[0], (std::pair<int64_t, std::string>{7, "ref-1"}));
  }
  // The first close also removes the client from the registry, so the second finds nobody and
  // Close runs once.
  EXPECT_EQ(client->closed.load(), 1);
  EXPECT_EQ(conn.lookupTunnelClient("tok-1"), nullptr);
}

TEST_F(WSConnTest, SendTunnelFrameWrapsTheFrame) {
  Start();
  auto peer = Peer(0);
  ASSERT_TRUE(peer);
  // Without this wait the send could come before registration is complete and fail as "not
  // connected".
  ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  protocol::TunnelFrame f{.protocol_version = 3, .frame_type = "content_request", .tunnel_id = "tok", .sequence = 2};
  ASSERT_TRUE(conn.SendTunnelFrame(f));
  auto got = NextOf(*peer, "tunnel_frame");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"type":"tunnel_frame","tunnel_frame":)" + f.ToJSON() + "}\n");
}

// A session keeps the largest context asked for: 8192, then 4096 still gives 8192, then 16384
// raises it. An empty session id shares no memory, and a request of 0 comes back as 0 although
// 16384 is remembered.
TEST_F(WSConnTest, StickyContextOnlyGrowsAndIdleSessionsAreForgotten) {
  EXPECT_EQ(conn.stickyNumCtx("s1", 8192), 8192);
  EXPECT_EQ(conn.stickyNumCtx("s1", 4096), 8192);
  EXPECT_EQ(conn.stickyNumCtx("s1", 16384), 16384);
  EXPECT_EQ(conn.stickyNumCtx("", 4096), 4096);
  EXPECT_EQ(conn.stickyNumCtx("s1", 0), 0);
  conn.Timings.SessionIdle = 30ms;
  // Twice the idle limit, so the remembered 16384 is dropped and the next request starts afresh at
  // 4096.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(conn.stickyNumCtx("s1", 4096), 4096);
}

TEST(ResolveRegion, FromSettingOrZone) {
  EXPECT_EQ(ResolveRegion("  eu "), "EU");
  struct Case {
    const char* zone;
    const char* want;
  };
  // The part before the slash decides, after trimming spaces. Australia and Pacific share OCE,
  // while Atlantic and a zone without a slash such as UTC give no region.
  const Case cases[] = {{"Europe/Berlin", "EU"},     {"America/Sao_Paulo", "AMER"}, {"Pacific/Auckland", "OCE"},
                        {"Australia/Perth", "OCE"},  {"Asia/Tokyo", "ASIA"},        {"Africa/Lagos", "AFR"},
                        {"Antarctica/Troll", "ANT"}, {"UTC", ""},                    {"Atlantic/Reykjavik", ""},
                        {" Europe/Paris ", "EU"}};
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; from here on the pointer only
  // tells whether TZ was set.
  const std::string old = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    EXPECT_EQ(ResolveRegion(""), c.want) << c.zone;
  }
  // An unset TZ must be unset again, not left empty, because an empty value is still a setting
  // that later code in the process would see.
  if (saved != nullptr) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
}  // namespace vornami::serve
