/*
 * Checks that large content is moved out of request envelopes into a session store, and that the
 * server gives it back over tunnel frames. The offload tests run an envelope through the offload
 * and then look in the same store for the content, the ledger entry and the permission for that
 * request id. The serving tests work the other way: content and a ledger entry go in first, then a
 * binding for a bearer, then the question. That order matters, because an answer with data needs
 * both a live binding for the session and request and a ledger entry that lists the reference.
 */
#include "connect/content_server.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "testutil/count_flushes.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The envelopes, bindings and on-disk paths of the fixture tests share this id. The foreign
// session in the serving test has the same shape, so its refusal cannot be blamed on a malformed
// id.
constexpr std::string_view kSession = "sess_0123456789abcdef";

// Builds a message with a single text block. The id matters beyond labelling: when a later
// envelope repeats it with the same text, the offload reuses the earlier reference.
protocol::Message ToolOutput(std::string id, std::string tool, std::string text) {
  protocol::Message m;
  m.role = "tool_output";
  m.invocation_id = std::move(id);
  m.tool_name = std::move(tool);
  m.content.push_back(protocol::ContentBlock{.type = "text", .text = std::move(text)});
  return m;
}

// Wraps the messages in one exchange, which is why the tests reach a block as
// exchanges[0].messages[i].content[j]. An empty request_id gives the incomplete envelope that the
// offload has to refuse.
protocol::RequestEnvelope Envelope(std::string request_id, std::vector<protocol::Message> messages) {
  protocol::RequestEnvelope env;
  env.session_id = std::string(kSession);
  env.request_id = std::move(request_id);
  protocol::Exchange ex;
  ex.messages = std::move(messages);
  env.exchanges.push_back(std::move(ex));
  return env;
}

// Binding lookup backed by a plain map. The fixture keeps a shared pointer to it, so a test can
// add bindings after the server has been built and the server still finds them.
class Bindings : public relay::BindingLookup {
 public:
  std::optional<relay::TunnelBinding> LookupBinding(std::string_view bearer) const override { return map.Get(bearer); }
  relay::bindingMap map;
};

class ContentTest : public ::testing::Test {
 protected:
  // Opens the store under dir and builds a server on it. One test calls this a second time by
  // hand: dir is a member and outlives the call, so the new store then reads the session files the
  // old one left.
  void SetUp() override {
    auto s = session::Store::New((dir / "sessions").string());
    ASSERT_THAT(s, testutil::IsOk());
    store = std::shared_ptr<session::Store>(std::move(*s));
    bindings = std::make_shared<Bindings>();
    // The one store is passed as both the first and the third argument, so whatever a test puts or
    // appends is what the server works from.
    server = NewContentServer(store, bindings, store);
  }

  // A read failure is recorded as a test failure and gives an empty list, so callers that index
  // entries assert the size first.
  std::vector<session::LedgerEntry> Ledger() {
    auto l = store->ReadLedger(kSession);
    EXPECT_THAT(l, testutil::IsOk());
    return l ? *l : std::vector<session::LedgerEntry>{};
  }

  // The ttl is added to the current time, so a negative value such as -1s gives a binding that has
  // already expired.
  void Bind(std::string bearer, std::string request_id, std::chrono::system_clock::duration ttl = 1h) {
    bindings->map.Set(relay::TunnelBinding{.BearerToken = std::move(bearer),
                                    .SessionID = std::string(kSession),
                                    .RequestID = std::move(request_id),
                                    .WorkerID = "w1",
                                    .ExpiresAt = std::chrono::system_clock::now() + ttl});
  }

  // The server's answer to one content request under `bearer`.
  std::optional<protocol::ContentResponse> Ask(std::string bearer, const protocol::ContentRequest& req) {
    // The bearer travels as the frame's tunnel_id. The sequence is nonzero on purpose of the check
    // below: an answer that left the field at zero instead of echoing 7 would fail.
    protocol::TunnelFrame f{.protocol_version = 3,
                            .frame_type = "content_request",
                            .tunnel_id = std::move(bearer),
                            .sequence = 7,
                            .payload = base::json::Raw::Trusted(req.ToJSON())};
    auto out = server->HandleTunnelFrame(base::Context::Background(), f);
    EXPECT_THAT(out, testutil::IsOk());
    // A refusal still comes back as a frame with its error field set, so nullopt here means that
    // there was no answer to read, not that access was denied.
    if (!out || !*out) return std::nullopt;
    EXPECT_EQ((*out)->frame_type, "content_response");
    EXPECT_EQ((*out)->protocol_version, 3);
    EXPECT_EQ((*out)->tunnel_id, f.tunnel_id);
    EXPECT_EQ((*out)->sequence, 7);
    auto resp = protocol::ContentResponse::FromJSON((*out)->payload.text());
    EXPECT_THAT(resp, testutil::IsOk());
    return resp ? std::optional(*resp) : std::nullopt;
  }

  // Declared first and therefore destroyed last: the fixture lets go of the server and the store
  // before the directory goes away.
  testutil::TempDir dir{"content"};
  std::shared_ptr<session::Store> store;
  std::shared_ptr<Bindings> bindings;
  std::shared_ptr<ContentServer> server;
};

// DerivedTiers works from the text and the tool name alone, without a store. Short text is its own
// extract, and the other two tiers are one-line descriptions.
TEST(DerivedTiersTest, ExtractedSummaryAndBreadcrumb) {
  auto small = DerivedTiers("0123456789", "Read");
  EXPECT_EQ(small["extracted"], "0123456789");
  EXPECT_EQ(small["summary"], "[Read returned 1 lines, 10 bytes]");
  EXPECT_EQ(small["breadcrumb"], "[Read called]");
  // Without a tool name the word Tool stands in. Lines are counted as newlines plus one, so "a\nb"
  // is 2 lines and 3 bytes.
  auto anon = DerivedTiers("a\nb", "");
  EXPECT_EQ(anon["summary"], "[Tool returned 2 lines, 3 bytes]");
  EXPECT_EQ(anon["breadcrumb"], "[Tool called]");

  // 2,049 bytes in 3 lines: cut at 2,048 bytes.
  std::string three = std::string(1000, 'a') + "\n" + std::string(1000, 'b') + "\n" + std::string(47, 'c');
  // 1000 + 1 + 1000 + 1 + 47 = 2049, one byte over the limit. Three lines are too few to drop a
  // middle part between ten head and ten tail lines, so the cut goes by bytes and keeps 46 of the
  // 47 c's.
  ASSERT_EQ(three.size(), 2049u);
  EXPECT_EQ(DerivedTiers(three, "Bash")["extracted"], three.substr(0, 2048) + "\n…[truncated]");

  // 3,000 bytes in 25 lines: head, elision of 5, tail.
  std::vector<std::string> lines;
  std::string many;
  for (int i = 0; i < 25; ++i) {
    // A different letter for each line, A to Y, so that a wrong line in the head or tail would
    // show in the comparison.
    lines.push_back(std::string(119, static_cast<char>('A' + i)));
    many += lines.back() + (i < 24 ? "\n" : "");
  }
  // 25 lines of 119 bytes plus 24 newlines make 2999. The extra Y below brings the text to 3000
  // and lengthens the last line to 120.
  ASSERT_EQ(many.size(), 2999u);
  many += "Y";
  lines.back() += "Y";
  std::string want;
  for (int i = 0; i < 10; ++i) want += lines[i] + (i < 9 ? "\n" : "");
  want += "\n…[5 lines elided]…\n";
  for (int i = 15; i < 25; ++i) want += lines[i] + (i < 24 ? "\n" : "");
  EXPECT_EQ(DerivedTiers(many, "Bash")["extracted"], want);

  // The cut never splits a character.
  std::string wide = std::string(2047, 'x') + "é" + "tail";
  // In UTF-8 the é takes the two bytes at offsets 2047 and 2048. A cut at 2048 would keep half of
  // it, so the extract stops at 2047.
  EXPECT_EQ(DerivedTiers(wide, "")["extracted"], std::string(2047, 'x') + "\n…[truncated]");
}

TEST_F(ContentTest, OffloadsToolOutputsAndListsThemForTheRequest) {
  auto env = Envelope("req_1", {ToolOutput("toolu_a", "Read", "x"), ToolOutput("toolu_b", "Read", "")});
  // With a threshold of 0 a single byte of tool output is already large enough to move. The
  // attachment offload treats 0 differently and applies a default size, as its own test shows.
  OffloadResult r = OffloadLargeToolOutputs(&env, store.get(), 0);
  ASSERT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(r.Blocks, 1);
  EXPECT_EQ(r.BytesShifted, 1);
  // The three are the derived tiers: extracted, summary and breadcrumb. The full text is stored as
  // well but is not part of this count.
  EXPECT_EQ(r.TiersWritten, 3);
  EXPECT_EQ(r.TierWriteErrors, 0);
  const auto& a = env.exchanges[0].messages[0].content[0];
  // A moved block gives up its text and carries the reference instead, so the content is not sent
  // inline as well.
  EXPECT_TRUE(a.text.empty());
  ASSERT_FALSE(a.content_ref.empty());
  EXPECT_TRUE(env.exchanges[0].messages[1].content[0].content_ref.empty());  // empty text stays
  auto full = store->Get(kSession, a.content_ref, "full");
  ASSERT_THAT(full, testutil::IsOk());
  EXPECT_EQ(full->value_or(""), "x");
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].kind, "content_write");
  EXPECT_EQ(ledger[0].request_id, "req_1");
  // The ledger entry ties the reference to the request id. This is what later lets the server hand
  // the content to that request and refuse it to others.
  EXPECT_EQ(ledger[0].content_refs, std::vector<std::string>{a.content_ref});
  EXPECT_EQ(ledger[0].data.text(), R"({"source":"cli_envelope_offload","bytes_shifted":1})");

  // The next turn resends the output: same reference, nothing written, and
  // the new request may fetch it.
  fs::remove_all(dir / "sessions" / std::string(kSession) / "content" / a.content_ref);
  // The content folder of the reference has just been deleted, so if the offload wrote the output
  // again the folder would reappear and the exists check below would catch it.
  auto next = Envelope("req_2", {ToolOutput("toolu_a", "Read", "x")});
  r = OffloadLargeToolOutputs(&next, store.get(), 0);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(next.exchanges[0].messages[0].content[0].content_ref, a.content_ref);
  EXPECT_EQ(r.TiersWritten, 0);
  EXPECT_FALSE(fs::exists(dir / "sessions" / std::string(kSession) / "content" / a.content_ref));
  // The reuse writes no content but does append a ledger entry for req_2. Without that entry the
  // reused reference would be refused to the new request.
  EXPECT_EQ(store->IsRefAllowedForRequest(kSession, "req_2", a.content_ref).value_or(false), true);

  // Below the threshold nothing moves.
  auto small = Envelope("req_3", {ToolOutput("toolu_c", "Read", "short")});
  r = OffloadLargeToolOutputs(&small, store.get(), 100);
  EXPECT_EQ(r.Blocks, 0);
  // One entry each from req_1 and req_2. The request in which nothing moved adds none.
  EXPECT_EQ(Ledger().size(), 2u);
}

// An output of several large blocks keeps each block's own text, in this
// request and when the agent resends it.
TEST_F(ContentTest, EachBlockOfOneOutputHasItsOwnReference) {
  // Both blocks sit under the same tool-use id, so a reference looked up by that id alone would
  // give the second block the first one's text.
  auto twoBlocks = [] {
    protocol::Message m = ToolOutput("toolu_a", "Bash", "first block");
    m.content.push_back(protocol::ContentBlock{.type = "text", .text = "second block"});
    return m;
  };
  // The store is kept between the rounds: req_1 stores the blocks and req_2 goes through the reuse
  // path, which has to match each block to its own reference again.
  for (const char* request : {"req_1", "req_2"}) {
    SCOPED_TRACE(request);
    auto env = Envelope(request, {twoBlocks()});
    OffloadResult r = OffloadLargeToolOutputs(&env, store.get(), 0);
    ASSERT_FALSE(r.Err) << r.Err->message();
    const auto& blocks = env.exchanges[0].messages[0].content;
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_NE(blocks[0].content_ref, blocks[1].content_ref);
    const std::string want[] = {"first block", "second block"};
    for (size_t i = 0; i < 2; ++i) {
      auto full = store->Get(kSession, blocks[i].content_ref, "full");
      ASSERT_TRUE(full.has_value());
      EXPECT_EQ(full->value_or(""), want[i]);
      EXPECT_EQ(store->IsRefAllowedForRequest(kSession, request, blocks[i].content_ref).value_or(false), true);
    }
  }
}

// Refusals come back as errors in the result, and the envelope keeps its content inline.
TEST_F(ContentTest, OffloadRefusesIncompleteInput) {
  auto env = Envelope("", {ToolOutput("t", "Read", "x")});
  EXPECT_EQ(OffloadLargeToolOutputs(nullptr, store.get(), 0).Err->message(), "contentoffload: nil envelope");
  // This envelope also lacks a request id, yet the message names the store, so the store is
  // checked before the ids.
  EXPECT_EQ(OffloadLargeToolOutputs(&env, nullptr, 0).Err->message(), "contentoffload: nil store");
  EXPECT_EQ(OffloadLargeAttachments(&env, store.get(), 0).Err->message(),
            "contentoffload: envelope missing session_id or request_id");
  EXPECT_EQ(env.exchanges[0].messages[0].content[0].text, "x");
}

// A write that fails half-way still lists what was placed before it, so the
// node can fetch the references the envelope already carries.
TEST_F(ContentTest, OffloadStoppedEarlyStillWritesTheLedgerEntry) {
  auto first = Envelope("req_1", {ToolOutput("toolu_a", "Read", "first output")});
  ASSERT_FALSE(OffloadLargeToolOutputs(&first, store.get(), 0).Err);
  const std::string ref_a = first.exchanges[0].messages[0].content[0].content_ref;
  const fs::path content = dir / "sessions" / std::string(kSession) / "content";
  fs::remove_all(content);
  // With a plain file where the content folder belongs, nothing can be created below it. The first
  // output is reused without a write and passes; the second needs one and fails.
  testutil::WriteText(content, "not a folder");  // the next write fails

  auto env = Envelope("req_2", {ToolOutput("toolu_a", "Read", "first output"),
                                ToolOutput("toolu_b", "Read", "second output")});
  OffloadResult r = OffloadLargeToolOutputs(&env, store.get(), 0);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->message(), HasSubstr("contentoffload: put "));
  // The reused block counts, although no content was written for it in this call.
  EXPECT_EQ(r.Blocks, 1);
  EXPECT_EQ(env.exchanges[0].messages[1].content[0].text, "second output");  // left inline
  // The call returned an error, yet the entry for req_2 was appended. Otherwise the envelope would
  // carry a reference that its own request may not fetch.
  EXPECT_EQ(store->IsRefAllowedForRequest(kSession, "req_2", ref_a).value_or(false), true);
}

// A tool output is reused by its tool-use id only once a ledger entry lists
// it: after a request whose entry could not be written, every reference the
// next envelope carries is still allowed and readable.
TEST_F(ContentTest, OffloadWhoseLedgerEntryFailedIsStoredAgain) {
  const fs::path meta = dir / "sessions" / std::string(kSession) / "meta.json";
  // A directory in the place of meta.json cannot be opened as a file. It stays empty, which is why
  // the plain fs::remove below is enough to clear it.
  fs::create_directories(meta);  // unreadable: the request's writes fail
  auto first = Envelope("req_1", {ToolOutput("toolu_a", "Read", "first output")});
  ASSERT_TRUE(OffloadLargeToolOutputs(&first, store.get(), 0).Err);
  fs::remove(meta);

  auto next = Envelope("req_2", {ToolOutput("toolu_a", "Read", "first output")});
  // The same store object is used as in the failed request, so a reference remembered from that
  // attempt without a ledger entry would come to light here.
  ASSERT_FALSE(OffloadLargeToolOutputs(&next, store.get(), 0).Err);
  const std::string ref = next.exchanges[0].messages[0].content[0].content_ref;
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(store->IsRefAllowedForRequest(kSession, "req_2", ref).value_or(false), true);
  auto full = store->Get(kSession, ref, "full");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->value_or(""), "first output");
}

// The default limit is 262144 bytes, or 256 * 1024, and it is inclusive: 262143 bytes stay inline
// and 262144 move.
TEST_F(ContentTest, OffloadsLargeAttachmentsOnly) {
  protocol::Message m;
  m.role = "user";
  m.content.push_back({.type = "image", .data = std::string(262143, 'A')});
  m.content.push_back({.type = "document", .data = std::string(262144, 'B')});
  // Well over the limit, but a text block is not an attachment and this offload leaves it alone.
  m.content.push_back({.type = "text", .text = std::string(300000, 'C')});
  auto env = Envelope("req_1", {m});
  OffloadResult r = OffloadLargeAttachments(&env, store.get(), 0);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Blocks, 1);
  EXPECT_EQ(r.BytesShifted, 262144);
  const auto& blocks = env.exchanges[0].messages[0].content;
  EXPECT_TRUE(blocks[0].content_ref.empty());
  EXPECT_FALSE(blocks[1].content_ref.empty());
  EXPECT_TRUE(blocks[1].data.empty());
  EXPECT_TRUE(blocks[2].content_ref.empty());
  // A tier that was not stored is an ok result holding an empty optional, not an error, hence the
  // two separate checks.
  auto summary = store->Get(kSession, blocks[1].content_ref, "summary");
  ASSERT_THAT(summary, testutil::IsOk());
  EXPECT_FALSE(*summary);  // attachments get no derived tiers
}

// A request with a new tool output and a large attachment: its two ledger
// entries and all their content go to disk with the flushes of one write,
// and a failure to list them is reported by both offloads.
TEST_F(ContentTest, BothOffloadsOfARequestGoToDiskTogether) {
  // Both requests use the same tool-use id and the same contents and differ in the request id
  // alone.
  auto request = [](std::string id) {
    protocol::Message image;
    image.role = "user";
    image.content.push_back({.type = "image", .data = std::string(262144, 'A')});
    return Envelope(std::move(id), {ToolOutput("toolu_a", "Read", "new output"), image});
  };
  auto env = request("req_1");
  // Only the difference matters, so flushes made earlier, for instance while the fixture was set
  // up, do not count against the limit of three.
  const int64_t before = testutil::Flushes();
  auto [tools, attachments] = OffloadToolOutputsAndAttachments(&env, store.get(), 0);
  EXPECT_LE(testutil::Flushes() - before, 3);
  ASSERT_FALSE(tools.Err) << tools.Err->message();
  ASSERT_FALSE(attachments.Err) << attachments.Err->message();
  EXPECT_EQ(tools.Blocks, 1);
  EXPECT_EQ(tools.TiersWritten, 3);
  EXPECT_EQ(attachments.Blocks, 1);
  EXPECT_EQ(attachments.BytesShifted, 262144);

  const std::string tool_ref = env.exchanges[0].messages[0].content[0].content_ref;
  const std::string image_ref = env.exchanges[0].messages[1].content[0].content_ref;
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 2u);
  // Sequence numbers start at 1, and the tool output's entry comes before the attachment's. The 10
  // bytes shifted are the length of "new output".
  EXPECT_EQ(ledger[0].seq, 1);
  EXPECT_EQ(ledger[0].content_refs, std::vector<std::string>{tool_ref});
  EXPECT_EQ(ledger[0].data.text(), R"({"source":"cli_envelope_offload","bytes_shifted":10})");
  EXPECT_EQ(ledger[1].seq, 2);
  EXPECT_EQ(ledger[1].content_refs, std::vector<std::string>{image_ref});
  EXPECT_EQ(ledger[1].data.text(), R"({"source":"cli_envelope_offload","bytes_shifted":262144})");
  for (const auto& [ref, want] : {std::pair{tool_ref, std::string("new output")},
                                  std::pair{image_ref, std::string(262144, 'A')}}) {
    EXPECT_EQ(store->IsRefAllowedForRequest(kSession, "req_1", ref).value_or(false), true);
    auto full = store->Get(kSession, ref, "full");
    ASSERT_THAT(full, testutil::IsOk());
    EXPECT_EQ(full->value_or(""), want);
  }

  // The session's meta file cannot be written: neither entry is listed.
  const fs::path meta = dir / "sessions" / std::string(kSession) / "meta.json";
  // The file from the first request has to go first, because create_directories cannot turn an
  // existing regular file into a directory.
  fs::remove(meta);
  fs::create_directories(meta);
  store = nullptr;  // a fresh store reads the session again
  SetUp();
  auto next = request("req_2");
  auto [tools2, attachments2] = OffloadToolOutputsAndAttachments(&next, store.get(), 0);
  ASSERT_TRUE(tools2.Err);
  ASSERT_TRUE(attachments2.Err);
  // Both entries depend on the same write, so its failure has to appear in both results. A caller
  // that looks at just one of them must still learn of it.
  EXPECT_THAT(tools2.Err->message(), HasSubstr("contentoffload: append ledger: "));
  EXPECT_THAT(attachments2.Err->message(), HasSubstr("contentoffload: append ledger: "));
  // The two entries are those of req_1; the failed request has left none behind.
  EXPECT_EQ(Ledger().size(), 2u);
}

TEST_F(ContentTest, ServesOnlyWhatTheBindingAndTheLedgerAllow) {
  auto env = Envelope("req_1", {ToolOutput("toolu_a", "Read", "secret output")});
  ASSERT_FALSE(OffloadLargeToolOutputs(&env, store.get(), 0).Err);
  const std::string ref = env.exchanges[0].messages[0].content[0].content_ref;
  // Another request of the session placed another reference.
  auto other = Envelope("req_9", {ToolOutput("toolu_z", "Read", "other output")});
  ASSERT_FALSE(OffloadLargeToolOutputs(&other, store.get(), 0).Err);
  const std::string other_ref = other.exchanges[0].messages[0].content[0].content_ref;
  // The foreign session holds the same reference, with a ledger entry for the same request id. For
  // the foreign-session case below that leaves the binding's session as the thing that keeps the
  // content back.
  ASSERT_TRUE(store->Put("sess_ffffffffffffffff", ref, "full", "foreign"));
  (void)store->Append("sess_ffffffffffffffff", {.kind = "content_write", .request_id = "req_1", .content_refs = {ref}});

  Bind("bearer-ok", "req_1");
  // Same request as bearer-ok, so the expiry is the one thing that can refuse it.
  Bind("bearer-old", "req_1", -1s);
  Bind("bearer-other", "req_9");

  struct Case {
    std::string name, bearer, session, request, ref, tier;
    bool served;
  };
  const std::string S(kSession);
  // The two request cases separate the checks. Asking for req_9 with other_ref satisfies the
  // ledger, so the binding to req_1 must refuse it; asking for ref under bearer-other satisfies
  // the binding, so the ledger must refuse it.
  std::vector<Case> cases = {
      {"allowed", "bearer-ok", S, "req_1", ref, "full", true},
      {"unknown bearer", "nobody", S, "req_1", ref, "full", false},
      {"empty bearer", "", S, "req_1", ref, "full", false},
      {"expired bearer", "bearer-old", S, "req_1", ref, "full", false},
      {"request other than the binding's", "bearer-ok", S, "req_9", other_ref, "full", false},
      {"reference of another request", "bearer-other", S, "req_9", ref, "full", false},
      {"another session's binding scope", "bearer-ok", "sess_ffffffffffffffff", "req_1", ref, "full", false},
      {"session id walks out", "bearer-ok", "../../etc", "req_1", ref, "full", false},
      {"reference walks out", "bearer-ok", S, "req_1", "../" + ref, "full", false},
      {"reference not a ULID", "bearer-ok", S, "req_1", "meta.json", "full", false},
      {"tier walks out", "bearer-ok", S, "req_1", ref, "../../meta.json", false},
      {"session id of a megabyte", "bearer-ok", std::string(1 << 20, 's'), "req_1", ref, "full", false},
      {"request id of a megabyte", "bearer-ok", S, std::string(1 << 20, 'r'), ref, "full", false},
  };
  testutil::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Ask(c.bearer, {.session_id = c.session, .request_id = c.request, .content_ref = c.ref, .tier = c.tier});
    ASSERT_TRUE(resp);
    // The reference and tier are echoed even in a refusal, including the malformed ones, so the
    // asker can match the answer to its question.
    EXPECT_EQ(resp->content_ref, c.ref);
    EXPECT_EQ(resp->tier, c.tier);
    if (c.served) {
      EXPECT_EQ(resp->error, "");
      EXPECT_EQ(resp->data.value_or(""), "secret output");
      EXPECT_EQ(resp->tier_actual, "full");
      EXPECT_EQ(resp->hash, base::Sha256Hex("secret output"));
    } else {
      // The refused cases share one error code, so the asker cannot tell an unknown bearer from a
      // wrong scope or an unlisted reference. The reason is found in the log.
      EXPECT_EQ(resp->error, "tunnel_unauthorized");
      EXPECT_FALSE(resp->data);
      EXPECT_EQ(resp->tier_actual, "");
    }
  }
  // Bearer tokens never reach the log; their fingerprints do.
  EXPECT_THAT(log.Text(), Not(HasSubstr("bearer-ok")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("bearer-other")));
  EXPECT_THAT(log.Text(), HasSubstr(relay::BearerFingerprint("bearer-ok")));
  EXPECT_THAT(log.Text(), HasSubstr("content_server: rejected — scope mismatch"));
  EXPECT_THAT(log.Text(), HasSubstr("content_server: rejected — content_ref not in request allowlist"));
  // Ids from outside reach the log cut short, with their length.
  EXPECT_THAT(log.Text(), HasSubstr("…(1048576 bytes)"));
  // An id of 1 << 20 = 1048576 bytes would break this limit at once if it were logged whole. The
  // failure message is itself cut to 200 characters.
  for (const std::string& line : log.Lines()) EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
}

TEST_F(ContentTest, FallsBackThroughTheTiers) {
  const std::string ref = session::NewContentRef();
  // Put stores just the tier it is given. The derived tiers come from the offload, which this test
  // bypasses, so a request for the summary has to fall back.
  ASSERT_TRUE(store->Put(kSession, ref, "full", "only full"));
  const std::string missing = session::NewContentRef();
  // Both references are listed, so both pass the permission check. The second has no content
  // behind it, which sets apart "allowed but absent" from "refused".
  ASSERT_TRUE(store->Append(kSession, {.kind = "content_write", .request_id = "req_1", .content_refs = {ref, missing}}));
  Bind("b", "req_1");
  auto resp = Ask("b", {.session_id = std::string(kSession), .request_id = "req_1", .content_ref = ref, .tier = "summary"});
  ASSERT_TRUE(resp);
  // tier repeats what was asked for, and tier_actual says what the data really is. A reader has to
  // use the latter to know what it received.
  EXPECT_EQ(resp->tier, "summary");
  EXPECT_EQ(resp->tier_actual, "full");
  EXPECT_EQ(resp->data.value_or(""), "only full");
  // A tier name outside the four is never a file name; the fallback answers.
  resp = Ask("b", {.session_id = std::string(kSession), .request_id = "req_1", .content_ref = ref, .tier = "raw"});
  // An unknown plain name such as raw falls back, while a tier containing a path is refused
  // outright in the serving test.
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->tier_actual, "full");
  // Nothing stored: empty answer, no error.
  resp = Ask("b", {.session_id = std::string(kSession), .request_id = "req_1", .content_ref = missing, .tier = "full"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->error, "");
  EXPECT_EQ(resp->tier_actual, "");
  EXPECT_FALSE(resp->data);
  EXPECT_EQ(resp->hash, "");
}

TEST_F(ContentTest, OtherFramesAndBrokenRequests) {
  // A frame of another type is not an error: the result is ok and holds no frame, so there is
  // nothing to send back.
  auto none = server->HandleTunnelFrame(base::Context::Background(),
                                        {.protocol_version = 3, .frame_type = "handshake", .tunnel_id = "b"});
  ASSERT_THAT(none, testutil::IsOk());
  EXPECT_FALSE(*none);
  auto broken = server->HandleTunnelFrame(
      base::Context::Background(),
      {.protocol_version = 3, .frame_type = "content_request", .tunnel_id = "b", .payload = base::json::Raw::Trusted("[1]")});
  // The payload is valid JSON but an array, so it cannot be read as a request. That is reported as
  // an error to the caller, unlike a refusal, which is a response frame.
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("content_server: parse request: "));
  // Without a binding lookup every request is refused.
  auto blind = NewContentServer(store, nullptr, store);
  Bind("b", "req_1");
  protocol::ContentRequest req{.session_id = std::string(kSession), .request_id = "req_1",
                               .content_ref = session::NewContentRef(), .tier = "full"};
  auto out = blind->HandleTunnelFrame(base::Context::Background(),
                                      {.protocol_version = 3, .frame_type = "content_request", .tunnel_id = "b",
                                       .payload = base::json::Raw::Trusted(req.ToJSON())});
  ASSERT_THAT(out, testutil::IsOk());
  ASSERT_TRUE(*out);
  EXPECT_THAT((*out)->payload.text(), HasSubstr("tunnel_unauthorized"));
}

TEST_F(ContentTest, RateLimitRefusesAndSignals) {
  // Stands in for the connection and keeps a copy of what the server signals. The empty status it
  // returns means success.
  struct Recorder : relay::FrameWriter {
    base::Status WriteFrame(const protocol::TunnelFrame& f) override {
      frames.push_back(f);
      return {};
    }
    std::vector<protocol::TunnelFrame> frames;
  };
  auto rec = std::make_shared<Recorder>();
  // One request per second, so the second of two back-to-back requests is over the limit. The byte
  // limit of 0 does not stop the first answer, which carries four bytes.
  server->WithRateLimit({.RequestsPerSecond = 1, .BytesPerRequest = 0}).WithSignaler(rec);
  const std::string ref = session::NewContentRef();
  ASSERT_TRUE(store->Put(kSession, ref, "full", "data"));
  ASSERT_TRUE(store->Append(kSession, {.kind = "content_write", .request_id = "req_1", .content_refs = {ref}}));
  Bind("b", "req_1");
  protocol::ContentRequest req{.session_id = std::string(kSession), .request_id = "req_1", .content_ref = ref, .tier = "full"};
  EXPECT_EQ(Ask("b", req)->error, "");
  // Going over the rate gives the same error code as a failed permission check; the reason is in
  // the separate rate_limit frame.
  EXPECT_EQ(Ask("b", req)->error, "tunnel_unauthorized");
  // One frame after two requests: the request that was served sent no signal.
  ASSERT_EQ(rec->frames.size(), 1u);
  EXPECT_EQ(rec->frames[0].frame_type, "rate_limit");
  EXPECT_THAT(rec->frames[0].payload.text(), HasSubstr("request_rate"));
}

}  // namespace
}  // namespace vornami::connect
