/*
 * Runs the real client against a relay inside the test process and checks the exact frames, the
 * log lines and the connection state. The fixture holds the relay and the clients, and closes
 * those clients after each test. Tests mostly set the relay's behaviour and the client's handler
 * first, call EnsureOpen, then fetch the relay's end of the connection by path and index to send,
 * read or drop. Effects of the background tasks are awaited with WaitUntil or by a log line, with
 * limits wide enough for a slow machine.
 */
#include "connect/relay/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "testutil/log_capture.h"
#include "testutil/relay/fake_relay.h"

namespace vornami::relay {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testutil::FakeRelay;
using testutil::LogCapture;
using testutil::RelayPeer;
using testutil::TunnelAck;
using testutil::TunnelFrameJSON;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr const char* kTunnelToken = "usr-token-0123456789";
constexpr const char* kBearer = "bearer-secret-abcdef";

// Asks once more after the deadline, so a condition that came true during the last sleep still
// counts.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Runs EnsureOpen until its first attempt has failed, then closes the
// client (which ends the wait before the next attempt); the log until then.
std::string FirstFailure(const std::shared_ptr<TunnelClient>& t, const LogCapture& logs) {
  base::Status st;
  // The context has no end, so with a failing relay only Close brings this call back. Callers set
  // a retry wait of 10 s, which keeps a second attempt from slipping in before the Close.
  std::thread opener([&] { st = t->EnsureOpen(Context::Background()); });
  const bool failed = logs.WaitFor("[tunnel] connect failed: ", 20s);
  t->Close();
  opener.join();
  // Checked after the join: st is written by the other thread, and leaving this function with a
  // joinable thread would terminate the process.
  EXPECT_TRUE(failed);
  EXPECT_FALSE(st);
  return logs.Text();
}

class TunnelTest : public ::testing::Test {
 protected:
  TunnelConfig Config() { return TunnelConfig{.TestCAPEM = relay_.ca_pem()}; }

  std::shared_ptr<TunnelClient> Open(TunnelConfig cfg, std::string user_id = "u1") {
    auto t = TunnelClient::New(relay_.url(), kTunnelToken, std::move(user_id), std::move(cfg));
    tunnels_.push_back(t);
    return t;
  }

  void TearDown() override {
    // Needed even though the vector goes away: the tasks of a connected client own it too, so it
    // would live on without a Close.
    for (auto& t : tunnels_) t->Close();
  }

  FakeRelay relay_;
  std::vector<std::shared_ptr<TunnelClient>> tunnels_;
};

// Pins the whole result for each address, including the scheme in capitals, a path that already
// ends in the endpoint, and doubled slashes in front of a query and fragment.
TEST(BuildTunnelURLTest, Schemes) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"https://relay.example.com/api/", "wss://relay.example.com/api/ws/cli", nullptr},
      {"https://relay.example.com", "wss://relay.example.com/ws/cli", nullptr},
      {"HTTP://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/cli", nullptr},
      {"wss://relay.example.com/ws/cli", "wss://relay.example.com/ws/cli", nullptr},
      {"ws://localhost:9/x//?a=1#f", "ws://localhost:9/x/ws/cli?a=1#f", nullptr},
      {"ftp://relay.example.com", nullptr, "tunnel: unsupported relay scheme \"ftp\""},
      {"relay.example.com", nullptr, "tunnel: unsupported relay scheme \"\""},
      {"https://relay\n.example.com", nullptr,
       "tunnel: parse relay url: parse \"https://relay\\n.example.com\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = buildTunnelURL(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The handshake is compared byte for byte: the empty tunnel_id, the sequence 0 and the false flag
// have to be written out, not left off as defaults.
TEST_F(TunnelTest, HandshakeBytesAndAcknowledgement) {
  LogCapture logs;
  auto t = Open(Config());
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(t->TunnelID(), "tun-1");
  auto peer = relay_.WaitPeer("/ws/cli", 0, 1s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake(),
            std::string(R"({"protocol_version":3,"frame_type":"handshake","tunnel_id":"","sequence":0,)")
                + R"("encrypted":false,"payload":{"endpoint_type":"cli","bearer_token":")" + kTunnelToken
                + R"(","user_id":"u1"}})");
  // The token travels twice, in the header of the upgrade request and in the handshake payload.
  EXPECT_EQ(peer->Header("Authorization"), std::string("Bearer ") + kTunnelToken);
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"tunnel connected\" relay=" + relay_.url() + " tunnel_id=tun-1"));
  // Connected: returns at once, no second connection.
  ASSERT_TRUE(t->EnsureOpen(Context::Background()));
  EXPECT_EQ(relay_.Peers("/ws/cli").size(), 1u);
}

TEST_F(TunnelTest, TheRelaysPathPrefixIsKept) {
  relay_.SetEndpoint("/api/ws/cli", [](RelayPeer& peer, const std::string&, bool first) {
    if (first) peer.Send(TunnelFrameJSON("handshake", "tun-api", 0));
    return true;
  });
  // With no token and no user id, bearer_token stays in the payload as an empty string, user_id is
  // left out, and no Authorization header is sent.
  auto t = TunnelClient::New(relay_.url() + "/api/", "", "", Config());
  tunnels_.push_back(t);
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  EXPECT_EQ(t->TunnelID(), "tun-api");
  auto peer = relay_.WaitPeer("/api/ws/cli", 0, 1s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->handshake(),
            R"({"protocol_version":3,"frame_type":"handshake","tunnel_id":"","sequence":0,"encrypted":false,)"
            R"("payload":{"endpoint_type":"cli","bearer_token":""}})");
  EXPECT_EQ(peer->Header("Authorization"), "");
}

TEST_F(TunnelTest, BadAcknowledgementsFailTheAttempt) {
  struct Case {
    TunnelAck ack;
    const char* error;
  };
  const Case cases[] = {
      {TunnelAck::kEmptyID, "tunnel: invalid handshake ack: type=handshake id= (retry in 10s)"},
      {TunnelAck::kWrongType, "tunnel: invalid handshake ack: type=binding_announce id=tun-"},
      {TunnelAck::kGarbage, "tunnel: read handshake ack: "},
      {TunnelAck::kNone, "tunnel: read handshake ack: i/o timeout (retry in 10s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LogCapture logs;
    relay_.SetTunnelAck(c.ack);
    TunnelConfig cfg = Config();
    // Short only where no answer comes; a loaded machine may be slow to answer.
    cfg.AckTimeout = c.ack == TunnelAck::kNone ? 200ms : 10s;
    // Longer than the case takes, so the log holds a single failure and the relay sees a single
    // connection.
    cfg.ReconnectMinWait = 10s;
    auto t = Open(cfg);
    // The count so far is the index of the connection this case is about to make, since earlier
    // cases left theirs in the list.
    const size_t before = relay_.Peers("/ws/cli").size();
    EXPECT_THAT(FirstFailure(t, logs), HasSubstr("[tunnel] connect failed: " + std::string(c.error)));
    EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(t->TunnelID(), "");
    // The relay saw the socket go.
    auto peer = relay_.WaitPeer("/ws/cli", before, 1s);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->WaitEnded(5s));
  }
}

// The acknowledgement's wait starts once the handshake is written.
TEST_F(TunnelTest, ARelayThatNeverAcknowledgesCostsOneAckTimeoutPerAttempt) {
  relay_.SetTunnelAck(TunnelAck::kNone);
  TunnelConfig cfg = Config();
  cfg.AckTimeout = 300ms;
  cfg.ReconnectMinWait = 10s;
  auto t = Open(cfg);
  LogCapture logs;
  base::Status st;
  std::thread opener([&] { st = t->EnsureOpen(Context::Background()); });
  auto peer = relay_.WaitPeer("/ws/cli", 0, 20s);
  ASSERT_TRUE(peer);
  // The clock starts once the relay has the handshake, so the time for dialing and TLS stays out
  // of the measurement.
  ASSERT_TRUE(peer->WaitHandshake(20s));
  const auto handshake_at = Clock::now();
  ASSERT_TRUE(logs.WaitFor("tunnel: read handshake ack: i/o timeout", 20s));
  const auto took = Clock::now() - handshake_at;
  t->Close();
  opener.join();
  // Less than the 300 ms timeout on purpose: the client starts its wait when the write returns,
  // which may be a little before this thread reads the clock.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  // The next attempt is 10 s away, so a second connection here would mean the retry wait was
  // skipped.
  EXPECT_EQ(relay_.Peers("/ws/cli").size(), 1u);
}

// A caller's deadline ends the wait for an acknowledgement that never
// comes, however long the acknowledgement's own wait is.
TEST_F(TunnelTest, TheCallersDeadlineBoundsTheAcknowledgementWait) {
  relay_.SetTunnelAck(TunnelAck::kNone);
  TunnelConfig cfg = Config();
  cfg.AckTimeout = 60s;
  cfg.ReconnectMinWait = 10s;
  auto t = Open(cfg);
  // Connect waits until the earlier of the two limits, here 200 ms instead of 60 s, and EnsureOpen
  // then returns because its context has ended.
  auto st = t->EnsureOpen(Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(st);
  EXPECT_FALSE(t->IsConnected());
  t->Close();
}

// Shrunken waits: 40 ms doubling to 160 ms. The log names each wait, and the
// relay sees the attempts at least that far apart.
TEST_F(TunnelTest, ReconnectWaitsDoubleUpToTheMaximum) {
  LogCapture logs;
  // Five bad answers are queued, so the sixth attempt is the first to succeed, which is why the id
  // below is tun-6.
  for (int i = 0; i < 5; ++i) relay_.QueueTunnelAck(TunnelAck::kEmptyID);
  TunnelConfig cfg = Config();
  cfg.ReconnectMinWait = 40ms;
  cfg.ReconnectMaxWait = 160ms;
  auto t = Open(cfg);
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(30s)));
  EXPECT_EQ(t->TunnelID(), "tun-6");
  // 40 doubles to 80 and 160; the next doubling gives 320, which the maximum cuts back to 160.
  const std::chrono::milliseconds waits[] = {40ms, 80ms, 160ms, 160ms, 160ms};
  const std::string log = logs.Text();
  size_t pos = 0;
  for (auto wait : waits) {
    // Each search starts behind the previous match, so the waits must appear in this order and the
    // three of 160 ms must be three separate entries.
    pos = log.find("(retry in " + base::FormatDuration(wait) + ")", pos);
    ASSERT_NE(pos, std::string::npos) << base::FormatDuration(wait) << " in\n" << log;
    ++pos;
  }
  auto peers = relay_.Peers("/ws/cli");
  ASSERT_EQ(peers.size(), 6u);
  for (size_t i = 1; i < peers.size(); ++i) {
    // The gap before attempt i holds wait i - 1 plus the time of the failed attempt, so the wait
    // is a firm lower bound while the upper one needs slack.
    const auto gap = peers[i]->accepted_at() - peers[i - 1]->accepted_at();
    EXPECT_GE(gap, waits[i - 1]) << "attempt " << i;
    EXPECT_LT(gap, waits[i - 1] + 3s) << "attempt " << i;  // generous: a loaded machine dials slowly
  }
}

TEST_F(TunnelTest, FramesFromTheRelay) {
  LogCapture logs;
  auto t = Open(Config());
  std::mutex mu;
  std::vector<protocol::TunnelFrame> handled;
  std::vector<std::string> revoked;
  t->SetHandler([&](const Context& ctx, const protocol::TunnelFrame& f) -> base::Result<std::optional<protocol::TunnelFrame>> {
    // Dispatch gives each handler call a context limited by HandlerTimeout, though the context
    // passed to EnsureOpen has a deadline of its own.
    EXPECT_TRUE(ctx.deadline().has_value());
    // The handler and the callback run on the receive task while the test reads the same vectors
    // from its own thread.
    std::lock_guard lock(mu);
    handled.push_back(f);
    // Tested before the frame type, because the frame that should fail is a content_request as
    // well.
    if (f.payload.text() == R"({"fail":true})") return base::Fail("no such content");
    if (f.frame_type != "content_request") return std::nullopt;
    return protocol::TunnelFrame{.protocol_version = 3,
                                 .frame_type = "content_response",
                                 .tunnel_id = f.tunnel_id,
                                 .sequence = f.sequence,
                                 .payload = base::json::Raw::Trusted(R"({"content_ref":"r1"})")};
  });
  t->OnBindingRevoked([&](const std::string& bearer) {
    std::lock_guard lock(mu);
    revoked.push_back(bearer);
  });
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  auto peer = relay_.WaitPeer("/ws/cli", 0, 1s);
  ASSERT_TRUE(peer);

  const auto far = std::chrono::duration_cast<std::chrono::milliseconds>(
                       (std::chrono::system_clock::now() + 1h).time_since_epoch())
                       .count();
  ASSERT_TRUE(peer->Send(TunnelFrameJSON(
      "binding_announce", "", 0,
      fmt::format(R"({{"bearer_token":"{}","session_id":"s1","request_id":"r1","expires_at_unix_ms":{}}})", kBearer,
                  far))));
  ASSERT_TRUE(peer->Send(TunnelFrameJSON(
      "binding_announce", "", 0, R"({"bearer_token":"old","session_id":"s0","request_id":"r0","expires_at_unix_ms":1})")));
  // A token of the wrong JSON type makes the announcement invalid; it is logged and skipped, and
  // the connection goes on to serve the next frame.
  ASSERT_TRUE(peer->Send(TunnelFrameJSON("binding_announce", "", 0, R"({"bearer_token":7})")));
  ASSERT_TRUE(peer->Send(TunnelFrameJSON("content_request", kBearer, 5, R"({"session_id":"s1"})")));
  // Frames are handled in order on one task, so this answer proves that the three announcements
  // before it are done and the lookups need no waiting.
  auto answer = peer->Next(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::string(R"({"protocol_version":3,"frame_type":"content_response","tunnel_id":")") + kBearer +
                         R"(","sequence":5,"encrypted":false,"payload":{"content_ref":"r1"}})");
  auto b = t->LookupBinding(kBearer);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SessionID, "s1");
  EXPECT_EQ(b->RequestID, "r1");
  EXPECT_FALSE(t->LookupBinding("old"));  // expired
  EXPECT_FALSE(t->LookupBinding(""));

  // A handler error and a handler with nothing to say send nothing back.
  ASSERT_TRUE(peer->Send(TunnelFrameJSON("content_request", kBearer, 6, R"({"fail":true})")));
  // The handler returns no frame for this type, which is a success without an answer, unlike the
  // error before it.
  ASSERT_TRUE(peer->Send(TunnelFrameJSON("rate_limit", kBearer, 7)));
  ASSERT_TRUE(peer->Send(TunnelFrameJSON("close", kBearer, 0)));
  ASSERT_TRUE(peer->Send(TunnelFrameJSON("close", "never-announced", 0)));
  // The closes were sent last, so two revocations mean that every earlier frame has been handled
  // too.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return revoked.size() == 2;
  }, 5s));
  // No wait is needed: Dispatch deletes the binding before it calls the callback.
  EXPECT_FALSE(t->LookupBinding(kBearer));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(revoked, (std::vector<std::string>{kBearer, "never-announced"}));
    // The three are the frames with sequence 5, 6 and 7.
    ASSERT_EQ(handled.size(), 3u);  // never the announcements or the closes
    EXPECT_EQ(handled[0].frame_type, "content_request");
    EXPECT_EQ(handled[2].frame_type, "rate_limit");
  }
  // An answer to frame 6 or 7 would have been written before the closes were handled, so a short
  // wait is enough to show there is none.
  EXPECT_FALSE(peer->Next(100ms));

  const std::string log = logs.Text();
  EXPECT_THAT(log, HasSubstr("msg=\"tunnel binding announced\" bearer=" + BearerFingerprint(kBearer) +
                             " session_id=s1 request_id=r1"));
  EXPECT_THAT(log, HasSubstr("msg=\"tunnel: invalid binding_announce payload\" err="));
  EXPECT_THAT(log, HasSubstr("msg=\"tunnel handler returned error\" frame_type=content_request err=\"no such content\""));
  EXPECT_THAT(log, HasSubstr("msg=\"tunnel binding revoked by relay\" bearer=" + BearerFingerprint(kBearer) +
                             " session_id=s1 request_id=r1"));
  EXPECT_THAT(log, HasSubstr("msg=\"tunnel close for unknown bearer (already revoked or never announced)\" bearer=" +
                             BearerFingerprint("never-announced")));
  // Tokens never reach the log.
  EXPECT_THAT(log, Not(HasSubstr(kBearer)));
  EXPECT_THAT(log, Not(HasSubstr(kTunnelToken)));
  EXPECT_THAT(BearerFingerprint(kBearer), StartsWith("sha256:"));
  // The prefix "sha256:" takes 7 characters, which leaves 12 for the digest.
  EXPECT_EQ(BearerFingerprint(kBearer).size(), 19u);
}

TEST_F(TunnelTest, FramesWithoutAHandlerAreOnlyLogged) {
  LogCapture logs;
  auto t = Open(Config());
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  auto peer = relay_.WaitPeer("/ws/cli", 0, 1s);
  // No handler is set, so the frame gets a warning and is passed over; unlike a message that does
  // not parse, it leaves the connection up.
  ASSERT_TRUE(peer->Send(TunnelFrameJSON("content_request", "b", 1, "{}")));
  EXPECT_TRUE(logs.WaitFor("msg=\"tunnel received frame but no handler registered\" frame_type=content_request", 5s));
  EXPECT_TRUE(t->IsConnected());
}

// A relay may send ids and names of any size: the log gets a short prefix
// and the length. A message that is not a frame ends the connection with a
// line that says how big it was.
TEST_F(TunnelTest, OutsideIdsAreCutAndDroppedMessagesLogged) {
  // 1 << 20 is 1048576 bytes, the length that the shortened log entries have to name.
  const std::string huge(1 << 20, 'x');
  relay_.SetEndpoint("/ws/cli", [&](RelayPeer& peer, const std::string&, bool first) {
    if (first) peer.Send(TunnelFrameJSON("handshake", huge, 0));
    return first;
  });
  LogCapture logs;
  auto t = Open(Config());
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  auto peer = relay_.WaitPeer("/ws/cli", 0, 1s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(TunnelFrameJSON(
      "binding_announce", "", 0,
      fmt::format(R"({{"bearer_token":"b","session_id":"{}","request_id":"{}","expires_at_unix_ms":99999999999999}})",
                  huge, huge))));
  // The frame type itself is the long text here; as neither a close nor an announcement, it
  // reaches the branch for a missing handler, which logs the type.
  ASSERT_TRUE(peer->Send(TunnelFrameJSON(huge, "b", 1, "{}")));  // no handler for it
  EXPECT_TRUE(logs.WaitFor("tunnel received frame but no handler registered", 5s));
  // 5 << 20 is 5242880 opening braces, which is no valid JSON. RecvLoop logs the size and leaves,
  // and Drop then clears the connected state.
  ASSERT_TRUE(peer->Send(std::string(5 << 20, '{')));
  EXPECT_TRUE(logs.WaitFor("msg=\"tunnel: dropped a message that is not a frame\" bytes=5242880", 5s));
  ASSERT_TRUE(WaitUntil([&] { return !t->IsConnected(); }, 5s));

  // 64 bytes are kept, followed by the full length in brackets.
  const std::string cut = std::string(64, 'x') + "…(1048576 bytes)";
  for (const char* what : {"tunnel connected", "tunnel binding announced", "no handler registered"}) {
    SCOPED_TRACE(what);
    std::vector<std::string> lines;
    for (const std::string& line : logs.Lines()) {
      if (line.find(what) != std::string::npos) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr(cut));
  }
  // Covers the whole log, so a line outside the three checked above cannot carry the long text
  // either.
  for (const std::string& line : logs.Lines()) EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
}

TEST_F(TunnelTest, WriteFrame) {
  auto t = Open(Config());
  protocol::TunnelFrame f{.protocol_version = 3, .frame_type = "rate_limit", .tunnel_id = "b", .sequence = 2};
  // Sending does not open a connection by itself; without one the frame is refused and is not kept
  // for later.
  auto st = t->WriteFrame(f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tunnel: not connected");
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  ASSERT_TRUE(t->WriteFrame(f));
  auto peer = relay_.WaitPeer("/ws/cli", 0, 1s);
  auto got = peer->Next(5s);
  ASSERT_TRUE(got);
  // A frame without a payload has no payload key at all, not an empty or null one.
  EXPECT_EQ(*got, R"({"protocol_version":3,"frame_type":"rate_limit","tunnel_id":"b","sequence":2,"encrypted":false})");
}

TEST_F(TunnelTest, IdleCloseNeverWhileARequestIsInFlight) {
  LogCapture logs;
  TunnelConfig cfg = Config();
  // Makes the idle check run every 50 ms, a quarter of the timeout.
  cfg.IdleTimeout = 200ms;
  auto t = Open(cfg);
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  t->AcquireRequest();
  std::this_thread::sleep_for(800ms);  // four idle spells
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(t->TunnelID(), "tun-1");
  t->ReleaseRequest();
  // ReleaseRequest does not count as activity. After 800 ms of silence the 200 ms limit is long
  // past, so no further idle spell is waited out.
  auto released = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return !t->IsConnected(); }, 5s));
  const auto took = Clock::now() - released;
  EXPECT_LT(took, 1s);  // at the first tick after the release (50 ms apart)
  // Drop clears the id under the same lock as the connected flag, so it needs no wait of its own.
  EXPECT_EQ(t->TunnelID(), "");
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"tunnel idle-closing\" idle=200ms"));
  auto peer = relay_.WaitPeer("/ws/cli", 0, 1s);
  EXPECT_TRUE(peer->WaitEnded(2s));
  // The next need opens it again, with a new id.
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  EXPECT_EQ(t->TunnelID(), "tun-2");

  t->ReleaseRequest();  // at 0 already: stays 0
  EXPECT_EQ(t->InFlight(), 0);
}

TEST_F(TunnelTest, ARelayThatDropsTheConnection) {
  auto t = Open(Config());
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  auto peer = relay_.WaitPeer("/ws/cli", 0, 1s);
  peer->Drop();
  // The receive task notices the loss when its read fails, a moment after the relay's side has
  // gone.
  ASSERT_TRUE(WaitUntil([&] { return !t->IsConnected(); }, 5s));
  EXPECT_EQ(t->TunnelID(), "");
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  EXPECT_EQ(t->TunnelID(), "tun-2");
  // A clean close from the relay ends it the same way.
  relay_.WaitPeer("/ws/cli", 1, 1s)->Close();
  ASSERT_TRUE(WaitUntil([&] { return !t->IsConnected(); }, 5s));
  // Bindings outlive connections.
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  auto p3 = relay_.WaitPeer("/ws/cli", 2, 1s);
  ASSERT_TRUE(p3->Send(TunnelFrameJSON("binding_announce", "", 0,
                                       R"({"bearer_token":"b","session_id":"s","request_id":"r","expires_at_unix_ms":0})")));
  ASSERT_TRUE(p3->Send(TunnelFrameJSON("binding_announce", "", 0,
                                       R"({"bearer_token":"c","session_id":"s","request_id":"r","expires_at_unix_ms":99999999999999})")));
  // "b" was announced before "c", so once "c" can be looked up "b" has been handled as well, and
  // its absence is no matter of timing.
  ASSERT_TRUE(WaitUntil([&] { return t->LookupBinding("c").has_value(); }, 5s));
  EXPECT_FALSE(t->LookupBinding("b"));  // 0 is 1970: already expired
  p3->Drop();
  ASSERT_TRUE(WaitUntil([&] { return !t->IsConnected(); }, 5s));
  // Drop leaves the bindings alone; they belong to the client, not to one connection.
  EXPECT_TRUE(t->LookupBinding("c"));
}

TEST_F(TunnelTest, CloseEndsEverythingAndIsFinal) {
  auto t = Open(Config());
  std::atomic<bool> in_handler{false};
  t->SetHandler([&](const Context& ctx, const protocol::TunnelFrame&) -> base::Result<std::optional<protocol::TunnelFrame>> {
    in_handler = true;
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);  // a slow handler ends with its context
    return std::nullopt;
  });
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  auto peer = relay_.WaitPeer("/ws/cli", 0, 1s);
  ASSERT_TRUE(peer->Send(TunnelFrameJSON("content_request", "b", 1, "{}")));
  // Close has to find the handler running, otherwise the test would not show that a busy handler
  // is cancelled.
  ASSERT_TRUE(WaitUntil([&] { return in_handler.load(); }, 5s));
  auto start = Clock::now();
  t->Close();
  // The handler's own timeout is the default 30 s, so an end within 2 s can only come from Close
  // cancelling its context.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(t->IsConnected());
  EXPECT_TRUE(peer->WaitEnded(2s));
  auto st = t->EnsureOpen(Context::Background().WithTimeout(1s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tunnel: closed");
  // A second Close finds nothing left to close or wait for and returns; the fixture makes a third.
  t->Close();
}

TEST_F(TunnelTest, CloseWakesAnEnsureOpenBetweenAttempts) {
  relay_.SetTunnelAck(TunnelAck::kEmptyID);
  TunnelConfig cfg = Config();
  cfg.ReconnectMinWait = 10s;
  auto t = Open(cfg);
  LogCapture logs;
  base::Status st;
  std::thread waiter([&] { st = t->EnsureOpen(Context::Background()); });
  // The line is logged just before the wait begins, so Close may come slightly ahead of it or in
  // the middle; both give the same error.
  EXPECT_TRUE(logs.WaitFor("(retry in 10s)", 20s));
  t->Close();
  waiter.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tunnel: closed");
}

TEST_F(TunnelTest, CloseFromInsideTheHandler) {
  auto t = Open(Config());
  std::atomic<bool> done{false};
  t->SetHandler([&](const Context&, const protocol::TunnelFrame&) -> base::Result<std::optional<protocol::TunnelFrame>> {
    // This runs on the receive task, which Close must leave out of its count. Waiting for that
    // task too would block forever, and done would never be set.
    t->Close();
    done = true;
    return std::nullopt;
  });
  ASSERT_TRUE(t->EnsureOpen(Context::Background().WithTimeout(5s)));
  relay_.WaitPeer("/ws/cli", 0, 1s)->Send(TunnelFrameJSON("content_request", "b", 1, "{}"));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 5s));
  // Close clears the flag before it returns to the handler, so it is already false once done is
  // set.
  EXPECT_FALSE(t->IsConnected());
}

TEST(TunnelURLRuleTest, TheTokenNeverGoesToAPlainRemoteAddress) {
  LogCapture logs;
  auto t = TunnelClient::New("http://relay.example.com", kTunnelToken, "", TunnelConfig{.ReconnectMinWait = 10s});
  const std::string log = FirstFailure(t, logs);
  // The address in the message starts with http because Connect turns the ws address back before
  // the check. The check comes ahead of the dial, so nothing is sent.
  EXPECT_THAT(log, HasSubstr("[tunnel] connect failed: tunnel: relay_url must use HTTPS: \"http://relay.example.com/ws/cli\""));
  EXPECT_THAT(log, Not(HasSubstr(kTunnelToken)));

  // Plain ws to this machine is allowed.
  FakeRelay plain({.tls = false});
  auto local = TunnelClient::New(plain.url(), kTunnelToken, "", {});
  ASSERT_TRUE(local->EnsureOpen(Context::Background().WithTimeout(5s)));
  EXPECT_EQ(local->TunnelID(), "tun-1");
  local->Close();
}

TEST(TunnelTLSTest, AnUntrustedCertificateFailsTheDial) {
  LogCapture logs;
  FakeRelay relay;
  // TestCAPEM is left empty here, so the relay's test certificate is not trusted.
  auto t = TunnelClient::New(relay.url(), kTunnelToken, "", TunnelConfig{.ReconnectMinWait = 10s});
  EXPECT_THAT(FirstFailure(t, logs), HasSubstr("[tunnel] connect failed: tunnel: dial: tls: "));
  // The TLS handshake fails before the upgrade request that carries the token, so the relay
  // records no connection on the path.
  EXPECT_TRUE(relay.Peers("/ws/cli").empty());
}

TEST(TunnelDialTest, NothingListening) {
  LogCapture logs;
  FakeRelay relay({.tls = false});
  const std::string url = relay.url();
  // Starting a relay and stopping it again yields a local port where a connection should be
  // refused at once.
  relay.Stop();
  auto t = TunnelClient::New(url, kTunnelToken, "", TunnelConfig{.ReconnectMinWait = 10s});
  EXPECT_THAT(FirstFailure(t, logs), HasSubstr("[tunnel] connect failed: tunnel: dial: dial tcp 127.0.0.1:" +
                                               std::to_string(relay.port()) +
                                               ": connect: connection refused (retry in 10s)"));
}

}  // namespace
}  // namespace vornami::relay
