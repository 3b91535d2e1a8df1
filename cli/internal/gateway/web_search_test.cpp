// The web-search loop: its readers and request rewrites, and the whole loop
// against the fake relay and a fake web (search backend and pages on
// 127.0.0.1).
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "connect/proxy.h"
#include "connect/relay/tunnel.h"
#include "gateway/gateway.h"
#include "gateway/internal/chat.h"
#include "httpserve/response.h"
#include "testutil/http_server.h"
#include "testutil/matchers.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"
#include "websearch/testing.h"

namespace vornami::gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testutil::FakeReply;

constexpr std::string_view kStatus = "event: status\ndata: {\"message\":\"Searching the web…\",\"type\":\"status\"}\n\n";

json Object(const base::json::RawObject& obj) {
  base::json::Writer w;
  w.Object(obj);
  return json::parse(w.str());
}

base::json::RawObject Scan(const json& j) {
  auto obj = base::json::ScanObject(j.dump());
  EXPECT_THAT(obj, testutil::IsOk());
  return obj ? *obj : base::json::RawObject{};
}

TEST(SplitSSEEvents, NamesDataAndPieces) {
  auto events = splitSSEEvents(
      ": keepalive\n\n"
      "event: first\ndata: {\"a\":\ndata:  1}\n\n"
      "data: {\"nameless\":true}\n\n"
      "event: old\nevent:  second \nid: 7\ndata: x\n\n\n\n"
      "event: last\n");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "first");
  EXPECT_EQ(events[0].data, "{\"a\":1}");
  EXPECT_EQ(events[1].event, "second");
  EXPECT_EQ(events[1].data, "x");
  EXPECT_EQ(events[2].event, "last");
  EXPECT_EQ(events[2].data, "");
}

TEST(ParseAnthropicSSE, BlocksByIndexAndStopReason) {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"Let me \"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"look.\"}}\n\n"
      "event: content_block_delta\ndata: {not json}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":2,"
      "\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_s\",\"name\":\"WebSearch\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,"
      "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"query\\\":\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":2,"
      "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"go\\\"}\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":9,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"lost\"}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":3,"
      "\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_f\",\"name\":\"WebFetch\",\"input\":{}}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  parsedAnswer a = parseAnthropicSSE(body);
  EXPECT_EQ(a.stop_reason, "tool_use");
  ASSERT_EQ(a.blocks.size(), 3u);
  EXPECT_EQ(a.blocks[0].type, "text");
  EXPECT_EQ(a.blocks[0].text, "Let me look.");
  EXPECT_EQ(a.blocks[1].name, "WebSearch");
  EXPECT_EQ(a.blocks[1].input.text(), R"({"query":"go"})");
  // A call whose input never came has the input {}.
  EXPECT_EQ(a.blocks[2].id, "toolu_f");
  EXPECT_EQ(a.blocks[2].input.text(), "{}");
}

TEST(InjectWebTools, AddsWhatIsMissingByExactName) {
  auto names = [](const base::json::RawObject& req) {
    std::vector<std::string> out;
    const json obj = Object(req);
    for (const auto& t : obj["tools"]) out.push_back(t["name"]);
    return out;
  };
  auto none = Scan({{"messages", json::array()}});
  injectWebTools(none);
  EXPECT_THAT(names(none), ElementsAre("WebSearch", "WebFetch"));
  json tools = Object(none)["tools"];
  EXPECT_EQ(tools[0]["input_schema"]["required"], json::array({"query"}));
  EXPECT_EQ(tools[1]["input_schema"]["required"], json::array({"url", "prompt"}));

  auto own = Scan({{"tools", json::array({{{"name", "WebSearch"}, {"description", "mine"},
                                            {"input_schema", {{"type", "object"}}}, {"cache_control", 1}}})}});
  injectWebTools(own);
  EXPECT_THAT(names(own), ElementsAre("WebSearch", "WebFetch"));
  EXPECT_EQ(Object(own)["tools"][0],
            json({{"name", "WebSearch"}, {"description", "mine"}, {"input_schema", {{"type", "object"}}}}));

  auto lower = Scan({{"tools", json::array({{{"name", "web_search"}, {"input_schema", {{"type", "object"}}}}})}});
  injectWebTools(lower);
  EXPECT_THAT(names(lower), ElementsAre("web_search", "WebSearch", "WebFetch"));
}

TEST(WebSearchLoopParts, AppendTurnStatusAndReplay) {
  auto req = Scan({{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  appendTurn(req, "assistant", {base::json::Raw::Trusted(R"({"type":"text","text":"x"})")});
  EXPECT_EQ(Object(req)["messages"][1], json({{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "x"}}}}}));
  auto broken = Scan({{"messages", "oops"}});
  appendTurn(broken, "user", {});
  EXPECT_EQ(Object(broken)["messages"], json::array({{{"role", "user"}, {"content", json::array()}}}));

  httpserve::RecordingResponse w;
  writeStatusEvent(w, "Searching the web…");
  EXPECT_EQ(w.body(), kStatus);
  EXPECT_EQ(w.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.flushes(), 1);

  captureWriter cap;
  EXPECT_EQ(cap.status, 0);
  cap.SetHeader("X-A", "1");
  cap.SetHeader("x-a", "2");
  cap.WriteHeader(429);
  cap.Write("busy");
  httpserve::RecordingResponse fresh;
  cap.replayTo(fresh);
  EXPECT_EQ(fresh.status(), 429);
  EXPECT_EQ(fresh.Header("X-A"), "2");
  EXPECT_EQ(fresh.body(), "busy");
  // After a status event the head is sent: the replay only appends.
  cap.replayTo(w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), std::string(kStatus) + "busy");
}

// ---- The loop end to end ----

std::string Frame(std::string_view type, std::string payload = "", std::string metadata = "", bool final = false) {
  return testutil::RelayFrameSSE(type, std::move(payload), std::move(metadata), final, "req_w");
}

// A relay answer: optional text, then tool calls (name, id, arguments), then
// the done frame with `stop`.
FakeReply Answer(std::string text, std::vector<std::array<std::string, 3>> calls, std::string stop) {
  FakeReply r = FakeReply::Events();
  if (!text.empty()) r.Raw(Frame("text_delta", text));
  for (const auto& [name, id, args] : calls) {
    r.Raw(Frame("tool_call_start", json({{"tool_name", name}, {"invocation_id", "ti_" + id}}).dump()));
    if (!args.empty()) r.Raw(Frame("tool_call_delta", args));
    r.Raw(Frame("tool_call_end"));
  }
  r.Raw(Frame("done", "", json({{"stop_reason", stop}, {"output_tokens", 30}}).dump(), true));
  return r;
}

class WebSearchLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    websearch::testing::ClearCaches();
    cfg.RelayURL = relay.url();
    cfg.RelayToken = "relay-token";
    cfg.SessionRoot = (dir / "sessions").string();
    cfg.Optimize = std::make_shared<optimize::OptimizeConfig>();
    cfg.WebSearch = {.Enabled = true, .SearXNGURL = web.url(), .Providers = {"searxng"}};
    auto made = New(cfg);
    ASSERT_THAT(made, testutil::IsOk());
    gw = std::move(*made);
    // Tool outputs stay in the envelope, where the test reads them.
    gw->proxy().ContentOffloadThresholdBytes = int64_t{1} << 40;
    web.Reply("GET", "/search", 200,
              R"({"results":[{"title":"Release notes","url":"https://vornami.example/notes","content":"v1 is out"}]})");
    web.Reply("GET", "/page", 200,
              "<html><body><article><h1>Notes</h1><p>Version one shipped in May.</p></article></body></html>",
              "text/html");
  }
  void TearDown() override {
    if (gw) gw->tunnel()->Close();
  }

  // The client's whole answer to one chat request.
  std::string Chat(json messages, json tools = nullptr) {
    json body = {{"model", "network:m"}, {"max_tokens", 64}, {"messages", messages}};
    if (!tools.is_null()) body["tools"] = tools;
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/chat";
    req.remote_addr = "127.0.0.1";
    req.body = body.dump();
    httpserve::RecordingResponse w;
    gw->handleChat(base::Context::Background(), req, w);
    EXPECT_EQ(w.status(), 200);
    return w.body();
  }
  // What the relay was sent, as the requests of the envelopes.
  std::vector<json> Sent() {
    std::vector<json> out;
    for (const auto& r : relay.Requests("/v1/messages")) out.push_back(json::parse(r.body));
    return out;
  }
  // The stream after the status events, through the checker.
  static std::string AfterStatus(std::string_view body, int want_status) {
    for (int i = 0; i < want_status; ++i) {
      EXPECT_TRUE(body.starts_with(kStatus)) << body.substr(0, 200);
      if (body.starts_with(kStatus)) body.remove_prefix(kStatus.size());
    }
    EXPECT_FALSE(body.starts_with("event: status"));
    EXPECT_TRUE(testutil::IsValidMessagesStream(body));
    return std::string(body);
  }

  testutil::FakeRelay relay{testutil::FakeRelay::Options{.tls = false}};
  testutil::TestServer web;
  websearch::testing::ScopedFakeWeb fake_web{web.url()};
  testutil::TempDir dir{"gateway-web"};
  Config cfg;
  std::unique_ptr<Gateway> gw;
};

TEST_F(WebSearchLoopTest, SearchThenFetchThenAnswer) {
  const std::string page = web.url() + "/page";
  relay.On("/v1/messages").Reply(Answer("Searching.", {{"WebSearch", "toolu_s1", R"({"query":"vornami release"})"},
                                                      {"Read", "toolu_r1", R"({"file_path":"README.md"})"}},
                                        "tool_use"));
  relay.On("/v1/messages").Reply(Answer("", {{"WebFetch", "toolu_f1", json({{"url", page}, {"prompt", "when"}}).dump()}},
                                        "tool_use"));
  relay.On("/v1/messages").Reply(Answer("It shipped in May.", {}, "end_turn"));
  std::string out = AfterStatus(Chat(json::array({{{"role", "user"}, {"content", "When did v1 ship?"}}}),
                                     json::array({{{"name", "Read"}, {"input_schema", {{"type", "object"}}}}})),
                                2);
  EXPECT_THAT(out, HasSubstr("It shipped in May."));

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  // The envelope's tool catalogue carries the client's tool and both web tools.
  EXPECT_EQ(sent[0]["tools"]["catalogue"].size(), 3u) << sent[0]["tools"].dump();
  // Only the search ran; the next request holds both calls and its result.
  const std::string second = sent[1].dump();
  EXPECT_THAT(second, HasSubstr("toolu_s1"));
  EXPECT_THAT(second, HasSubstr("toolu_r1"));
  EXPECT_THAT(second, HasSubstr("https://vornami.example/notes"));
  EXPECT_THAT(second, HasSubstr("v1 is out"));
  const std::string third = sent[2].dump();
  EXPECT_THAT(third, HasSubstr("Version one shipped in May."));
  auto hits = web.requests();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "/search");
  EXPECT_EQ(hits[1].path, "/page");
}

TEST_F(WebSearchLoopTest, AnswersWithoutWebWorkAreReplayed) {
  // A web call that does not stop the turn for tools runs nothing.
  relay.On("/v1/messages").Reply(Answer("Done.", {{"WebSearch", "toolu_s1", R"({"query":"x y"})"}}, "end_turn"));
  std::string out = AfterStatus(Chat(json::array({{{"role", "user"}, {"content", "hi"}}})), 0);
  EXPECT_THAT(out, HasSubstr("toolu_s1"));
  // Another tool with stop reason tool_use is the client's to run.
  relay.On("/v1/messages").Reply(Answer("", {{"Read", "toolu_r1", R"({"file_path":"a"})"}}, "tool_use"));
  out = AfterStatus(Chat(json::array({{{"role", "user"}, {"content", "hi"}}})), 0);
  EXPECT_THAT(out, HasSubstr(R"("name":"Read")"));
  // An error answer reaches the client as the proxy wrote it.
  relay.On("/v1/messages").Reply(FakeReply::Text(401, R"({"error":"bad key"})"));
  out = AfterStatus(Chat(json::array({{{"role", "user"}, {"content", "hi"}}})), 0);
  EXPECT_THAT(out, HasSubstr("event: error"));
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_EQ(web.request_count(), 0u);
}

TEST_F(WebSearchLoopTest, FourPassesThenOneWithoutTools) {
  for (int i = 0; i < 4; ++i) {
    relay.On("/v1/messages").Reply(Answer("", {{"WebSearch", fmt::format("toolu_s{}", i), R"({"query":"vornami"})"}},
                                          "tool_use"));
  }
  relay.On("/v1/messages").Reply(Answer("Giving up on the web.", {}, "end_turn"));
  std::string out = AfterStatus(Chat(json::array({{{"role", "user"}, {"content", "Search forever"}}})), 4);
  EXPECT_THAT(out, HasSubstr("Giving up on the web."));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sent[i]["tools"]["catalogue"].size(), 2u) << i;
  // The last request offers no tools at all, and carries every result.
  EXPECT_TRUE(sent[4]["tools"]["catalogue"].empty()) << sent[4]["tools"].dump();
  EXPECT_THAT(sent[4].dump(), HasSubstr("ti_toolu_s3"));
  EXPECT_THAT(sent[4].dump(), HasSubstr("v1 is out"));
}

// Failures are texts for the model, never a failed request.
TEST_F(WebSearchLoopTest, ToolErrorsAreTextsForTheModel) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"WebFetch", "", "Fetch error: empty URL."},
      {"WebFetch", "not json", "Fetch error: empty URL."},
      {"WebFetch", R"({"url":"  "})", "Fetch error: empty URL."},
      {"WebFetch", R"({"url":"ftp://x.example/"})", "Fetch error: unsupported scheme \"ftp\": only http and https are allowed"},
      {"WebFetch", json({{"url", web.url() + "/page"}}).dump(), "# Notes\n\nVersion one shipped in May."},
      {"WebSearch", R"({"query":" "})", "Search error: empty query."},
      {"WebSearch", R"({"allowed_domains":["a.example"]})", "Search error: empty query."},
      {"WebSearch", R"({"query":"vornami release"})", "<search_results>…"},
  };
  for (const auto& c : cases) {
    std::string got = gw->executeWebToolCall(ctx, "toolu_x", c.name, c.input);
    if (c.want.ends_with("…")) {
      EXPECT_THAT(got, testing::StartsWith(c.want.substr(0, c.want.size() - std::string_view("…").size())))
          << c.name << " " << c.input;
    } else {
      EXPECT_EQ(got, c.want) << c.name << " " << c.input;
    }
  }
  web.Reply("GET", "/search", 500, "broken");
  EXPECT_THAT(gw->executeWebToolCall(ctx, "toolu_x", "WebSearch", R"({"query":"fails"})"),
              testing::StartsWith("Search error: "));

  // In the loop they go back to the model, which answers.
  relay.On("/v1/messages").Reply(Answer("", {{"WebFetch", "toolu_f1", ""},
                                             {"WebFetch", "toolu_f2", R"({"url":"ftp://x.example/"})"}},
                                        "tool_use"));
  relay.On("/v1/messages").Reply(Answer("Could not read them.", {}, "end_turn"));
  EXPECT_THAT(AfterStatus(Chat(json::array({{{"role", "user"}, {"content", "go"}}})), 1),
              HasSubstr("Could not read them."));
  const std::string second = Sent().at(1).dump();
  EXPECT_THAT(second, HasSubstr(R"("invocation_id":"ti_toolu_f1","role":"tool_output")"));
  EXPECT_THAT(second, HasSubstr(R"("invocation_id":"ti_toolu_f2","role":"tool_output")"));
  EXPECT_THAT(second, HasSubstr("Fetch error: "));
}

// The gateway may listen on every interface: a model must not reach this
// machine's services or the cloud's metadata through its fetches.
TEST_F(WebSearchLoopTest, InternalAddressesAreRefused) {
  testutil::TestServer internal;
  internal.Reply("GET", "/.*", 200, "internal secrets", "text/plain");
  fake_web.SetAllowLoopback(false);
  fake_web.SetResolver([](std::string_view host) -> base::Result<std::vector<std::string>> {
    if (host == "metadata.google.internal") return std::vector<std::string>{"169.254.169.254"};
    return base::Fail("no such host");
  });
  const std::string targets[] = {
      internal.url() + "/dashboard",
      fmt::format("http://localhost:{}/v1/messages", internal.port()),
      "http://169.254.169.254/latest/meta-data/iam/",
      "http://metadata.google.internal/computeMetadata/v1/",
      "http://10.0.0.7/admin",
      "http://[::1]:11435/health",
      "http://[fd00:ec2::254]/latest/",
  };
  std::vector<std::array<std::string, 3>> calls;
  for (size_t i = 0; i < std::size(targets); ++i) {
    calls.push_back({"WebFetch", fmt::format("toolu_f{}", i), json({{"url", targets[i]}, {"prompt", "p"}}).dump()});
  }
  relay.On("/v1/messages").Reply(Answer("", calls, "tool_use"));
  relay.On("/v1/messages").Reply(Answer("Nothing there.", {}, "end_turn"));
  (void)AfterStatus(Chat(json::array({{{"role", "user"}, {"content", "read them"}}})), 1);

  EXPECT_EQ(internal.request_count(), 0u);
  json second = Sent().at(1);
  const std::string text = second.dump();
  EXPECT_THAT(text, Not(HasSubstr("internal secrets")));
  size_t refusals = 0;
  for (size_t at = text.find("Fetch error: "); at != std::string::npos; at = text.find("Fetch error: ", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, std::size(targets));
}

}  // namespace
}  // namespace vornami::gateway
