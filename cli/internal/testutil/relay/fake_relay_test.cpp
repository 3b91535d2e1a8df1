/*
 * Checks the fake relay from a client's side: most tests start a relay of their own, queue replies
 * or leave the built-in ones in place, send requests with the real HTTP client and compare what
 * arrives with what was scripted. Where TLS is on, the client has to be built from that same
 * relay, since it trusts only the certificate the relay hands out. The last test needs no relay
 * and pins the exact JSON text of tunnel frames.
 */
#include "testutil/relay/fake_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/httpclient.h"

namespace vornami::testutil {
namespace {

using namespace std::chrono_literals;
using base::Context;
using ::testing::HasSubstr;

// Call it after the relay is constructed, as the certificate is read from it. The five-second
// header timeout turns a reply that never starts into a failed test instead of a hang.
httpclient::Client ClientFor(const FakeRelay& relay) {
  httpclient::Options o;
  o.test_ca_pem = relay.ca_pem();
  o.response_header_timeout = 5s;
  return httpclient::Client(o);
}

// The HTTP side sits behind the fake's TLS front: scripted replies, faults
// and the recording must come through it unchanged.
TEST(FakeRelayTest, HTTPThroughTheTLSFront) {
  FakeRelay relay;
  ASSERT_THAT(relay.url(), ::testing::StartsWith("https://127.0.0.1:"));
  auto client = ClientFor(relay);
  auto ctx = Context::Background();

  auto status = client.Do(ctx, {.url = relay.url() + "/v1/status"});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200);
  EXPECT_THAT(status->body, HasSubstr(R"("online_nodes":1)"));

  // Both events are complete before the cut, so only the missing end of the body can make ReadAll
  // fail below.
  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(RelaySSEComment("ping")).Raw("event: x\ndata: {}\n\n").Cut());
  // Open hands over the response before its body is read, which lets the status and headers be
  // checked although the body breaks later.
  auto cut = client.Open(ctx, {.method = "POST", .url = relay.url() + "/v1/messages", .body = "{\"a\":1}"});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ((*cut)->status(), 200);
  EXPECT_EQ(httpclient::HeaderValue((*cut)->headers(), "Content-Type"), "text/event-stream");
  auto all = (*cut)->ReadAll();
  EXPECT_FALSE(all) << "a cut body must fail the read";

  auto missing = client.Do(ctx, {.url = relay.url() + "/v1/nope"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Filtered by path, so the status request and the 404 are not counted.
  auto sent = relay.Requests("/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{\"a\":1}");
}

// The shapes a stream reader must survive reach it byte for byte through
// the front's pipe: a comment, a frame that is not JSON, a frame over
// 5 MiB (many times the pipe's buffer), a pause in the middle.
TEST(FakeRelayTest, OddStreamsComeThroughTheFrontIntact) {
  FakeRelay relay;
  // The payload is 5 * 1048576 + 1 = 5242881 bytes, and the JSON and event lines around it make
  // the event larger still.
  protocol::StreamingFrame huge{.protocol_version = protocol::kProtocolVersion,
                                .frame_type = std::string(protocol::kFrameTextDelta),
                                .request_id = "req_big",
                                .payload = std::string((5 << 20) + 1, 'x')};
  const std::string parts[] = {RelaySSEComment("keep-alive"), "event: text_delta\ndata: {not json\n\n",
                               RelaySSE(huge), "event: done\ndata: {}\n\n"};
  relay.On("/v1/messages")
      .Reply(FakeReply::Events().Raw(parts[0]).Raw(parts[1]).Raw(parts[2]).Pause(50ms).Raw(parts[3]));
  auto client = ClientFor(relay);
  auto stream = client.Open(Context::Background(), {.method = "POST", .url = relay.url() + "/v1/messages"});
  ASSERT_TRUE(stream) << stream.error().message();
  auto body = (*stream)->ReadAll();
  ASSERT_TRUE(body) << body.error().message();
  // The size is compared first because it gives a readable failure; the content check below uses
  // EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_EQ(body->size(), parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size());
  EXPECT_TRUE(*body == parts[0] + parts[1] + parts[2] + parts[3]);
}

TEST(FakeRelayTest, TheBuiltInAnswerIsACompleteStream) {
  // Without TLS there is no certificate to trust, so a client with default options is enough.
  FakeRelay relay({.tls = false});
  httpclient::Client client;
  auto resp = client.Do(Context::Background(), {.method = "POST", .url = relay.url() + "/v1/messages"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_THAT(resp->body, HasSubstr("event: text_delta\ndata: {\"protocol_version\":3,\"frame_type\":\"text_delta\","
                                    "\"request_id\":\"req_fake\",\"sequence\":0,\"payload\":\"Hello\",\"is_final\":false}\n\n"));
  EXPECT_THAT(resp->body, HasSubstr("\"frame_type\":\"done\""));
  EXPECT_THAT(resp->body, HasSubstr("\"metadata\":{\"stop_reason\":\"end_turn\",\"output_tokens\":5}"));
}

TEST(FakeRelayTest, AnUpgradeToAnUnknownPathIsNotFound) {
  FakeRelay relay;
  auto client = ClientFor(relay);
  // An ordinary HTTP request with upgrade headers suffices, because the refusal is a normal HTTP
  // response.
  auto resp = client.Do(Context::Background(),
                        {.url = relay.url() + "/ws/other",
                         .headers = {{"Connection", "Upgrade"},
                                     {"Upgrade", "websocket"},
                                     {"Sec-WebSocket-Version", "13"},
                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_TRUE(relay.Peers("/ws/other").empty());
  EXPECT_TRUE(relay.Requests().empty());  // never reached the HTTP side
}

TEST(FakeRelayTest, TunnelFrameJSON) {
  EXPECT_EQ(TunnelFrameJSON("close", "b", 0),
            R"({"protocol_version":3,"frame_type":"close","tunnel_id":"b","sequence":0,"encrypted":false})");
  // The payload is written again in compact form: the spaces of { "x" : 1 } are gone from the
  // expected text.
  EXPECT_EQ(TunnelFrameJSON("content_request", "b", 4, R"({ "x" : 1 })"),
            R"({"protocol_version":3,"frame_type":"content_request","tunnel_id":"b","sequence":4,)"
            R"("encrypted":false,"payload":{"x":1}})");
}

}  // namespace
}  // namespace vornami::testutil
