/*
 * Pins the exact JSON of the frame, tunnel and content records. Records are built in memory and
 * compared with literal text, or literal text is sent through FromJSON and ToJSON by RoundTrip and
 * must come back byte for byte, so key order and omission rules are checked along with the values.
 * Malformed fields and malformed base64 must make the read fail.
 */
#include "protocol/internal/testing.h"
#include "protocol/frames.h"
#include "testutil/matchers.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::protocol {
namespace {

using ::testing::HasSubstr;

using testing::RoundTrip;

TEST(FramesTest, StreamingFrameForms) {
  StreamingFrame f;
  f.protocol_version = 3;
  f.frame_type = std::string(kFrameTextDelta);
  f.request_id = "req_1";
  f.sequence = 4;
  // No unknown keys are held here, so the keys keep their declared order. The empty payload and
  // unset block_index leave no key, while is_final is written although false.
  EXPECT_EQ(f.ToJSON(),
            R"({"protocol_version":3,"frame_type":"text_delta","request_id":"req_1","sequence":4,"is_final":false})");
  f.block_index = 0;
  f.payload = "hi";
  f.metadata = json::Raw::Trusted(R"({"model":"m"})");
  EXPECT_EQ(f.ToJSON(),
            R"({"protocol_version":3,"frame_type":"text_delta","request_id":"req_1","sequence":4,"payload":"hi",)"
            R"("is_final":false,"block_index":0,"metadata":{"model":"m"}})");

  // Unknown keys survive; metadata null reads as absent.
  auto in = StreamingFrame::FromJSON(
      R"({"frame_type":"done","is_final":true,"metadata":null,"node_id":"n1","trace":{"a":[1]}})");
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_THAT(in, testutil::IsOk());
  EXPECT_FALSE(in->metadata);
  EXPECT_FALSE(in->block_index);
  // Once unknown keys are carried, the whole frame comes out sorted by key: node_id lands between
  // is_final and protocol_version. Required members missing from the input appear with their
  // defaults.
  EXPECT_EQ(in->ToJSON(),
            R"({"frame_type":"done","is_final":true,"node_id":"n1","protocol_version":0,"request_id":"",)"
            R"("sequence":0,"trace":{"a":[1]}})");
  // A quoted number is not converted to an integer.
  EXPECT_FALSE(StreamingFrame::FromJSON(R"({"block_index":"1"})"));
}

TEST(FramesTest, TunnelFrameForms) {
  TunnelFrame f;
  f.protocol_version = 3;
  f.frame_type = std::string(kTunnelHandshake);
  EXPECT_EQ(f.ToJSON(),
            R"({"protocol_version":3,"frame_type":"handshake","tunnel_id":"","sequence":0,"encrypted":false})");
  TunnelHandshake hs{"cli", "tok", ""};
  f.payload = json::Raw::Trusted(hs.ToJSON());
  // The closing braces show that payload is nested as raw JSON, not as a quoted string, and that
  // the empty user_id is left out.
  EXPECT_THAT(f.ToJSON(), HasSubstr(R"("payload":{"endpoint_type":"cli","bearer_token":"tok"}})"));

  // The literal lists its keys alphabetically because the unknown key route makes the frame come
  // out sorted; any other order would fail the comparison.
  const std::string with_extra =
      R"({"encrypted":true,"frame_type":"content_request","key_id":"k1","payload":{"a":1},)"
      R"("protocol_version":3,"route":"eu","sequence":9,"tunnel_id":"bearer"})";
  EXPECT_EQ(RoundTrip<TunnelFrame>(with_extra), with_extra);
}

TEST(FramesTest, ControlAndContentRecords) {
  // The expiry does not fit in 32 bits, so this also covers 64-bit integers.
  const std::string announce =
      R"({"bearer_token":"b","session_id":"s","request_id":"r","worker_id":"w","expires_at_unix_ms":1765718129000})";
  EXPECT_EQ(RoundTrip<TunnelBindingAnnounce>(announce), announce);
  const std::string rate = R"({"bearer_token":"b","reason":"bytes","bytes":16777217})";
  EXPECT_EQ(RoundTrip<TunnelRateLimitSignal>(rate), rate);
  const std::string hs = R"({"endpoint_type":"cli","bearer_token":"t","user_id":"u"})";
  EXPECT_EQ(RoundTrip<TunnelHandshake>(hs), hs);
  const std::string req = R"({"session_id":"","request_id":"r","content_ref":"cr_1","tier":"full"})";
  EXPECT_EQ(RoundTrip<ContentRequest>(req), req);
}

TEST(FramesTest, ContentResponseBytes) {
  ContentResponse r;
  r.content_ref = "cr_1";
  r.tier = "full";
  r.tier_actual = "full";
  // Unset data is written as null, which stays distinct from the empty string that zero bytes
  // produce below.
  EXPECT_EQ(r.ToJSON(),
            R"({"content_ref":"cr_1","tier":"full","tier_actual":"full","data":null,"hash":""})");

  struct Case {
    std::string bytes;
    std::string b64;
  };
  // Lengths 0 to 3 cover each padding form. The last entry needs an explicit length because it
  // starts with a NUL; 00 ff fe splits into the 6-bit values 0, 15, 63, 62, giving "AP/+" and so
  // both non-alphanumeric characters.
  const Case cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                        {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    r.data = c.bytes;
    std::string text = r.ToJSON();
    EXPECT_THAT(text, HasSubstr("\"data\":\"" + c.b64 + "\""));
    auto back = ContentResponse::FromJSON(text);
    ASSERT_TRUE(back);
    // Checks presence apart from content, so that an empty byte string may not come back as
    // absent.
    ASSERT_TRUE(back->data);
    EXPECT_EQ(*back->data, c.bytes);
  }
  r.error = "tunnel_unauthorized";
  r.data.reset();
  EXPECT_EQ(RoundTrip<ContentResponse>(r.ToJSON()), r.ToJSON());

  // Line ends inside base64 are skipped; anything else malformed fails.
  auto wrapped = ContentResponse::FromJSON(R"({"data":"YW\nJj"})");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped->data, "abc");
  // In turn: missing padding, a character outside the alphabet, text after padding, leading
  // padding, and a value that is not a string.
  for (const char* bad : {R"({"data":"YQ"})", R"({"data":"Y!=="})", R"({"data":"YQ=a"})",
                          R"({"data":"=YQ="})", R"({"data":5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ContentResponse::FromJSON(bad));
  }
}

}  // namespace
}  // namespace vornami::protocol
