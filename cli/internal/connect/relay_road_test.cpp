// The relay road end to end: the proxy in-process against the fake relay
// (over TLS), every answer through the strict stream checker.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "connect/content_server.h"
#include "connect/internal/local.h"
#include "connect/internal/relay_road.h"
#include "connect/internal/sse.h"
#include "connect/proxy.h"
#include "connect/relay/relay_client.h"
#include "connect/relay/tunnel.h"
#include "engine/hints.h"
#include "httpserve/response.h"
#include "optimize/session_state.h"
#include "protocol/ids.h"
#include "testutil/agent_request.h"
#include "testutil/http_server.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/fake_ollama.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"
#include "timingprofile/timingprofile.h"
#include "translate/records.h"
#include "translate/vornami/envelope_translate.h"
#include "websearch/testing.h"
#include "websearch/tools.h"

namespace vornami::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testutil::FakeReply;
using testutil::RelaySSE;

// Payload and metadata are passed as ready text, so a test decides their exact bytes, malformed
// ones included. The request id is the same "req_r" in each frame built here.
std::string Frame(std::string_view type, std::string payload = "", std::string metadata = "", bool final = false) {
  return testutil::RelayFrameSSE(type, std::move(payload), std::move(metadata), final, "req_r");
}
// `extra` is spliced in before the closing brace, so it must begin with a comma. Done(5) carries
// {"stop_reason":"end_turn","output_tokens":5} as its metadata and is marked final.
std::string Done(int64_t output_tokens, std::string extra = "") {
  return Frame("done", "", fmt::format(R"({{"stop_reason":"end_turn","output_tokens":{}{}}})", output_tokens, extra),
               true);
}

// An agent request whose last turn carries a tool result of `result_bytes`.
std::string AgentBody(std::string model, size_t result_bytes = 0) {
  // With result_bytes 0 the conversation is the question alone and holds nothing to offload.
  // Otherwise a tool call and its result follow, the result being one letter repeated, so a test
  // can rebuild it and compare hashes.
  json messages = json::array({{{"role", "user"}, {"content", "What does main.go do?"}}});
  if (result_bytes > 0) {
    messages.push_back({{"role", "assistant"},
                        {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"},
                                                  {"input", {{"file_path", "main.go"}}}}})}});
    messages.push_back({{"role", "user"},
                        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"},
                                                  {"content", std::string(result_bytes, 'r')}}})}});
  }
  json body = {{"model", model},
               {"max_tokens", 0},
               {"stream", true},
               {"system", "You are a coding agent."},
               {"messages", messages},
               {"tools", json::array({{{"name", "Read"},
                                       {"description", "Read a file"},
                                       {"input_schema", {{"type", "object"}}}}})}};
  return body.dump();
}

// Calls the proxy's handler directly, with a fake TLS relay behind it. As set up there is neither
// a tunnel nor a session store, so tool outputs cannot be offloaded until a test calls Arm. Post
// plays the agent and checks the stream's form; Sent shows what the relay was given.
class RelayRoadTest : public testing::Test {
 protected:
  void SetUp() override {
    // Starts from the options the relay client normally uses and adds the fake relay's
    // certificate, without which the TLS handshake would fail.
    auto o = relay::RelayTransportOptions();
    o.test_ca_pem = relay.ca_pem();
    client = std::make_shared<relay::RelayClient>(relay::NewRelayClient(relay.url(), "key"));
    client->Transport = std::make_shared<httpclient::Client>(o);
    proxy.Quiet = true;
    proxy.OllamaURL = "http://127.0.0.1:1";  // local models fall back to the relay
    proxy.RelayClient = client;
    // A repository root turns on the path checks for tool calls; an empty RepoView leaves them
    // off.
    proxy.PathCheckView = RepoView{.RepoRoot = repo.path().string(), .ToDisk = {}};
  }
  // Runs while the fake relay still exists, so the tunnel is closed by our side and does not try
  // to reconnect to a relay that is gone. Tests that never called Arm have no tunnel.
  void TearDown() override {
    if (tunnel) tunnel->Close();
  }

  // A tunnel and a session store with its content server, as the app sets
  // them up.
  void Arm() {
    auto s = session::Store::New((dir / "sessions").string());
    ASSERT_THAT(s, testutil::IsOk());
    store = std::shared_ptr<session::Store>(std::move(*s));
    tunnel = relay::TunnelClient::New(relay.url(), "key", "", relay::TunnelConfig{.TestCAPEM = relay.ca_pem()});
    server = NewContentServer(store, tunnel, store);
    // Set before EnsureOpen below, so that a fetch arriving as soon as the tunnel is up finds
    // someone to answer it.
    tunnel->SetHandler([srv = server](const base::Context& ctx, const protocol::TunnelFrame& f) {
      return srv->HandleTunnelFrame(ctx, f);
    });
    // The road counts as armed only with both a connected tunnel on the client and a session store
    // on the proxy; with either missing it refuses requests that carry tool outputs.
    client->Tunnel = tunnel;
    proxy.SessionStore = store;
    ASSERT_TRUE(tunnel->EnsureOpen(base::Context::Background().WithTimeout(5s)));
  }

  // The whole answer of one request.
  std::string Post(const std::string& body, const base::Context& ctx = base::Context::Background(),
                   int* flushes = nullptr, bool* ended = nullptr) {
    // No HTTP server is involved: the handler gets a hand-made request and writes into a recorder,
    // which also counts flushes and notes whether the response was ended.
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/messages";
    req.remote_addr = "127.0.0.1";
    req.body = body;
    httpserve::RecordingResponse w;
    proxy.HandleMessages(ctx, req, w);
    if (flushes != nullptr) *flushes = w.flushes();
    if (ended != nullptr) *ended = w.ended();
    // Holds for failed requests too. The headers leave before the relay has answered, so a refusal
    // or a timeout can only be told inside the stream.
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(testutil::IsValidMessagesStream(w.body()));
    return w.body();
  }

  // The envelope the relay received last.
  protocol::RequestEnvelope Sent() {
    auto reqs = relay.Requests("/v1/messages");
    EXPECT_FALSE(reqs.empty());
    // EXPECT_FALSE reports a failure but lets the function go on, and back() on an empty list
    // would be undefined.
    if (reqs.empty()) return {};
    auto env = protocol::RequestEnvelope::FromJSON(reqs.back().body);
    EXPECT_THAT(env, testutil::IsOk());
    return env ? *env : protocol::RequestEnvelope{};
  }

  // Declared first and so destroyed last: the proxy, content server, store, tunnel and client
  // declared after it are let go while the relay is still there. The directories likewise outlive
  // the store that writes into one of them.
  testutil::FakeRelay relay;
  testutil::TempDir dir{"relayroad"};
  testutil::TempDir repo{"repo"};
  std::shared_ptr<relay::RelayClient> client;
  std::shared_ptr<relay::TunnelClient> tunnel;
  std::shared_ptr<session::Store> store;
  std::shared_ptr<ContentServer> server;
  Proxy proxy;
};

TEST_F(RelayRoadTest, PlainAnswer) {
  testutil::LogCapture log;
  bool ended = false;  // the road itself ended the response, before its bookkeeping
  std::string sse = Post(AgentBody("network:big-model"), base::Context::Background(), nullptr, &ended);
  EXPECT_TRUE(ended);
  EXPECT_THAT(sse, HasSubstr("Hello"));
  EXPECT_THAT(sse, HasSubstr(R"("model":"network:big-model")"));  // the agent's own name
  auto env = Sent();
  EXPECT_EQ(env.model, "big-model");
  EXPECT_EQ(env.user_id, "anonymous");
  // The agent's message id is built from the envelope's request id, so an answer can be matched to
  // the request the relay saw.
  EXPECT_THAT(sse, HasSubstr("\"id\":\"msg_" + env.request_id + "\""));
  auto post = relay.Requests("/v1/messages").back();
  EXPECT_EQ(post.Header("Authorization"), "Bearer key");
  // The road sends the agent's body size divided by three, in whole numbers, as its token
  // estimate: a body of 400 bytes would give 133.
  EXPECT_EQ(post.Header("X-Vornami-Original-Tokens"), std::to_string(AgentBody("network:big-model").size() / 3));
  // The answer ends before the first ping is due.
  EXPECT_EQ(sse.find("event: ping"), std::string::npos);
  // No hints have arrived yet, so the turn count is 0 and the line says turn 1.
  EXPECT_EQ(log.LinesWith("[turn 1 ▶]").size(), 1u);
  auto done = log.LinesWith("[turn 1 ✓]");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr(" DONE "));
  EXPECT_THAT(done[0], HasSubstr("chars=26"));

  // Other names go with the proxy's model, or the default one.
  Post(AgentBody("local:m"));
  EXPECT_EQ(Sent().model, "qwen3.5:9b");
  proxy.Model = "mid";
  Post(AgentBody("claude-sonnet"));
  EXPECT_EQ(Sent().model, "mid");
}

// The relay's frames come in few reads; each read's events leave in one
// send, not one per event (the agent wakes once per read).
TEST_F(RelayRoadTest, FramesReadTogetherAreFlushedTogether) {
  // The relay writes its frames at once, so that they reach the proxy
  // together however busy the machine is.
  std::string frames;
  for (const char* piece : {"Hello", " from", " the", " fake", " relay."}) frames += Frame("text_delta", piece);
  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(frames + Frame("message_end") + Done(5)));
  int flushes = 0;
  std::string sse = Post(AgentBody("network:big-model"), base::Context::Background(), &flushes);
  size_t events = 0;
  // Searching again from at + 1 steps past the hit just counted; each event has one "event: "
  // line.
  for (size_t at = sse.find("event: "); at != std::string::npos; at = sse.find("event: ", at + 1)) ++events;
  // Makes sure the ratio below is taken over a real number of events. With 9 events it allows at
  // most 6 flushes, since 6 * 3 = 18 = 9 * 2.
  ASSERT_GE(events, 9u);
  // One flush per event gives as many as there are events; the headers, the
  // start and the end flush on their own.
  EXPECT_LE(static_cast<size_t>(flushes) * 3, events * 2) << flushes << " flushes for " << events << " events";
}

// An empty answer's note and the done frame's empty text block are blocks
// of their own (the checker refuses two blocks at one index).
TEST_F(RelayRoadTest, EmptyAnswerGetsANoteAtItsOwnIndex) {
  // The message ends without any text and with an output count of 0. Both the note to the agent
  // and the EMPTY word in the log line come from that.
  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(Frame("message_end") + Done(0)));
  testutil::LogCapture log;
  std::string sse = Post(AgentBody("network:m"));
  EXPECT_THAT(sse, HasSubstr("[vornami] The network returned an empty response — the serving node finished"));
  auto line = log.LinesWith("[turn 1 ✓]");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_THAT(line[0], HasSubstr("EMPTY"));
  EXPECT_THAT(line[0], HasSubstr("cause=\"node finished without producing output\""));

  // Two output tokens: no note.
  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(Done(2)));
  sse = Post(AgentBody("network:m"));
  EXPECT_THAT(sse, Not(HasSubstr("empty response")));
}

TEST_F(RelayRoadTest, ToolCallsAreHeldAndPathChecked) {
  // The path in the call below does not exist here, but its tail internal/app.ts does under the
  // repository root. That match is what lets the proxy correct it.
  testutil::WriteText(repo / "internal" / "app.ts", "x");
  const std::string args = R"({"file_path":"/Users/else/src/proj/internal/app.ts"})";
  // The arguments are cut after 20 bytes, at {"file_path":"/Users, so neither piece holds a path
  // that could be checked alone; the call has to be held until it is complete. The second call
  // names a file that exists nowhere and gets guidance instead of a correction.
  relay.On("/v1/messages")
      .Reply(FakeReply::Events()
                 .Raw(Frame("text_delta", "Reading."))
                 .Raw(Frame("tool_call_start", R"({"tool_name":"Read","invocation_id":"ti_toolu_9"})"))
                 .Raw(Frame("tool_call_delta", args.substr(0, 20)))
                 .Raw(Frame("tool_call_delta", args.substr(20)))
                 .Raw(Frame("tool_call_end"))
                 .Raw(RelaySSE({.protocol_version = 3,
                                .frame_type = "tool_call_start",
                                .request_id = "r",
                                .payload = R"({"tool_name":"Read","invocation_id":"ti_toolu_10"})"}))
                 .Raw(Frame("tool_call_delta", R"({"file_path":")" + (repo / "gone.ts").string() + R"("})"))
                 .Raw(Frame("tool_call_end"))
                 .Raw(Done(30, R"(,"updated_hints":{"turn_count":4,"consecutive_explore_only":1})")));
  std::string sse = Post(AgentBody("network:m"));
  const std::string fixed = (repo / "internal" / "app.ts").string();
  // The agent assembles the corrected arguments.
  std::string assembled;
  // The marker "\ndata: " is 7 characters long, so the JSON begins at at + 7 and runs to the end
  // of that line. Pieces from both tool calls are joined here, hence the substring check below
  // instead of equality.
  for (size_t at = sse.find("\ndata: "); at != std::string::npos; at = sse.find("\ndata: ", at + 1)) {
    size_t end = sse.find('\n', at + 7);
    // Parsing without exceptions gives a discarded value for data that is not JSON; the is_object
    // check then skips it.
    json d = json::parse(sse.substr(at + 7, end - at - 7), nullptr, false);
    if (d.is_object() && d.value("type", "") == "content_block_delta" && d["delta"].value("type", "") == "input_json_delta") {
      assembled += d["delta"]["partial_json"].get<std::string>();
    }
  }
  EXPECT_THAT(assembled, HasSubstr(R"({"file_path":")" + fixed + R"("})"));
  EXPECT_THAT(sse, HasSubstr("[vornami] [path corrected] Read: /Users/else/src/proj/internal/app.ts → " + fixed));
  // The guidance names the missing file relative to the repository root, not by the full path in
  // the call.
  EXPECT_THAT(sse, HasSubstr("[vornami] [GUIDANCE: file not found: gone.ts"));
  // The relay's id was ti_toolu_9; the agent sees it without the "ti_" prefix.
  EXPECT_THAT(sse, HasSubstr(R"("id":"toolu_9")"));
  // The done frame's hints carry the next turn's numbers.
  auto hints = proxy.OrchHints();
  // The done frame's updated_hints were stored in the proxy. With turn_count 4 the next request
  // logs turn 4 + 1 = 5 and carries the 4 to the relay in its own hints.
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->TurnCount, 4);
  testutil::LogCapture log;
  Post(AgentBody("network:m"));
  EXPECT_EQ(log.LinesWith("[turn 5 ▶]").size(), 1u);
  auto sent = Sent();
  ASSERT_TRUE(sent.hints);
  EXPECT_EQ(sent.hints->turn_count, 4);
}

TEST_F(RelayRoadTest, RelayRefusalsAndBrokenStreams) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;
  };
  // HTTP refusals and streams that break midway both have to end as a well-formed stream with a
  // message in it. The frame over the limit has 5242881 letters, one more than 5 MiB, and no blank
  // line to end it.
  std::vector<Case> cases = {
      {"429", FakeReply::Text(429, R"({"error":{"message":"slow down"}})").Header("Retry-After", "3"),
       "vornami hit an unexpected error talking to the network: relay: "},
      {"503", FakeReply::Text(503, "no capacity"), "vornami hit an unexpected error talking to the network: relay: "},
      {"404", FakeReply::Text(404, "404 page not found\n"),
       "vornami hit an unexpected error talking to the network: relay: "},
      {"frame over the limit", FakeReply::Events().Raw(Frame("text_delta", "a")).Raw("data: " + std::string(5242881, 'x')),
       "Upstream stream frame too large"},
      {"parse failures", FakeReply::Events().Raw([] {
         // Eight broken frames in a row make the proxy give up; the check after the loop sends
         // seven and then a good frame, which still gets through.
         std::string s;
         for (int i = 0; i < 8; ++i) s += "data: {broken\n\n";
         return s;
       }()),
       "Upstream stream parse failure"},
      {"cut after text", FakeReply::Events().Raw(Frame("text_delta", "partial")).Cut(),
       "[Response interrupted: network connection lost before completion]"},
      {"error frame without text", FakeReply::Events().Raw(Frame("error", "node crashed")),
       "[Response interrupted before completion — see the error above]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is moved out of the case, which is why the loop takes the cases by non-const
    // reference; a case can be played once.
    relay.On("/v1/messages").Reply(std::move(c.reply));
    std::string sse = Post(AgentBody("network:m"));
    EXPECT_THAT(sse, HasSubstr(c.want));
  }
  // Seven bad frames are only dropped.
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "data: {broken\n\n";
  // The same broken frame, one time fewer, followed by a normal answer: the text must arrive and
  // no upstream error may be mentioned.
  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(seven + Frame("text_delta", "fine") + Done(3)));
  std::string sse = Post(AgentBody("network:m"));
  EXPECT_THAT(sse, HasSubstr("fine"));
  EXPECT_THAT(sse, Not(HasSubstr("Upstream")));
}

TEST_F(RelayRoadTest, StreamShapes) {
  // Turns each line feed into CR LF, so frames are parted by "\r\n\r\n" and a reader that looks
  // for "\n\n" alone would never find the end of one.
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
    std::vector<std::string> never;
  };
  // A status frame becomes an SSE comment, which clients skip. The relay's own message start is
  // dropped because the agent has already been sent one. Text inside a tool call must reach the
  // agent along with the arguments, without two blocks overlapping; the stream checker in Post
  // sees to that.
  std::vector<Case> cases = {
      {"CRLF framing", crlf(Frame("text_delta", "one") + Frame("text_delta", " two") + Done(2)), {"one", " two"}, {}},
      {"status frame as a comment", Frame("status", "node warming up") + Frame("text_delta", "x") + Done(2),
       {": node warming up\n\n"}, {}},
      {"relay message start dropped",
       Frame("message_start", "", R"({"message_id":"msg_other"})") + Frame("text_delta", "x") + Done(2), {}, {"msg_other"}},
      {"text inside a tool call",
       Frame("tool_call_start", R"({"tool_name":"Bash","invocation_id":"ti_toolu_5"})") + Frame("text_delta", "note") +
           Frame("tool_call_delta", R"({"command":"ls"})") + Frame("tool_call_end") + Done(4),
       {"note", R"(\"command\")"}, {}},
      {"comments without retry dropped", testutil::RelaySSEComment("just a comment") + Frame("text_delta", "x") + Done(2),
       {}, {"just a comment"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.On("/v1/messages").Reply(FakeReply::Events().Raw(c.body));
    std::string sse = Post(AgentBody("network:m"));
    for (const auto& w : c.want) EXPECT_THAT(sse, HasSubstr(w));
    for (const auto& n : c.never) EXPECT_THAT(sse, Not(HasSubstr(n)));
  }
}

// The door hands the relay road the members it checked, which are read
// once: the envelope is the one the request's written-out text gives, for
// compact and spaced-out bodies, escapes and keys in any order.
TEST_F(RelayRoadTest, EnvelopeIsTheOneTheWrittenRequestGives) {
  // With web search on, tool definitions could be added to the envelope, which the expected one
  // built below does not have.
  proxy.WebSearch.Enabled = false;
  // 2^40 bytes is above any output used here, so nothing is eligible for offload and the request
  // may go without a tunnel.
  proxy.ContentOffloadThresholdBytes = int64_t{1} << 40;  // tool outputs stay in the envelope
  const std::string escaped =
      "{ \"stream\" : true, \"model\": \"network:m\",\n  \"messages\": [ {\"content\": \"caf\\u00e9 \\\"q\\\" \\ud83d\\ude00\","
      " \"role\": \"user\"} ],\n  \"system\": [{\"type\":\"text\",\"text\":\"sys\"}], \"temperature\": 0.5, \"max_tokens\": 100 }";
  struct Case {
    std::string name;
    std::string body;
  };
  std::vector<Case> cases = {
      {"tool result", AgentBody("network:m", 300)},
      {"agent request", testutil::AgentRequest(20 * 1024, "network:m")},
      {"spaced out, escapes, keys in another order", escaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Post(c.body);
    protocol::RequestEnvelope got = Sent();
    // What the door makes of the body, written out and read again.
    auto members = base::json::ScanObject(c.body);
    ASSERT_THAT(members, testutil::IsOk());
    (*members)["model"] = base::json::Raw::Trusted("\"m\"");
    // From here the test repeats by hand what the door does to the members: the model name without
    // its prefix, the default for max_tokens, and history stripped from each message. If the door
    // gains a step, it has to be added here too.
    defaultMaxTokens(*members);
    auto messages = base::json::ScanArray((*members)["messages"].text());
    ASSERT_THAT(messages, testutil::IsOk());
    base::json::Writer list;
    list.BeginArray();
    // Where stripHistoryFromMessage returns nothing, the message goes in as it was.
    for (const auto& m : *messages) list.RawValue(stripHistoryFromMessage(m.text()).value_or(m));
    list.EndArray();
    (*members)["messages"] = list.TakeRaw();
    base::json::Writer w;
    w.Object(*members);
    // Parses the written-out text with FromJSON, while the road reads the members directly with
    // FromMembers. The two ways must give the same request.
    auto areq = translate::AnthropicRequest::FromJSON(w.str());
    ASSERT_THAT(areq, testutil::IsOk());
    auto want = translatevornami::TranslateRequest(*areq, "anonymous");
    ASSERT_THAT(want, testutil::IsOk());
    want->model = "m";
    want->request_id = got.request_id;  // random
    want->hints = got.hints;            // the proxy's own
    // Compared as text, so field order and number formatting count too, not only the values.
    EXPECT_EQ(relay.Requests("/v1/messages").back().body, want->ToJSON());
  }
}

// A call the relay started and never ended is not sent as a tool_use: the
// stop reason the agent reads always matches the blocks it got.
TEST_F(RelayRoadTest, UnfinishedToolCallIsNotAToolUse) {
  // The relay's done frame claims tool_use in every case here, so an expected "end_turn" can only
  // come from the proxy's own view of which calls were finished.
  const std::string toolUse = Frame("done", "", R"({"stop_reason":"tool_use","output_tokens":9})", true);
  const std::string started = Frame("tool_call_start", R"({"tool_name":"Read","invocation_id":"ti_toolu_7"})");
  const std::string whole = Frame("tool_call_start", R"({"tool_name":"Bash","invocation_id":"ti_toolu_6"})") +
                            Frame("tool_call_delta", R"({"command":"ls"})") + Frame("tool_call_end");
  struct Case {
    std::string name;
    bool pathView;
    std::string body;
    std::string stop;
    std::vector<std::string> want;
    std::vector<std::string> never;
  };
  // The stop reason stays tool_use when at least one complete call reached the agent and becomes
  // end_turn when none did. Arguments cut off in the middle, such as {"file_pa, make a call
  // unfinished; arguments that are whole JSON are enough even without the end frame.
  std::vector<Case> cases = {
      {"held back, nothing else", true, started + Frame("tool_call_delta", R"({"file_pa)") + toolUse, "end_turn",
       {}, {"toolu_7", "tool_use"}},
      {"held back, after a whole call", true, whole + started + Frame("tool_call_delta", R"({"fi)") + toolUse,
       "tool_use", {"toolu_6"}, {"toolu_7"}},
      {"streamed, nothing else", false, Frame("text_delta", "Let me look.") + started +
           Frame("tool_call_delta", R"({"file_pa)") + toolUse, "end_turn", {"Let me look."}, {"toolu_7"}},
      {"streamed, after a whole call", false, whole + started + toolUse, "tool_use", {"toolu_6"}, {"toolu_7"}},
      {"whole arguments without an end", true, started + Frame("tool_call_delta", R"({"file_path":"a.go"})") + toolUse,
       "tool_use", {"toolu_7", R"(\"file_path\")"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.pathView) proxy.PathCheckView = RepoView{};
    relay.On("/v1/messages").Reply(FakeReply::Events().Raw(c.body));
    std::string sse = Post(AgentBody("network:m"));
    EXPECT_THAT(sse, HasSubstr(R"("stop_reason":")" + c.stop + R"(")"));
    for (const auto& w : c.want) EXPECT_THAT(sse, HasSubstr(w));
    for (const auto& n : c.never) EXPECT_THAT(sse, Not(HasSubstr(n)));
  }
}

TEST_F(RelayRoadTest, AgentGoingAwayIsACancelledTurn) {
  // The relay sends one piece of text and then holds the connection open, so the turn can end only
  // through the agent's cancel.
  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(Frame("text_delta", "partial")).Stall());
  testutil::LogCapture log;
  auto ctx = base::Context::Background().WithCancel();
  std::thread cancel([&] {
    // The start line is logged once the relay has accepted the post, so the cancel falls into the
    // answer and not into the connecting. The extra 100 ms give the text time to be read.
    log.WaitFor("[turn 1 ▶]", 5s);
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  Post(AgentBody("network:m"), ctx);  // the stream the agent got so far is still whole
  cancel.join();
  auto line = log.LinesWith("[turn 1 ✓]");
  ASSERT_EQ(line.size(), 1u);
  // A cancel by the agent is logged as such, not as a timeout or a broken stream, although the
  // relay's answer was cut short all the same.
  EXPECT_THAT(line[0], HasSubstr("CANCELLED"));
  EXPECT_THAT(line[0], HasSubstr("cause=\"client gave up waiting\""));
  // Ends the reply that is still stalled, before the fixture is taken down.
  relay.Stop();
}

TEST_F(RelayRoadTest, SilentRelayIsEndedByTheWatchdog) {
  proxy.relayTimes.watchdogTick = 20ms;
  proxy.relayTimes.stall = 1s;  // the post's TLS handshake fits inside it on a busy machine too
  proxy.relayTimes.ping = 50ms;
  // The relay answers with headers and a comment, then falls silent. Pings every 50 ms go on to
  // the agent during the 1 s stall limit, but as they are our own they must not count as a sign of
  // life from the relay.
  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(": keep\n\n").Stall());
  testutil::LogCapture log;
  std::string sse = Post(AgentBody("network:m"));
  EXPECT_THAT(sse, HasSubstr("event: ping"));
  EXPECT_THAT(sse, HasSubstr("No output received for 1s — the serving node stalled"));
  EXPECT_THAT(sse, HasSubstr("timeout_error"));
  auto line = log.LinesWith("[turn 1 ✓]");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_THAT(line[0], HasSubstr("TIMEOUT"));

  // Stall is raised far out of reach, so only the limit on the whole request, 150 ms, can end the
  // second answer. It applies even though text has arrived.
  proxy.relayTimes.stall = 10s;
  proxy.relayTimes.absolute = 150ms;
  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(Frame("text_delta", "slow")).Stall());
  sse = Post(AgentBody("network:m"));
  EXPECT_THAT(sse, HasSubstr("The request exceeded the maximum duration (150ms)"));
  relay.Stop();
}

TEST_F(RelayRoadTest, NotesFromTheServingSide) {
  // Two kinds of relay comment: the vornami-meta one is taken apart and turned into notes for the
  // agent, so its raw text must not show, while a retry comment is passed on as a comment.
  relay.On("/v1/messages")
      .Reply(FakeReply::Events()
                 .Raw(testutil::RelaySSEComment(
                     R"(vornami-meta {"recoveries":[{"type":"web_search","key":"weather"}],"planning":{"mode":"guidance","model":"p","elapsed_ms":12}})"))
                 .Raw(testutil::RelaySSEComment("retry: attempt 1/2 after timeout (backoff 0ms)"))
                 .Raw(Frame("text_delta", "Answer."))
                 .Raw(Done(5)));
  std::string sse = Post(AgentBody("network:m"));
  EXPECT_THAT(sse, HasSubstr("web activity this turn"));
  EXPECT_THAT(sse, HasSubstr("[vornami] planned (guidance, p, 12ms)"));
  EXPECT_THAT(sse, HasSubstr(": retry: attempt 1/2"));
  EXPECT_THAT(sse, Not(HasSubstr("vornami-meta")));
}

TEST_F(RelayRoadTest, PrivateModeNoNodeErrorIsReworded) {
  client->PrivacyMode = "private";
  // The same error text is reworded only under a restricted mode. The last check calls the
  // rewriting directly with an empty mode and gets the text back unchanged, with false for "not
  // rewritten".
  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(Frame("error", "All nodes busy")));
  std::string sse = Post(AgentBody("network:m"));
  EXPECT_THAT(sse, HasSubstr("Private mode: none of your own nodes are online"));
  // The client's mode also has to travel in the envelope, so that the relay knows of the
  // restriction.
  EXPECT_EQ(Sent().privacy_mode, "private");
  EXPECT_EQ(rewriteRestrictedNoNodeError("", "All nodes busy"), std::make_pair(std::string("All nodes busy"), false));
}

TEST_F(RelayRoadTest, ToolOutputsNeedTheTunnel) {
  // Nothing to offload: the envelope goes without a tunnel.
  Post(AgentBody("network:m"));
  // This test never calls Arm, so there is no tunnel at all; a request without tool outputs is
  // posted all the same.
  EXPECT_EQ(relay.Requests("/v1/messages").size(), 1u);
  // A tool output with no tunnel to fetch it through is refused.
  std::string sse = Post(AgentBody("network:m", 10));
  // Ten bytes of tool output are enough to be refused under the default threshold.
  EXPECT_THAT(sse, HasSubstr("Tunnel reconnecting — please retry in a moment."));
  // Still the one post from before: the refusal comes ahead of the post, so the tool output has
  // not left in any form.
  EXPECT_EQ(relay.Requests("/v1/messages").size(), 1u);
}

// The serving side fetches an offloaded tool output back through the tunnel,
// only for the request it was placed for.
TEST_F(RelayRoadTest, OffloadedContentIsFetchedBackThroughTheTunnel) {
  Arm();
  std::string fetched_hash, foreign_error, hostile_error;
  // The callback plays the serving side: r.fetched holds what came back through the tunnel for the
  // envelope's references. What it finds is kept in the outer strings and checked after Post,
  // since the callback belongs to the relay's side.
  testutil::Bridge(relay, [&](const testutil::BridgedRequest& r) {
    for (const auto& [ref, resp] : r.fetched) fetched_hash = base::Sha256Hex(resp.data.value_or(""));
    if (!r.fetched.empty()) {
      const std::string ref = r.fetched.begin()->first;
      // A valid reference and the right request id, but another session: the content server must
      // refuse it. The next fetch has the right ids with a made-up reference, and gets the same
      // answer.
      auto other = r.fetch({.session_id = "sess_ffffffffffffffff", .request_id = r.envelope.request_id,
                            .content_ref = ref, .tier = "full"},
                           r.bearer);
      foreign_error = other ? other->error : "no answer";
      auto hostile = r.fetch({.session_id = r.envelope.session_id, .request_id = r.envelope.request_id,
                              .content_ref = "../../../../etc/passwd", .tier = "full"},
                             r.bearer);
      hostile_error = hostile ? hostile->error : "no answer";
    }
    // The answer is built after the fetches, so text reaching the agent shows that the callback
    // has finished and the strings can be compared.
    return testutil::RelayTextStream({"fetched ", std::to_string(r.fetched.size())});
  });
  testutil::LogCapture log;
  std::string sse = Post(AgentBody("network:m", 300000));
  EXPECT_THAT(sse, HasSubstr("fetched "));
  // Equal hashes show that all 300000 bytes came back unchanged, without printing them on a
  // failure.
  EXPECT_EQ(fetched_hash, base::Sha256Hex(std::string(300000, 'r')));
  EXPECT_EQ(foreign_error, "tunnel_unauthorized");
  EXPECT_EQ(hostile_error, "tunnel_unauthorized");
  auto env = Sent();
  bool offloaded = false;
  for (const auto& ex : env.exchanges) {
    for (const auto& m : ex.messages) {
      // An offloaded block keeps a reference in place of its text; a block with both would still
      // have sent the content.
      for (const auto& b : m.content) offloaded = offloaded || (!b.content_ref.empty() && b.text.empty());
    }
  }
  EXPECT_TRUE(offloaded);
  // The tool output alone was 300000 bytes, so a post below 100000 cannot contain it.
  EXPECT_LT(relay.Requests("/v1/messages").back().body.size(), 100000u);
  EXPECT_EQ(log.LinesWith("[connect] offloaded 1 tool_output block(s)").size(), 1u);
  // The header names the tunnel through which the content can be fetched.
  EXPECT_EQ(relay.Requests("/v1/messages").back().Header("X-Vornami-CLI-Tunnel-ID"), tunnel->TunnelID());
}

// Timing profiles on: the envelope asks for one and the relay's comes back
// in the log's two profile lines; a relay that sends none is named.
TEST_F(RelayRoadTest, TimingProfiles) {
  // Profiling is a switch for the whole process, so it has to be put back for later tests. A
  // destructor does it because a failing ASSERT returns from the test early.
  timingprofile::Enable();
  struct Reset {
    ~Reset() { timingprofile::ResetForTest(); }
  } reset;
  relay.On("/v1/messages")
      .Reply(FakeReply::Events().Raw(Frame("text_delta", "Answer.")).Raw(Done(
          2, R"(,"timing_profile":{"protocol_version":1,"request_id":"req_r","total_ms":40,"spans":[],"nodes":[]})")));
  testutil::LogCapture log;
  Post(AgentBody("network:m"));
  auto env = Sent();
  ASSERT_TRUE(env.hints);
  EXPECT_TRUE(env.hints->timing_profile);
  // The wish for a profile goes out twice, as a hint in the envelope and as a header on the post.
  EXPECT_EQ(relay.Requests("/v1/messages").back().Header("X-Vornami-Timing-Profile"), "1");
  auto text = log.LinesWith("[timing]");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_THAT(text[0], testing::StartsWith("[timing]\nreq_r total=40ms nodes=0"));
  auto json_line = log.LinesWith("[timing-json] ");
  ASSERT_EQ(json_line.size(), 1u);
  // The total of 40 from the done frame appears in both lines, the readable one and the JSON one.
  EXPECT_THAT(json_line[0], HasSubstr(R"("total_ms":40)"));

  relay.On("/v1/messages").Reply(FakeReply::Events().Raw(Frame("text_delta", "Answer.")).Raw(Done(2)));
  // A fresh capture, so the timing lines of the first answer do not count here.
  testutil::LogCapture missing;
  Post(AgentBody("network:m"));
  EXPECT_EQ(missing.LinesWith("[timing] relay_profile_missing (upgrade relay/worker for cross-node breakdown)").size(),
            1u);
  EXPECT_TRUE(missing.LinesWith("[timing-json]").empty());
}

// The envelope's tool names, in order.
std::vector<std::string> ToolNames(const protocol::RequestEnvelope& env) {
  std::vector<std::string> names;
  for (const auto& t : env.tools.catalogue) names.push_back(t.name);
  return names;
}

// WebSearch and WebFetch join the agent's tools unless it has them under
// either spelling; a request without a tools list gets none.
TEST_F(RelayRoadTest, WebToolDefinitionsJoinTheAgentsTools) {
  auto tool = [](std::string name) {
    return json{{"name", name}, {"description", "d"}, {"input_schema", {{"type", "object"}}}};
  };
  struct Case {
    std::string name;
    std::optional<json> tools;
    bool enabled;
    std::vector<std::string> want;
  };
  // Each of the two definitions is judged by itself: an agent with web_search still gets WebFetch,
  // one with both under any mix of spellings gets nothing. Added tools come after the agent's own.
  const std::vector<Case> cases = {
      {"agent's own tools", json::array({tool("Read")}), true, {"Read", "WebSearch", "WebFetch"}},
      {"agent has web_search", json::array({tool("Read"), tool("web_search")}), true,
       {"Read", "web_search", "WebFetch"}},
      {"agent has both", json::array({tool("WebSearch"), tool("web_fetch")}), true, {"WebSearch", "web_fetch"}},
      {"no tools list", std::nullopt, true, {}},
      {"web tools off", json::array({tool("Read")}), false, {"Read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.WebSearch.Enabled = c.enabled;
    json body = json::parse(AgentBody("network:m"));
    if (c.tools) {
      body["tools"] = *c.tools;
    } else {
      // Removes the key altogether, which is a different case from an empty list.
      body.erase("tools");
    }
    testutil::LogCapture log;
    Post(body.dump());
    auto env = Sent();
    EXPECT_EQ(ToolNames(env), c.want);
    // More names wanted than the agent brought means something was added, as with Read alone: 3 >
    // 1. The log line must appear in those cases and in no other.
    const bool injected = c.want.size() > (c.tools ? c.tools->size() : 0);
    EXPECT_EQ(log.LinesWith("[connect] injected WebSearch/WebFetch tool definitions for relay path").size(),
              injected ? 1u : 0u);
    for (const auto& t : env.tools.catalogue) {
      if (t.name == "WebSearch" && injected) {
        // Compared as parsed JSON, so spacing and key order do not matter.
        EXPECT_EQ(json::parse(t.input_schema.text()), json::parse(websearch::WebSearchToolDef().input_schema.text()));
      }
    }
  }
}

// The agent's own web call that failed is run here with the real search
// (against a fake backend), never the proxy's test hook, and its result
// goes to the relay in its place; a good result is left as it is.
TEST_F(RelayRoadTest, FailedWebCallsOfTheAgentRunHere) {
  testutil::TestServer web_server;
  // Points the web services at the local test server while it lives. The caches are cleared next,
  // so that an earlier search for the same words cannot answer in place of the fake page.
  websearch::testing::ScopedFakeWeb web{web_server.url()};
  websearch::testing::ClearCaches();
  web_server.Reply(
      "POST", "/html/", 200,
      R"(<div class="result"><h2 class="result__title"><a class="result__a" href="https://go.dev/">Go</a></h2></div>)",
      "text/html");
  // One provider, so the search must come from the page set up above.
  proxy.WebSearch.Providers = {"ddg_html"};
  proxy.Session = optimize::NewSessionState(10);
  proxy.ContentOffloadThresholdBytes = 1 << 20;  // small results stay in the envelope
  bool hook_called = false;
  // The road calls MakeSearchOpts with empty hooks, so this function must stay uncalled; its
  // distinct text would also show up in the result.
  proxy.WebSearchFunc = [&](const base::Context&, std::string_view, const websearch::SearchOpts&)
      -> base::Result<std::string> {
    hook_called = true;
    return std::string("<search_results>from the hook</search_results>");
  };
  auto body = [](std::string result) {
    json b = json::parse(AgentBody("network:m"));
    // Adds a web search call and its result to the plain conversation. Both posts below set
    // is_error to true, so it is the result's text that decides whether the search is run again.
    b["messages"].push_back(
        {{"role", "assistant"},
         {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_s"}, {"name", "WebSearch"},
                                   {"input", {{"query", "golang"}}}}})}});
    b["messages"].push_back({{"role", "user"},
                             {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_s"},
                                                       {"content", result}, {"is_error", true}}})}});
    return b.dump();
  };
  auto sentResult = [&] {
    std::string text;
    for (const auto& ex : Sent().exchanges) {
      for (const auto& m : ex.messages) {
        // The envelope has its own form of tool ids, so the agent's id is mapped before comparing;
        // other tool outputs are passed over.
        if (m.role != "tool_output" || m.invocation_id != protocol::MapToolInvocationID("toolu_s")) continue;
        for (const auto& b : m.content) text += b.text;
      }
    }
    return text;
  };

  testutil::LogCapture log;
  Post(body("Error: tool WebSearch is not available"));
  const std::string sent = sentResult();
  EXPECT_THAT(sent, testing::StartsWith("<search_results>"));
  EXPECT_THAT(sent, HasSubstr("https://go.dev/"));
  EXPECT_FALSE(hook_called);
  // The session keeps the result under the tool call's id, with the same text the relay was sent.
  EXPECT_EQ(proxy.Session->WebResult("toolu_s"), sent);
  EXPECT_EQ(log.LinesWith("[connect] replaced web tool error results with local execution").size(), 1u);

  // Remembered so that the second post can be shown to make no web request: its result already
  // holds search results and is sent on as it is.
  const size_t searches = web_server.requests().size();
  Post(body("<search_results>fine</search_results>"));
  EXPECT_EQ(sentResult(), "<search_results>fine</search_results>");
  EXPECT_EQ(web_server.requests().size(), searches);
  // Still the one line from the first post, as the capture covers both.
  EXPECT_EQ(log.LinesWith("[connect] replaced web tool error results").size(), 1u);
}

// A relay address that takes connections and never answers (kSilent: the
// kernel completes the handshake, nobody reads), or drops each one at once
// (kDrop).
class RawListener {
 public:
  enum Mode { kSilent, kDrop };
  explicit RawListener(Mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The backlog is what makes kSilent work: the kernel completes up to about 16 connections by
    // itself, so a client sees its connect succeed and then hears nothing.
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    if (mode == kDrop) {
      // Started only for kDrop; in silent mode nobody calls accept. The loop ends when accept
      // fails, which the destructor brings about.
      dropper_ = std::thread([this] {
        while (!stop_.load()) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          ::close(c);
        }
      });
    }
  }
  ~RawListener() {
    // The flag is set before the shutdown, so the loop ends whether it was waiting in accept or
    // had just closed a client.
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // ends a waiting accept
    // Joined before the descriptor is closed, so the thread cannot call accept on a number that
    // has since been given to another socket.
    if (dropper_.joinable()) dropper_.join();
    ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread dropper_;
};

// The relay road ends its answer within its waits whatever the relay does.
class RelayRoadReachTest : public testing::Test {
 protected:
  void SetUp() override {
    proxy.Quiet = true;
    proxy.OllamaURL = "http://127.0.0.1:1";
    // The order of these times matters: pings (20 ms) come well before the reach wait (100 ms),
    // and that well before the stall limit (1 s). The error text then tells which of the waits
    // ended an answer.
    proxy.relayTimes.ping = 20ms;
    proxy.relayTimes.watchdogTick = 10ms;
    proxy.relayTimes.stall = 1s;  // far from the reach wait, also on a busy machine
    proxy.relayTimes.relayReach = 100ms;  // well inside the stall limit, as by default
  }
  void TearDown() override { DropTunnel(); }

  // Builds a new client for the given address. The tunnel's own waits are short too, so that its
  // dial and acknowledgement fail soon. Call DropTunnel before the next Use, because a call
  // without a tunnel leaves the old one in `tunnel`.
  void Use(const std::string& url, bool withTunnel) {
    auto c = std::make_shared<relay::RelayClient>(relay::NewRelayClient(url, "key"));
    if (withTunnel) {
      tunnel = relay::TunnelClient::New(url, "key", "",
                                 relay::TunnelConfig{.ReconnectMinWait = 20ms, .ReconnectMaxWait = 50ms,
                                              .DialTimeout = 100ms, .AckTimeout = 100ms});
      c->Tunnel = tunnel;
    }
    proxy.RelayClient = c;
  }
  // Does nothing when there is no tunnel, so it can follow each case and also run at the end of
  // the test.
  void DropTunnel() {
    if (tunnel) tunnel->Close();
    tunnel.reset();
  }

  // The recorder comes from the caller, so a test can watch the answer grow from another thread
  // while this call is still running.
  std::string Post(const std::string& body, httpserve::RecordingResponse& w,
                   const base::Context& ctx = base::Context::Background()) {
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/messages";
    req.remote_addr = "127.0.0.1";
    req.body = body;
    proxy.HandleMessages(ctx, req, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(testutil::IsValidMessagesStream(w.body()));
    return w.body();
  }

  std::shared_ptr<relay::TunnelClient> tunnel;
  Proxy proxy;
};

TEST_F(RelayRoadReachTest, ARelayThatCannotBeReachedOrStaysSilentEndsTheAnswer) {
  // Started and stopped to get an address whose port refuses connections.
  testutil::FakeRelay stopped({.tls = false});
  stopped.Stop();  // its port is closed now
  RawListener silent(RawListener::kSilent);
  RawListener dropping(RawListener::kDrop);
  const std::string unreachable = relayUnreachableMessage();
  const std::string stalled = "No output received for 1s — the serving node stalled";
  struct Case {
    std::string name;
    std::string url;
    bool tunnel;
    std::string type;
    std::string want;
  };
  // What the agent is told depends on where the attempt gets stuck. Without a tunnel a silent
  // relay accepts the post, so only the stall limit ends it after 1 s; with a tunnel the wait for
  // it fails first, after 100 ms, and the relay counts as unreachable.
  std::vector<Case> cases = {
      {"closed port", stopped.url(), false, "api_error", unreachable},
      {"closed port, tunnel down", stopped.url(), true, "api_error", unreachable},
      {"silent relay", silent.url(), false, "timeout_error", stalled},
      {"silent relay, tunnel never acknowledged", silent.url(), true, "api_error", unreachable},
      {"relay drops the connection", dropping.url(), false, "api_error",
       "The connection to the network dropped mid-request."},
      {"relay drops the connection, tunnel down", dropping.url(), true, "api_error", unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.url, c.tunnel);
    httpserve::RecordingResponse w;
    std::string sse = Post(AgentBody("network:m"), w);
    // Matches the start of the error event exactly, so the type is checked as well as the words.
    EXPECT_THAT(sse, HasSubstr(R"({"type":"error","error":{"type":")" + c.type + R"(")"));
    EXPECT_THAT(sse, HasSubstr(c.want));
    EXPECT_THAT(sse, HasSubstr(R"("model":"network:m")"));  // the answer's own message start
    if (tunnel) {
      // A request that failed must not stay counted as in flight on the tunnel.
      EXPECT_EQ(tunnel->InFlight(), 0);
    }
    DropTunnel();
  }
}

// Headers, the message start and pings reach the agent while the relay has
// not answered yet; a refusal still reads as one.
TEST_F(RelayRoadReachTest, TheAgentHearsFromUsBeforeTheRelayAnswers) {
  RawListener silent(RawListener::kSilent);
  Use(silent.url(), false);
  // Raised so that the watchdog cannot end the answer before the test has seen a ping and
  // cancelled.
  proxy.relayTimes.stall = 10s;
  auto ctx = base::Context::Background().WithCancel();
  httpserve::RecordingResponse w;
  // Post blocks until the answer ends, so it runs on its own thread while the test reads the
  // recorder.
  std::thread agent([&] { Post(AgentBody("network:m"), w, ctx); });
  EXPECT_TRUE(w.WaitForBody("event: ping", 5s));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header("Content-Type"), "text/event-stream");
  // Position 0: the message start is the very first thing in the body, ahead of any ping.
  EXPECT_EQ(w.body().find("event: message_start"), 0u);
  ctx.Cancel();  // the agent gives up
  agent.join();
  EXPECT_THAT(w.body(), HasSubstr("The request was cancelled before it finished"));

  testutil::FakeRelay relay({.tls = false});
  relay.On("/v1/messages").Reply(FakeReply::Text(429, "slow down").Header("Retry-After", "3"));
  Use(relay.url(), false);
  httpserve::RecordingResponse refused;
  // The stream was already open when the 429 came, so the refusal is an error event, and the 3 s
  // of the relay's Retry-After header are passed on in its text.
  std::string sse = Post(AgentBody("network:m"), refused);
  EXPECT_THAT(sse, HasSubstr(R"({"type":"error","error":{"type":"api_error")"));
  EXPECT_THAT(sse, HasSubstr("relay: rate limited — retry after 3s"));
}

// With Ollama down a local model takes the relay road, and ends there as
// any relay-road request does.
TEST_F(RelayRoadReachTest, LocalModelWithOllamaStoppedFallsBackToTheRelay) {
  testutil::FakeOllama ollama;
  // Leaves a URL whose port is closed, as when Ollama is not running.
  ollama.Stop();
  proxy.OllamaURL = ollama.url();
  testutil::LogCapture log;

  testutil::FakeRelay stopped({.tls = false});
  stopped.Stop();
  Use(stopped.url(), true);
  httpserve::RecordingResponse w;
  std::string sse = Post(AgentBody("local:qwen3:8b"), w);
  // The fallback has ended on the relay road: it is the relay that gets reported as unreachable,
  // not Ollama, whose failure shows only in the log.
  EXPECT_THAT(sse, HasSubstr(relayUnreachableMessage()));
  EXPECT_EQ(log.LinesWith("[connect] local Ollama at " + ollama.url() + " unreachable, falling back to network").size(),
            1u);
  DropTunnel();

  testutil::FakeRelay relay({.tls = false});
  Use(relay.url(), false);
  httpserve::RecordingResponse answered;
  Post(AgentBody("local:qwen3:8b"), answered);
  auto posts = relay.Requests("/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  auto env = protocol::RequestEnvelope::FromJSON(posts[0].body);
  ASSERT_THAT(env, testutil::IsOk());
  // The relay is sent the proxy's default model, not the local name the agent asked for.
  EXPECT_EQ(env->model, "qwen3.5:9b");
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

// The pings and watchdogs of all open answers run on one shared thread:
// answers add no thread each, every one still gets its pings, a silent one
// is still ended while a busy one is not, and no ping follows stopPings.
TEST(RelayAnswerTest, AnswersShareOneTimerThread) {
  // Linux lists one directory entry per thread of the process here, so the count covers threads
  // started by anyone.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // The absolute limit of 60 s is out of reach, so an answer in this test can time out only by
  // staying silent for 150 ms.
  const relayTimings timing{.ping = 20ms, .watchdogTick = 10ms, .absolute = 60s, .stall = 150ms};
  // The answer writes into `w` from the timer thread as well, so the recorder must outlive it.
  auto open = [&](httpserve::RecordingResponse& w, int i) {
    auto sse = initSSE(w);
    EXPECT_TRUE(sse);
    return std::make_unique<relayAnswer>(base::Context::Background(), sse, timing, "m", fmt::format("req_{}", i));
  };
  {
    httpserve::RecordingResponse w;
    // Without this first answer the shared thread would be started later and look like one added
    // by the sixteen.
    open(w, 0);  // the shared thread exists from here on
  }
  const size_t before = threads();
  constexpr int kAnswers = 16;
  std::vector<std::unique_ptr<httpserve::RecordingResponse>> ws;
  std::vector<std::unique_ptr<relayAnswer>> answers;
  for (int i = 0; i < kAnswers; ++i) {
    ws.push_back(std::make_unique<httpserve::RecordingResponse>());
    answers.push_back(open(*ws.back(), i));
  }
  // At most as many as before, not exactly as many: a thread left by earlier work may end in the
  // meantime.
  EXPECT_LE(threads(), before);
  for (auto& w : ws) EXPECT_TRUE(w->WaitForBody("event: ping", 5s));

  // Answer 0 keeps getting bytes; the others stay silent.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Touching every 5 ms keeps answer 0 well inside its 150 ms while answer 1 runs out. The 5 s
  // deadline ends the loop should that never happen.
  while (!answers[1]->relayContext().Done() && std::chrono::steady_clock::now() < deadline) {
    answers[0]->touch();
    std::this_thread::sleep_for(5ms);
  }
  // "frame" is the reason given for the stall limit; an answer that has not timed out gives an
  // empty one.
  EXPECT_EQ(answers[1]->timeoutReason(), "frame");
  EXPECT_EQ(answers[0]->timeoutReason(), "");
  EXPECT_FALSE(answers[0]->relayContext().Done());

  answers[0]->stopPings();
  // The size is taken after stopPings has returned. The 80 ms that follow would hold about four
  // pings at 20 ms each, so any growth would show.
  const size_t written = ws[0]->body().size();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(ws[0]->body().size(), written);
  // The answers go before the recorders they write into.
  answers.clear();
}

TEST(RelayRoadPieces, FramesTiersAndSizes) {
  // Event names, comments and blank lines are passed over, and the two data lines are put together
  // into one JSON object, which neither of them is alone.
  auto f = parseSSEFrame("event: text_delta\n: c\ndata: {\"frame_type\":\"text_delta\",\n\ndata: \"payload\":\"x\"}");
  ASSERT_THAT(f, testutil::IsOk());
  ASSERT_TRUE(*f);
  EXPECT_EQ((*f)->payload, "x");
  auto comment = parseSSEFrame(": only a comment");
  ASSERT_THAT(comment, testutil::IsOk());
  // A frame with only a comment is a success without a value, so the caller can tell it from one
  // that could not be parsed.
  EXPECT_FALSE(*comment);
  auto bad = parseSSEFrame("data: {nope");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), testing::StartsWith("parse streaming frame: "));

  EXPECT_EQ(pressureTier(0.69), "low");
  EXPECT_EQ(pressureTier(0.70), "medium");
  // The borders are not alike: 0.70 and 0.95 already belong to the higher tier, while 0.85 itself
  // is still medium and high starts just above it.
  EXPECT_EQ(pressureTier(0.85), "medium");
  EXPECT_EQ(pressureTier(0.8501), "high");
  EXPECT_EQ(pressureTier(0.95), "critical");

  protocol::RequestEnvelope env;
  protocol::Message m{.role = "tool_output"};
  // Three blocks: "abc" counts 3 bytes, the second is already offloaded since it has a reference,
  // and the third is empty, so threshold 0 gives 3. With threshold 4 "abc" is too short and the
  // sum is 0.
  m.content = {{.type = "text", .text = "abc"}, {.type = "text", .text = "x", .content_ref = "R"}, {.type = "text"}};
  env.exchanges.push_back({.messages = {m}});
  EXPECT_EQ(WouldBeOffloadedBytes(env, 0), 3);
  EXPECT_EQ(WouldBeOffloadedBytes(env, 4), 0);
}

}  // namespace
}  // namespace vornami::connect
