/*
 * Runs the proxy inside the test process against a scripted fake Ollama and checks both ends: the
 * event stream the agent gets back, and the requests the fake recorded. The fixture sets the
 * fields, starts the server on a thread of its own and posts real HTTP requests to the port it was
 * given. The state and history tests need no server: they call preprocessing, the cancel tracker
 * or the request decoder directly and compare the result with a reference made message by message.
 * Anything a handler reads from the proxy must be set before the server starts, because those
 * fields have no lock; replies of the fake may be queued later, and are used up in the order they
 * were queued.
 */
#include "connect/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "connect/internal/local.h"
#include "connect/internal/sse.h"
#include "httpclient/httpclient.h"
#include "httpserve/server.h"
#include "logx/logx.h"
#include "testutil/agent_request.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"

namespace vornami::connect {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testutil::FakeReply;

// A small agent request in the shape the real agent sends.
std::string AgentBody(std::string model, json extra = json::object()) {
  // The JSON library guesses between object and array from the shape of a braced list, so lists
  // are spelled json::array. An empty pair of braces under "edits", for instance, would give null
  // instead of []. The dump sorts the keys by name, whatever order they have here.
  json body = {
      {"model", model},
      {"max_tokens", 32000},
      {"stream", true},
      {"system",
       json::array({{{"type", "text"}, {"text", "x-billing-header: cc_version=2.1"}},
                    {{"type", "text"}, {"text", "You are a coding agent."}},
                    {{"type", "text"}, {"text", "Primary working directory: /tmp/none"}}})},
      {"messages",
       json::array({{{"role", "user"}, {"content", "What does main.go do?"}},
                    {{"role", "system"}, {"content", "Remember the rules."}}})},
      {"tools",
       json::array({{{"name", "Read"},
                     {"description", "Read a file"},
                     {"input_schema",
                      {{"type", "object"},
                       {"properties", {{"file_path", {{"type", "string"}}}}},
                       {"required", json::array({"file_path"})}}}},
                    {{"name", "Bash"},
                     {"description", "Run a command"},
                     {"input_schema",
                      {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}}}}})},
      {"thinking", {{"type", "adaptive"}}},
      {"context_management", {{"edits", json::array()}}},
      {"output_config", {{"effort", "medium"}}},
      {"metadata", {{"user_id", "u"}}},
  };
  // Replaces whole top-level keys and merges nothing below them: {"stream", false} changes one
  // flag, while {"messages", ...} drops both fixture messages, the trailing system one included.
  for (auto& [k, v] : extra.items()) body[k] = v;
  return body.dump();
}

// The agent's messages after its first turn, with these Read calls made one
// per turn (each answered "ok").
json WithReads(const std::vector<std::string>& paths) {
  // Two paths give five messages: the question, then an assistant call and a user result for each
  // path. The list therefore ends on a user turn, as a request that waits for an answer must.
  json messages = json::array({{{"role", "user"}, {"content", "What does main.go do?"}}});
  int id = 0;
  for (const auto& path : paths) {
    // Ids run toolu_1, toolu_2 and so on, so two reads of the same path differ in their id alone.
    // The mitigation tests depend on this: four reads of main.go are four separate calls with
    // equal input.
    std::string use = "toolu_" + std::to_string(++id);
    messages.push_back({{"role", "assistant"},
                        {"content", json::array({{{"type", "tool_use"}, {"id", use}, {"name", "Read"},
                                                  {"input", {{"file_path", path}}}}})}});
    messages.push_back({{"role", "user"},
                        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", use},
                                                  {"content", "ok"}}})}});
  }
  return messages;
}

// One fake Ollama and one proxy for each test. A test first changes the proxy's fields or hooks,
// then calls Start itself. The fake is declared before the proxy and so outlives it when the
// members are destroyed.
class ProxyTest : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
  // server is left unstarted here to give the test its chance to set hooks, settings and time
  // limits.
  void SetUp() override {
    proxy.Quiet = true;
    proxy.OllamaURL = ollama.url();
    proxy.ListenAddr = "127.0.0.1:0";
  }
  // BoundAddr blocks until the server thread has bound its port, up to its default of five
  // seconds, so a request sent after Start finds a listening server. The assertion leaves this
  // function and not the test that called it; TearDown still stops and joins the thread.
  void Start() {
    serve = std::thread([this] { (void)proxy.ListenAndServe(); });
    addr = proxy.BoundAddr();
    ASSERT_FALSE(addr.empty());
  }
  // A thread that is still joinable when destroyed ends the whole process, and ListenAndServe
  // returns once the server stops, so the order is Shutdown, then join. Tests that never called
  // Start, or joined the thread themselves, skip both.
  void TearDown() override {
    if (serve.joinable()) {
      (void)proxy.Shutdown(base::Context::Background().WithTimeout(2s));
      serve.join();
    }
  }
  // Waits for the whole answer, at most 20 seconds, so a stream that never ends shows up as a
  // failed call. A failure is recorded and an empty response returned, which lets the caller go on
  // to its own checks without touching an error result.
  httpclient::Response Send(std::string method, std::string path, std::string body = "",
                            httpclient::Headers headers = {}) {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = "http://" + addr + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto resp = client.Do(base::Context::Background().WithTimeout(20s), req);
    EXPECT_THAT(resp, testutil::IsOk());
    return resp ? *resp : httpclient::Response{};
  }
  // The query string is there on purpose: the route has to match with it. Because Send returns
  // after the body has ended, the tests can check the result as one complete message stream.
  httpclient::Response PostMessages(std::string body, httpclient::Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return Send("POST", "/v1/messages?beta=true", std::move(body), std::move(headers));
  }

  testutil::FakeOllama ollama;
  Proxy proxy;
  std::thread serve;
  std::string addr;
  // Without kept connections each request opens its own, so no idle connection from an earlier
  // request is around when a test shuts the server down.
  httpclient::Client client{httpclient::Options{.disable_keep_alives = true}};
};

TEST_F(ProxyTest, HealthAndSmallRoutes) {
  Start();
  auto health = Send("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"checks":{"ollama":"ok"},"status":"ok"})");
  // An error status from Ollama still counts as "ok", since a server that answers is reachable.
  // Only after the fake is stopped does the check turn to "unreachable", and the route itself
  // keeps answering 200 with "degraded" in the body.
  ollama.On("/api/tags").Reply(FakeReply::Error(404, "no"));
  EXPECT_EQ(Send("GET", "/health").body, R"({"checks":{"ollama":"ok"},"status":"ok"})");
  ollama.Stop();
  health = Send("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"checks":{"ollama":"unreachable"},"status":"degraded"})");

  auto put = Send("PUT", "/debug");
  EXPECT_EQ(put.status, 405);
  // The two refusals differ in their first letter: "method not allowed" on the small route,
  // "Method not allowed" on the messages route. Both are compared exactly, line end included.
  EXPECT_EQ(put.body, "method not allowed\n");
  auto get = Send("GET", "/v1/messages");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
}

// The second proxy takes the address the first one really bound, so the clash is certain. Its
// ListenAndServe can run on the test's own thread because a failed bind returns at once instead of
// serving.
TEST_F(ProxyTest, PortInUseGetsAHint) {
  Start();
  Proxy second;
  second.Quiet = true;
  second.ListenAddr = addr;
  auto st = second.ListenAndServe();
  ASSERT_FALSE(st.has_value());
  // The system's wording is compared in lower case, as its capitals are not the proxy's to choose.
  // The hint below is the proxy's own text and is matched exactly; it prints the full address
  // after "Port", not the bare number.
  EXPECT_THAT(base::ToLower(st.error().message()), HasSubstr("address already in use"));
  EXPECT_THAT(st.error().message(),
              HasSubstr("\nPort " + addr + " is already in use. Try a different port with --port <number>"));
}

TEST_F(ProxyTest, DoorRefusals) {
  Start();
  // The two literals join into one string, the second adding the brace that closes the outer
  // object.
  const std::string invalid_json =
      R"({"error":{"type":"invalid_request_error","message":"Invalid JSON request body"})" "}";
  // An empty answer means that the status alone is checked. The last body is 11534337 spaces, one
  // byte over 11 MiB: it would not parse as JSON either, so the "Failed to read request body" text
  // shows that the size is refused before any parsing.
  struct Case {
    std::string name;
    std::string body;
    httpclient::Headers headers;
    int status;
    std::string answer;
  } cases[] = {
      {"web page", AgentBody("local:m"), {{"Origin", "https://evil.example"}}, 403, ""},
      {"rebound host", AgentBody("local:m"), {{"Host", "evil.example"}}, 403, ""},
      {"null body", "null", {}, 400, invalid_json},
      {"array body", "[]", {}, 400, invalid_json},
      {"not streaming", AgentBody("local:m", {{"stream", false}}), {}, 400,
       R"({"error":{"type":"invalid_request_error","message":"Non-streaming requests are not supported. Set \"stream\": true."}})"},
      {"too large", std::string(11 * 1024 * 1024 + 1, ' '), {}, 400,
       "Failed to read request body\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = PostMessages(c.body, c.headers);
    EXPECT_EQ(resp.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(resp.body, c.answer);
    }
  }
  // No refused request may have got as far as a chat call.
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

// A client on this machine cannot arrive with a foreign address, so the request is built by hand
// and given to HandleMessages with a recording response. No server is started: the peer check
// belongs to the handler and so covers in-process callers too.
TEST_F(ProxyTest, ForeignPeerIsRefusedInProcess) {
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/messages";
  req.remote_addr = "10.1.2.3";
  req.body = AgentBody("local:m");
  httpserve::RecordingResponse w;
  testutil::LogCapture logs;
  proxy.HandleMessages(base::Context::Background(), req, w);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "forbidden\n");
  EXPECT_EQ(logs.LinesWith("[connect] rejected: non-loopback or unparseable remote 10.1.2.3").size(), 1u);
}

TEST_F(ProxyTest, ProbesAreAnsweredWithoutOllama) {
  // With the fake stopped, a valid answer can have come from nowhere but the proxy itself.
  ollama.Stop();
  Start();
  // The quota probe is a one-token request whose message is the word "quota"; it gets the text
  // "ok". The title probe further down is told apart by its system text, which asks for a title as
  // JSON.
  json quota = {{"model", "local:m"}, {"max_tokens", 1}, {"stream", true},
                {"messages", json::array({{{"role", "user"}, {"content", "quota"}}})}};
  auto q = PostMessages(quota.dump());
  EXPECT_EQ(q.status, 200);
  EXPECT_TRUE(testutil::IsValidMessagesStream(q.body));
  EXPECT_THAT(q.body, HasSubstr(R"("text":"ok")"));

  json title = {{"model", "local:m"}, {"stream", true},
                {"system", "Write a title for this conversation, as JSON."},
                {"messages", json::array({{{"role", "user"}, {"content", "fix the parser bug now please"}}})}};
  auto t = PostMessages(title.dump());
  EXPECT_TRUE(testutil::IsValidMessagesStream(t.body));
  EXPECT_THAT(t.body, HasSubstr("title"));
}

TEST_F(ProxyTest, NetworkModelsWithoutRelay) {
  ollama.Stop();  // a local model falls back to the relay road too
  Start();
  // The three names reach the same message by different ways. "local:m" gets there because Ollama
  // is down, the other two because they lack the "local:" prefix. The status is 200 in each case:
  // the refusal travels inside an event stream that must still be a valid message.
  for (std::string model : {"local:m", "network:big", "qwen3:8b"}) {
    SCOPED_TRACE(model);
    auto resp = PostMessages(AgentBody(model));
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
    EXPECT_THAT(resp.body, HasSubstr("Relay not configured — check your config"));
  }
}

// The local road end to end against the fake Ollama, one answer shape a case.
TEST_F(ProxyTest, LocalRoadAnswers) {
  // The tag of the model holds a colon of its own. The request names "local:qwen3:8b" and Ollama
  // must be asked for "qwen3:8b", so just the leading "local:" may be cut off.
  const std::string m = "qwen3:8b";
  struct Case {
    std::string name;
    FakeReply reply;
    std::vector<std::string> expect;
  };
  std::vector<Case> cases;
  // The expected text keeps its closing quote right after "The ", which proves that the first
  // chunk went out as a delta of its own instead of being joined with "answer.".
  cases.push_back({"plain", FakeReply::ChatStream({"The ", "answer."}, {.eval_count = 20}), {R"("text":"The ")", "end_turn"}});
  // Words in the chunk's separate thinking field must reach the agent as thinking deltas, and the
  // later chunk as ordinary text.
  cases.push_back({"thinking",
                   FakeReply::Stream()
                       .Line(testutil::ChatChunkLine(m, "", "Let me think."))
                       .Line(testutil::ChatChunkLine(m, "Main prints hello."))
                       .Line(testutil::ChatDoneLine(m, {.eval_count = 20})),
                   {"thinking_delta", "Main prints hello."}});
  cases.push_back({"native tool call",
                   FakeReply::Stream()
                       .Line(testutil::ChatChunkLine(m, "Reading it."))
                       .Line(testutil::ChatToolCallLine(m, "Read", R"({"file_path":"/tmp/none/main.go"})"))
                       .Line(testutil::ChatDoneLine(m, {.eval_count = 20})),
                   {R"("name":"Read")", "tool_use", "main.go"}});
  // Some models write the call into their text. The proxy has to recognise the tagged JSON and
  // send the agent a proper tool_use block, the same shape as for the native call above.
  cases.push_back({"tool call as text",
                   FakeReply::ChatStream({"Reading it.\n<tool_call>\n{\"name\": \"Read\", \"arguments\": "
                                          "{\"file_path\": \"/tmp/none/main.go\"}}\n</tool_call>"},
                                         {.eval_count = 20}),
                   {R"("name":"Read")", "tool_use"}});
  Start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama.On("/api/chat").Reply(c.reply);
    // The count is taken before the post because the fake keeps the requests of the earlier cases.
    // Exactly one more afterwards means that the loop accepted the answer without asking again.
    size_t before = ollama.Requests("/api/chat").size();
    auto resp = PostMessages(AgentBody("local:" + m));
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
    for (const auto& e : c.expect) EXPECT_THAT(resp.body, HasSubstr(e));
    auto chats = ollama.Requests("/api/chat");
    ASSERT_EQ(chats.size(), before + 1);
    json sent = testutil::FakeOllama::BodyJSON(chats.back());
    EXPECT_EQ(sent["model"], m);
    // The context length must be sent with the request and be above zero; the test leaves its size
    // open.
    EXPECT_TRUE(sent["options"].contains("num_ctx"));
    EXPECT_GT(sent["options"]["num_ctx"].get<int64_t>(), 0);
  }
}

TEST_F(ProxyTest, CompletionFeedsTheOwner) {
  std::vector<RequestStats> stats;
  std::mutex mu;
  // The hook runs on the request's task, not on the test's thread, hence the mutex. The vector can
  // be read after the post returns because the proxy calls the hook before it ends the agent's
  // answer.
  proxy.OnRequestComplete = [&](std::string_view id, const RequestStats& s,
                                const optimize::RequestTrace*) {
    std::lock_guard lock(mu);
    EXPECT_TRUE(id.starts_with("req_local_"));
    stats.push_back(s);
  };
  ollama.On("/api/chat").Reply(
      FakeReply::Stream()
          .Line(testutil::ChatToolCallLine("m", "Read", R"({"file_path":"/tmp/none/a.go"})"))
          .Line(testutil::ChatDoneLine("m", {.eval_count = 12})));
  Start();
  auto resp = PostMessages(AgentBody("local:m"));
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
  // A tool call with no words gets a note after the answer's own blocks.
  EXPECT_THAT(resp.body, HasSubstr("[vornami] Model stopped without explanation (stop_reason: "));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_GT(stats[0].InferenceTimeMs, 0);
  // After one finished request the proxy holds hints for the next turn, with the turn count at 1,
  // and a trace of this one.
  ASSERT_NE(proxy.OrchHints(), nullptr);
  EXPECT_EQ(proxy.OrchHints()->TurnCount, 1);
  EXPECT_NE(proxy.LastTrace(), nullptr);
}

// The agent holds the whole answer before the turn's log lines are written;
// the owner has the request's statistics before the agent has the answer.
TEST_F(ProxyTest, TheAnswerEndsBeforeTheTurnIsLogged) {
  std::promise<void> answered;
  std::promise<bool> logged;  // whether the agent had the answer by then
  auto got = answered.get_future().share();
  std::atomic<bool> fed{false};
  proxy.OnRequestComplete = [&](std::string_view, const RequestStats&, const optimize::RequestTrace*) { fed = true; };
  // The sink blocks the thread that logs. If the turn were logged before the answer ended, the
  // post below could not return, "answered" would stay unset, and after 10 seconds the sink would
  // report false. In the right order the post returns first, the promise is set and the sink
  // reports true.
  logx::Sink before = logx::ExchangeSink([&, got](std::string_view line) {
    if (line.find("[turn 1 ") != std::string_view::npos) {
      logged.set_value(got.wait_for(10s) == std::future_status::ready);
    }
  });
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({"The ", "answer."}, {.eval_count = 20}));
  Start();
  auto resp = PostMessages(AgentBody("local:m"));
  // Checked before "answered" is set, so the statistics must have arrived by the time the agent
  // had its answer, without help from the later logging.
  EXPECT_TRUE(fed);
  answered.set_value();
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
  auto l = logged.get_future();
  // Twenty seconds is longer than the sink's own ten, so a wrong order arrives here as a recorded
  // false instead of a missing result.
  const bool turn_logged = l.wait_for(20s) == std::future_status::ready;
  // The old sink goes back before the assertion, which may leave the test early: the temporary one
  // refers to promises on this stack frame and must not be called after it is gone.
  logx::SetSink(std::move(before));
  ASSERT_TRUE(turn_logged);
  EXPECT_TRUE(l.get());
}

TEST_F(ProxyTest, OllamaErrorsEndTheStreamCleanly) {
  ollama.On("/api/chat").Reply(FakeReply::Error(400, "invalid options"));
  Start();
  auto resp = PostMessages(AgentBody("local:m"));
  // Ollama's status is not passed on as the HTTP status. It becomes an error event inside a 200
  // stream, and the note added to wordless answers must not follow it.
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
  EXPECT_THAT(resp.body, HasSubstr("event: error"));
  EXPECT_THAT(resp.body, HasSubstr("ollama error (status 400)"));
  EXPECT_THAT(resp.body, testing::Not(HasSubstr("[vornami]")));
}

// An Ollama that stops mid-answer ends the agent's stream with a time-out
// error after the stall limit, as a whole message (a block left open is
// closed first), instead of keeping the agent waiting for ever.
TEST_F(ProxyTest, StalledOllamaEndsTheStream) {
  struct Case {
    std::string name;
    FakeReply reply;
  };
  // The first case stalls before any content and the second with a text block open, so the ending
  // is tested both with nothing to close and with a block to close first.
  std::vector<Case> cases;
  cases.push_back({"headers only", FakeReply::Stream().Stall()});
  cases.push_back({"one chunk", FakeReply::Stream().Line(testutil::ChatChunkLine("m", "partial")).Stall()});
  // Cut from its default of 180 seconds, and set before Start because the handlers read it without
  // a lock.
  proxy.localStall = 300ms;
  Start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ollama.On("/api/chat").Reply(std::move(c.reply));
    auto resp = PostMessages(AgentBody("local:m"));
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
    EXPECT_THAT(resp.body, HasSubstr("event: error"));
    EXPECT_THAT(resp.body, HasSubstr("timeout_error"));
  }
}

TEST_F(ProxyTest, ClientGoneCancelsTheOllamaCall) {
  ollama.On("/api/chat").Reply(
      FakeReply::Stream().Line(testutil::ChatChunkLine("m", "partial")).Stall());
  Start();
  testutil::LogCapture logs;
  httpclient::Request req{.method = "POST", .url = "http://" + addr + "/v1/messages",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = AgentBody("local:m")};
  auto stream = client.Open(base::Context::Background().WithTimeout(20s), req);
  ASSERT_THAT(stream, testutil::IsOk());
  std::string seen;
  // Reading until the model's word arrives makes sure that the Ollama call is under way before the
  // client leaves. An error or an early end of the stream fails the assertion, so the loop cannot
  // spin.
  while (seen.find("partial") == std::string::npos) {
    auto chunk = (*stream)->ReadChunk();
    ASSERT_TRUE(chunk && *chunk);
    seen += **chunk;
  }
  (*stream)->Close();
  // The fake stalls for good and the stall limit is still at its default of 180 seconds. A log
  // line within ten seconds can therefore come from the closed connection and not from a time-out.
  EXPECT_TRUE(logs.WaitFor("inference cancelled", 10s));
}

TEST_F(ProxyTest, ShutdownEndsOpenStreamsAsWholeMessages) {
  // The replies are used in order: the first post takes the one that finishes, which leaves three
  // stalling ones for the three agents started afterwards.
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({"done"}, {.eval_count = 20}));
  for (int i = 0; i < 3; ++i) {
    ollama.On("/api/chat").Reply(
        FakeReply::Stream().Line(testutil::ChatChunkLine("m", "streaming")).Stall());
  }
  Start();
  testutil::LogCapture logs;
  EXPECT_TRUE(testutil::IsValidMessagesStream(PostMessages(AgentBody("local:m")).body));
  // Sized once, before the threads start: each thread writes into its own element by reference,
  // and a vector that grew would move the elements away beneath them.
  std::vector<std::string> bodies(3);
  std::vector<std::thread> agents;
  for (auto& body : bodies) {
    agents.emplace_back([&] { body = PostMessages(AgentBody("local:m")).body; });
  }
  while (ollama.Requests("/api/chat").size() < 4) std::this_thread::sleep_for(5ms);
  // The streams stall, so 100 ms is sure to run out. Shutdown then cancels the open requests and
  // waits for their handlers, which is why the agents can be joined straight after and still hold
  // complete messages.
  auto st = proxy.Shutdown(base::Context::Background().WithTimeout(100ms));
  EXPECT_FALSE(st.has_value());  // out of time: the open requests were cancelled
  for (auto& a : agents) a.join();
  // Joined here, so that TearDown finds nothing to join and does not shut the proxy down a second
  // time.
  serve.join();
  for (const auto& body : bodies) {
    EXPECT_TRUE(testutil::IsValidMessagesStream(body));
    EXPECT_THAT(body, HasSubstr("streaming"));
    EXPECT_THAT(body, HasSubstr("The request was cancelled before it finished"));
  }
  // One turn is the request that finished; the three streaming ones add none to the summary.
  EXPECT_EQ(logs.LinesWith("[session] turns=1").size(), 1u);
  // Nothing is accepted any more.
  httpclient::Request again{.method = "POST", .url = "http://" + addr + "/v1/messages",
                            .body = AgentBody("local:m")};
  EXPECT_FALSE(client.Do(base::Context::Background().WithTimeout(5s), again).has_value());
}

// A service stopped right after it was started: the stop comes before the
// server is bound. The port must not stay taken by a server nobody serves.
TEST(ProxyShutdown, BeforeTheServerIsBoundReleasesThePort) {
  Proxy p;
  p.Quiet = true;
  p.ListenAddr = "127.0.0.1:0";
  ASSERT_THAT(p.Shutdown(base::Context::Background().WithTimeout(2s)), testutil::IsOk());
  // Called on the test's own thread: it has to notice the earlier stop and return without an
  // error. If it began to serve, the test would hang here.
  ASSERT_THAT(p.ListenAndServe(), testutil::IsOk());
  const std::string addr = p.BoundAddr();
  ASSERT_FALSE(addr.empty());
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto again = httpserve::NewServer();
  EXPECT_THAT(httpserve::Bind(*again, "127.0.0.1", port), testutil::IsOk());
}

// The result is the number of the attempt: 0 for a request that repeats no cancelled turn, 2 after
// one cancellation and 3 after the second. A request matches when its session, turn count and
// explore streak equal the recorded ones, so asking with 4 turns against a recorded 3 gives 0.
TEST(ProxyState, CancelledTurnsAndResubmissions) {
  Proxy p;
  p.resubmitWindow = 200ms;
  EXPECT_EQ(p.detectResubmitAfterCancel("s", 3, 1), 0);
  p.recordCancelledTurn("s", 4, 3, 1);
  EXPECT_EQ(p.detectResubmitAfterCancel("s", 3, 1), 2);
  p.recordCancelledTurn("s", 4, 3, 1);
  EXPECT_EQ(p.detectResubmitAfterCancel("s", 3, 1), 3);
  EXPECT_EQ(p.detectResubmitAfterCancel("s", 4, 1), 0);  // the hints moved on
  // An empty session name is not tracked, since unrelated requests without a name would otherwise
  // match each other.
  p.recordCancelledTurn("", 1, 1, 1);
  EXPECT_EQ(p.detectResubmitAfterCancel("", 1, 1), 0);
  p.recordCancelledTurn("old", 1, 1, 0);
  // 250 ms is past the 200 ms window set above, so the same numbers no longer count as a
  // resubmission.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(p.detectResubmitAfterCancel("old", 1, 0), 0);
}

TEST(ProxyState, PreprocessCleansHistoryAndInjectsShadowContent) {
  Proxy p;
  auto body = base::json::ScanObject(R"({"messages":[
    {"role":"user","content":"first"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]},
    {"role":"user","content":"second"},
    {"role":"assistant","content":[{"type":"text","text":"[vornami] note"},{"type":"text","text":"kept"}]},
    {"role":"user","content":[{"type":"text","text":"blocks"}]},
    {"role":"user","content":"last"}],
    "x_loop_signal":"stuck","x_planner_rescue_requested":true})");
  ASSERT_THAT(body, testutil::IsOk());
  // The fields are the tool use id, the content and the tool's name, in that order; the text
  // expected in the last message puts the name before the content.
  p.queueShadowInjection({"toolu_1", "FULL TEXT", "Read"});
  testutil::LogCapture logs;
  auto [breaker, signal] = p.preprocessRequest(*body, true);
  EXPECT_EQ(breaker, "");
  // The signal is handed back as a return value and its key leaves the body together with the
  // rescue key, so neither control key travels on to the model.
  EXPECT_EQ(signal, "stuck");
  EXPECT_FALSE(body->contains("x_loop_signal"));
  EXPECT_FALSE(body->contains("x_planner_rescue_requested"));
  auto messages = json::parse((*body)["messages"].text());
  // An assistant message whose only block was thinking keeps one empty text block instead of an
  // empty list. Where other blocks remain, as in message 3, the proxy's own note simply
  // disappears.
  EXPECT_EQ(messages[1]["content"], json::parse(R"([{"type":"text","text":""}])"));
  EXPECT_EQ(messages[3]["content"], json::parse(R"([{"type":"text","text":"kept"}])"));
  EXPECT_EQ(messages[5]["content"],
            "last\n\n[Shadow content recovery]\nHere is the full content you requested for "
            "<shadow ref=\"toolu_1\"/> (Read):\n\nFULL TEXT");
  EXPECT_EQ(logs.LinesWith("[optimize] shadow recovery: injected 1 entries").size(), 1u);

  // The queue is empty now; a loop breaker's answer returns before anything else.
  auto again = base::json::ScanObject(R"({"messages":[],"x_loop_breaker_response":"event: x\n\n"})");
  auto [answer, none] = p.preprocessRequest(*again, true);
  EXPECT_EQ(answer, "event: x\n\n");
}

// The mitigations rewrite what a local model is sent, and can answer in its
// place; VORNAMI_MITIGATIONS=0 turns them off.
TEST_F(ProxyTest, MitigationsRunOnTheLocalRoad) {
  testutil::ScopedEnv env;
  // Unset rather than set to a value, so the test covers the default and does not depend on the
  // environment it was started in.
  env.Set("VORNAMI_MITIGATIONS", std::nullopt);
  ollama.On("/api/chat").Always(FakeReply::ChatStream({"It prints hello."}, {.eval_count = 20}));
  Start();
  // Four calls with the same input and different ids. The same body is posted again at the end,
  // where the switch alone decides whether it is stopped or reaches Ollama.
  const std::string same = AgentBody("local:qwen3:8b",
                                     {{"messages", WithReads({"main.go", "main.go", "main.go", "main.go"})}});

  // The same call four times: the redundancy ceiling answers, Ollama is not asked.
  auto stopped = PostMessages(same);
  EXPECT_TRUE(testutil::IsValidMessagesStream(stopped.body));
  EXPECT_THAT(stopped.body, HasSubstr(R"("x_termination_reason":"redundancy_ceiling")"));
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());

  // Different reads: the model is asked, reminded of the task, and sees no
  // control key.
  auto resp = PostMessages(AgentBody("local:qwen3:8b", {{"messages", WithReads({"a.go", "b.go", "c.go"})}}));
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
  EXPECT_THAT(resp.body, HasSubstr("It prints hello."));
  auto chats = ollama.Requests("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_THAT(chats[0].body, HasSubstr("[YOUR TASK: What does main.go do?]"));
  EXPECT_THAT(chats[0].body, testing::Not(HasSubstr("x_loaded_tools")));

  // Changed while the server is running: the switch has to take effect for the next request. The
  // second recorded chat is this one, the first being the request with three different reads.
  env.Set("VORNAMI_MITIGATIONS", "0");
  auto plain = PostMessages(same);
  EXPECT_THAT(plain.body, HasSubstr("It prints hello."));
  EXPECT_EQ(ollama.Requests("/api/chat").size(), 2u);
}

// The local road hands the messages it decoded to the optimizer and reads
// back the ones it wrote instead of decoding the body again: Ollama must be
// sent the same bytes as when every step decodes the body's list afresh.
TEST(LocalRoad, ReusedMessagesSendOllamaTheSameRequest) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_MITIGATIONS", std::nullopt);
  json image = {{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}};
  // Covers the content shapes that could come out differently when decoded messages are reused:
  // thinking, text with characters that JSON writers may escape, a tool call, and an image both
  // inside a tool result and beside it.
  json mixed = WithReads({"a.go", "b.go"});
  mixed.push_back({{"role", "assistant"},
                   {"content", json::array({{{"type", "thinking"}, {"thinking", "Look at c.go."}, {"signature", "s"}},
                                            {{"type", "text"}, {"text", "Reading c.go & <d>."}},
                                            {{"type", "tool_use"}, {"id", "toolu_c"}, {"name", "Read"},
                                             {"input", {{"file_path", "c.go"}}}}})}});
  mixed.push_back({{"role", "user"},
                   {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_c"},
                                             {"content", json::array({{{"type", "text"}, {"text", "package c\n"}}, image})}},
                                            {{"type", "text"}, {"text", "And this screen?"}}, image})}});
  // The next turn of the same conversation: what the last request decoded
  // is carried to this one.
  json longer = mixed;
  longer.push_back({{"role", "assistant"}, {"content", "c.go is a package."}});
  longer.push_back({{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "And d?"}}})}});
  // Messages an agent would rarely send: one with an additional key, one without content and one
  // with an empty list. Both ways have to treat them alike.
  json bare = json::array({{{"role", "user"}, {"content", "Hi"}, {"cache", true}}, {{"role", "assistant"}},
                           {{"role", "user"}, {"content", json::array()}}});
  // The order matters. The 200 KB request comes twice in a row and the mixed history is followed
  // by the same one grown by two messages, so the second of each pair can start from contents the
  // first left behind.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"agent 2 KB", testutil::AgentRequest(2 * 1024)},
      {"agent 200 KB with MCP tools",
       testutil::AgentRequest({.target_bytes = 200 * 1024, .model = "local:qwen3:8b", .mcp_tools = 12})},
      {"agent 200 KB with MCP tools, again",
       testutil::AgentRequest({.target_bytes = 200 * 1024, .model = "local:qwen3:8b", .mcp_tools = 12})},
      {"reads", AgentBody("local:qwen3:8b", {{"messages", WithReads({"a.go", "b.go", "c.go"})}})},
      {"thinking, tool results with images", AgentBody("local:qwen3:8b", {{"messages", mixed}})},
      {"the same, one turn on", AgentBody("local:qwen3:8b", {{"messages", longer}})},
      {"string system, odd messages",
       AgentBody("local:qwen3:8b", {{"system", "Be brief."}, {"messages", bare}, {"temperature", 0.3}})},
  };
  // Each way gets its own proxy and fake Ollama, and sees the cases in the
  // same order, so the state carried between turns is the same too.
  auto sent = [&](bool reuse) {
    testutil::FakeOllama ollama;
    ollama.On("/api/chat").Always(FakeReply::ChatStream({"Done."}, {.eval_count = 5}));
    Proxy proxy;
    proxy.Quiet = true;
    proxy.OllamaURL = ollama.url();
    proxy.ListenAddr = "127.0.0.1:0";
    // Set before the server thread starts, since the handlers read this flag without a lock.
    if (!reuse) localRoadSeam::decodeMessagesAfresh(proxy);
    std::thread serve([&] { (void)proxy.ListenAndServe(); });
    std::string addr = proxy.BoundAddr();
    httpclient::Client client{httpclient::Options{.disable_keep_alives = true}};
    std::vector<std::string> bodies;
    for (const auto& [name, body] : cases) {
      httpclient::Request req;
      req.method = "POST";
      req.url = "http://" + addr + "/v1/messages";
      // The mitigations keep each conversation's state for the process:
      // each way has conversations of its own.
      json named = json::parse(body);
      // The two ways use different ids, yet their Ollama bodies are compared byte for byte below.
      // The id must therefore not appear in what the model is sent.
      named["x_conversation_id"] = std::string(reuse ? "reuse-" : "general-") + name;
      req.body = named.dump();
      req.headers = {{"Content-Type", "application/json"}};
      auto resp = client.Do(base::Context::Background().WithTimeout(20s), req);
      EXPECT_THAT(resp, testutil::IsOk()) << name;
    }
    for (const auto& chat : ollama.Requests("/api/chat")) bodies.push_back(chat.body);
    (void)proxy.Shutdown(base::Context::Background().WithTimeout(2s));
    serve.join();
    return bodies;
  };
  auto reused = sent(true);
  auto general = sent(false);
  // Every call of the turns (the loop may ask again) in the same order.
  ASSERT_GE(reused.size(), cases.size());
  // The sizes are compared first because the loop below indexes both lists. The check above it, at
  // least one call for each case, keeps two empty lists from passing as equal.
  ASSERT_EQ(reused.size(), general.size());
  for (size_t i = 0; i < reused.size(); ++i) EXPECT_EQ(reused[i], general[i]) << "call " << i;
}

TEST(ProxyState, RelayRoadPreprocessingAppliesNoMitigations) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_MITIGATIONS", std::nullopt);
  // The repetition that the local road stops. With the second argument false the same body must
  // come through with no answer and its messages unchanged; with true it yields the breaker's
  // answer, which is returned and not left behind under its key in the body.
  json messages = WithReads({"main.go", "main.go", "main.go", "main.go"});
  json request = {{"model", "qwen3:8b"}, {"messages", messages}};
  Proxy p;
  auto relay = base::json::ScanObject(request.dump());
  ASSERT_THAT(relay, testutil::IsOk());
  EXPECT_EQ(p.preprocessRequest(*relay, false).first, "");
  EXPECT_EQ(json::parse((*relay)["messages"].text()), messages);
  auto local = base::json::ScanObject(request.dump());
  EXPECT_THAT(p.preprocessRequest(*local, true).first, HasSubstr("redundancy_ceiling"));
  EXPECT_FALSE(local->contains("x_loop_breaker_response"));
}

// The history strip skips messages that cannot change (read in one pass
// with the list); what it writes is what stripping every message gives.
TEST(ProxyHistoryStrip, SkipsOnlyWhatCannotChange) {
  const std::string thinking = R"([{"type":"thinking","thinking":"t"},{"type":"text","text":"a"}])";
  const std::vector<std::string> lists = {
      R"([{"role":"user","content":"hi"},{"role":"assistant","content":)" + thinking + "}]",
      R"([{"role":"\u0061ssistant","content":)" + thinking + "}]",
      R"([{"role":"user","content":"x","role":"assistant","content":)" + thinking + "}]",
      R"([{"role":"assistant","content":)" + thinking + R"(,"role":"user"}])",
      R"([{"role":"assistant"},{"content":)" + thinking + R"(},{},{"role":7,"content":)" + thinking + "}]",
      R"([{"role":"user","content":)" + thinking + R"(},{"role":"assistant","content":"[vornami] x"}])",
      R"([ {"role":"assistant","content":)" + thinking + "} ]",
      R"(["text",{"role":"assistant","content":)" + thinking + "}]",
      R"([{"role":"assistant","content":"kept"}])",
      "[]",
  };
  for (const std::string& list : lists) {
    auto items = base::json::ScanArray(list);
    ASSERT_TRUE(items) << list;
    // The reference strips each message singly and joins the results with bare commas. A list that
    // changes therefore loses the spaces between its items, while one that does not change must
    // come back byte for byte, spaces included.
    std::string want = "[";
    bool changed = false;
    for (const base::json::Raw& item : *items) {
      auto out = stripHistoryFromMessage(item.text());
      changed = changed || out.has_value();
      if (want.size() > 1) want += ',';
      want += out ? out->text() : item.text();
    }
    want += ']';

    // As the body's reader leaves it (checked), and as a caller may wrap it.
    for (bool checked : {true, false}) {
      // A new proxy for each run, so that nothing carried over from the previous list can hide a
      // message skipped by mistake.
      Proxy p;
      base::json::RawObject body;
      body["messages"] = checked ? base::json::Raw::Parse(list).value() : base::json::Raw::Trusted(list);
      (void)p.preprocessRequest(body, false);
      EXPECT_EQ(body["messages"].text(), changed ? want : list) << list;
      // A list written anew is marked checked: every message of these reads.
      EXPECT_EQ(body["messages"].checked(), checked || changed) << list;
    }
  }
  // A message that walks but does not read leaves the list written anew
  // unmarked, so that later readers still validate it.
  const std::string assistant = R"({"role":"assistant","content":)" + thinking + "}";
  // "tru" passes a walk that just looks for where values end, but it is no JSON value. The list
  // has to be wrapped as Trusted, since parsing it would fail before the strip could run.
  const std::string bad = R"({"role":"user","content":tru})";
  auto stripped = stripHistoryFromMessage(assistant);
  ASSERT_TRUE(stripped);
  Proxy p;
  base::json::RawObject body;
  body["messages"] = base::json::Raw::Trusted("[" + assistant + "," + bad + "]");
  (void)p.preprocessRequest(body, false);
  EXPECT_EQ(body["messages"].text(), "[" + stripped->text() + "," + bad + "]");
  EXPECT_FALSE(body["messages"].checked());
}

// What the strip made of each message goes on to the next request: a
// history sent again, grown, cut or changed in place reads as if every
// message were stripped afresh.
TEST(ProxyHistoryStrip, EachRequestReadsAsIfStrippedAfresh) {
  auto assistant = [](std::string_view text) {
    return R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":")" +
           std::string(text) + R"("}]})";
  };
  auto user = [](std::string_view text) { return R"({"role":"user","content":")" + std::string(text) + R"("})"; };
  const std::string kept = R"({"role":"assistant","content":"kept"})";
  // Each turn stands in a different relation to the one before: grown, repeated, one message
  // changed in place, cut at the front, replaced by a history with nothing to strip, grown again,
  // first message given one more key, and finally back to the first history.
  const std::vector<std::vector<std::string>> turns = {
      {user("a"), assistant("b")},
      {user("a"), assistant("b"), user("c"), assistant("d")},
      {user("a"), assistant("b"), user("c"), assistant("d")},
      {user("a"), assistant("x"), user("c"), assistant("d")},
      {assistant("x"), user("c"), assistant("d")},
      {user("a"), kept},
      {user("a"), kept, user("c")},
      {R"({"role":"user","content":"a","x":1})", kept, user("c")},
      {user("a"), assistant("b")},
  };
  // One proxy for all turns, unlike the test above: what it keeps from one request to the next is
  // the thing under test.
  Proxy p;
  for (const auto& turn : turns) {
    std::string list = "[", want = "[";
    bool changed = false;
    for (const std::string& message : turn) {
      auto out = stripHistoryFromMessage(message);
      changed = changed || out.has_value();
      if (list.size() > 1) list += ',', want += ',';
      list += message;
      want += out ? out->text() : message;
    }
    list += ']', want += ']';
    base::json::RawObject body;
    body["messages"] = base::json::Raw::Parse(list).value();
    (void)p.preprocessRequest(body, false);
    // When no message needs stripping, the list must be the original text and not a rebuilt one.
    EXPECT_EQ(body["messages"].text(), changed ? want : list);
    EXPECT_TRUE(body["messages"].checked()) << list;
  }
}

// The local road's reading of an agent's body carries its messages to the
// next body: a history sent again, grown, cut, changed in place, written by
// hand (not checked) or with a message that does not read gives what
// FromMembers gives reading it afresh.
TEST(LocalRoad, AgentRequestsReadAsFromMembersReadsThem) {
  auto user = [](std::string_view text) { return R"({"role":"user","content":")" + std::string(text) + R"("})"; };
  auto assistant = [](std::string_view text) {
    return R"({"role":"assistant","content":[{"type":"text","text":")" + std::string(text) + R"("}]})";
  };
  struct Turn {
    std::vector<std::string> messages;
    bool checked = true;
  };
  // The sixth turn is not marked checked and the eighth has a numeric role. The ordinary history
  // after them shows that neither spoils the reading of the next body.
  const std::vector<Turn> turns = {
      {{user("a"), assistant("b")}},
      {{user("a"), assistant("b"), user("c")}},
      {{user("a"), assistant("b"), user("c")}},
      {{user("a"), assistant("x"), user("c")}},
      {{assistant("x"), user("c")}},
      {{assistant("x"), user("c"), user("d")}, false},
      {{assistant("x"), user("c"), R"({"role":"user","content":"c","x":1})"}},
      {{assistant("x"), R"({"role":7,"content":"c"})"}},
      {{user("a"), assistant("b")}},
  };
  for (const Turn& turn : turns) {
    std::string list = "[";
    for (const std::string& m : turn.messages) list += (list.size() > 1 ? "," : "") + m;
    list += "]";
    base::json::RawObject body;
    body["model"] = base::json::Raw::Trusted(R"("m")");
    body["max_tokens"] = base::json::Raw::Trusted("64");
    body["messages"] = turn.checked ? base::json::Raw::Parse(list).value() : base::json::Raw::Trusted(list);
    auto got = decodeAgentRequest(body);
    auto want = translate::AnthropicRequest::FromMembers(body);
    // Both readers must accept or refuse together. Stopping here on a mismatch also protects the
    // lines below, which take the value or the error out of both results.
    ASSERT_EQ(got.has_value(), want.has_value()) << list;
    if (got) {
      EXPECT_EQ(got->ToJSON(), want->ToJSON()) << list;
    } else {
      EXPECT_EQ(got.error().message(), want.error().message()) << list;
    }
  }
}

TEST_F(ProxyTest, LoopBreakerAnswerIsWrittenAsItStands) {
  Start();
  std::string canned =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_loop_breaker\","
      "\"type\":\"message\",\"role\":\"assistant\",\"model\":\"loop-breaker\",\"content\":[],"
      "\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":0}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  auto resp = PostMessages(AgentBody("local:m", {{"x_loop_breaker_response", canned}}));
  // Byte for byte: the canned message keeps its own id and its model name "loop-breaker", and
  // nothing such as a second message start or a ping may be put around it.
  EXPECT_EQ(resp.body, canned);
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

// The local road's own sub-agents: an Agent call runs on the local Ollama
// server (guidance, then the sub-agent's answer) and its curated answer goes
// back to the model; with timing profiles on, the request's profile is logged.
TEST_F(ProxyTest, LocalRoadRunsSubAgentsAndLogsItsTimingProfile) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_TIMING_PROFILE", "1");
  // Planning is left at its default so that no planning call takes the first queued reply. The
  // four replies are used in order, and one more request would hand each later step the wrong
  // text.
  env.Set("VORNAMI_PLANNING", std::nullopt);
  json agentTool = {{"name", "Agent"},
                    {"description", "Launch a sub-agent"},
                    {"input_schema",
                     {{"type", "object"},
                      {"properties",
                       {{"prompt", {{"type", "string"}}},
                        {"description", {{"type", "string"}}},
                        {"subagent_type", {{"type", "string"}}}}}}}};
  json body = json::parse(AgentBody("local:m"));
  body["tools"].push_back(agentTool);
  ollama.On("/api/chat").Reply(
      FakeReply::Stream()
          .Line(testutil::ChatToolCallLine(
              "m", "Agent",
              R"({"prompt":"Summarise how flags are parsed","description":"flag parsing","subagent_type":"General"})"))
          .Line(testutil::ChatDoneLine("m", {.eval_count = 20})));
  ollama.On("/api/chat").Reply(FakeReply::Chat("I will answer from what I know."));
  ollama.On("/api/chat").Reply(
      FakeReply::ChatStream({"Flags are parsed by the flag splitter in cmd."}, {.eval_count = 20}));
  ollama.On("/api/chat").Reply(
      FakeReply::ChatStream({"main.go parses its flags with the splitter."}, {.eval_count = 20}));
  testutil::LogCapture log;
  Start();
  auto resp = PostMessages(body.dump());
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
  EXPECT_THAT(resp.body, HasSubstr("main.go parses its flags with the splitter."));

  auto chats = ollama.Requests("/api/chat");
  // The calls are, in order, the parent's first turn, the guidance request, the sub-agent's own
  // turn and the parent's next turn. The indexes used below rest on this order.
  ASSERT_EQ(chats.size(), 4u);
  json guidance = json::parse(chats[1].body);
  EXPECT_EQ(guidance["stream"], false);
  json sub = json::parse(chats[2].body);
  EXPECT_THAT(sub["messages"][0]["content"].get<std::string>(),
              testing::StartsWith("You are a helpful coding assistant."));
  // The prompt of the Agent call becomes the sub-agent's user message word for word, straight
  // after its system text.
  EXPECT_EQ(sub["messages"][1]["content"], "Summarise how flags are parsed");
  // The parent's next turn carries the sub-agent's answer.
  EXPECT_THAT(chats[3].body, HasSubstr("Flags are parsed by the flag splitter in cmd."));

  auto timing = log.LinesWith("[timing]");
  // The profile is logged as one entry with line breaks inside, so a single captured line holds
  // both the total and the node.
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_THAT(timing[0], testing::StartsWith("[timing]\nreq_local total="));
  EXPECT_THAT(timing[0], HasSubstr("  node local        role=local    model=m tok="));
  ASSERT_EQ(log.LinesWith("[timing-json] ").size(), 1u);
}

// A task the planning spotter finds worth planning (at threshold 1).
constexpr const char* kMultiStepTask =
    "Refactor the config loader in config.go, then add a --verbose flag to main.go, update the "
    "tests in config_test.go and document the flag in README.md.";

// With planning on, the local road asks the local model for guidance before
// it starts; DisablePlanning in the settings wins over the switch.
TEST_F(ProxyTest, LocalRoadPlansWhenSwitchedOn) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_PLANNING", "1");
  env.Set("VORNAMI_PLANNING_THRESHOLD", "1");
  env.Set("REMOTE_PLANNING_ENABLED", std::nullopt);
  json body = json::parse(AgentBody("local:m"));
  body["messages"] = json::array({{{"role", "user"}, {"content", kMultiStepTask}}});
  // Two plain replies are queued for the calls made ahead of the streamed answer; whatever is
  // asked after them gets the stream. The count below is a lower bound for that reason.
  ollama.On("/api/chat").Reply(FakeReply::Chat("I will Read config.go first, then edit it."));
  ollama.On("/api/chat").Reply(FakeReply::Chat("1. Read config.go\n2. Edit main.go"));
  ollama.On("/api/chat").Always(
      FakeReply::ChatStream({"Done: the flag is added."}, {.eval_count = 20}));
  testutil::LogCapture log;
  Start();
  auto resp = PostMessages(body.dump());
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
  EXPECT_THAT(log.Lines(), testing::Contains(HasSubstr("→ planning=true")));
  auto chats = ollama.Requests("/api/chat");
  ASSERT_GE(chats.size(), 2u);
  // Planning asks without streaming and the loop's own attempts stream, so a first call with
  // "stream" false shows that planning ran before the loop.
  EXPECT_EQ(json::parse(chats[0].body)["stream"], false);
  ASSERT_NE(proxy.LastTrace(), nullptr);
  EXPECT_TRUE(proxy.LastTrace()->PlanningFired);
}

TEST_F(ProxyTest, DisablePlanningWinsOverTheSwitch) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_PLANNING", "1");
  env.Set("VORNAMI_PLANNING_THRESHOLD", "1");
  // Starts from a copy of the defaults, so planning is the only setting that differs, and is
  // handed over before Start.
  auto settings = std::make_shared<optimize::OptimizeConfig>(optimize::DefaultOptimizeConfig());
  settings->DisablePlanning = true;
  proxy.OptimizeConfig = settings;
  json body = json::parse(AgentBody("local:m"));
  body["messages"] = json::array({{{"role", "user"}, {"content", kMultiStepTask}}});
  // A tool call: an answer the loop takes at once.
  ollama.On("/api/chat").Always(
      FakeReply::Stream()
          .Line(testutil::ChatToolCallLine("m", "Read", R"({"file_path":"/tmp/none/config.go"})"))
          .Line(testutil::ChatDoneLine("m", {.eval_count = 20})));
  Start();
  auto resp = PostMessages(body.dump());
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
  auto chats = ollama.Requests("/api/chat");
  // A planning call would show as an additional request with "stream" false. The fake would answer
  // it as well, so it would appear in this count and not as an error in the stream.
  ASSERT_EQ(chats.size(), 1u);
  for (const auto& c : chats) EXPECT_EQ(json::parse(c.body)["stream"], true);
}

// An attempt the loop runs again after the model already streamed blocks:
// the next attempt numbers its blocks after those on the wire, and the
// agent receives one valid stream, notes included.
TEST_F(ProxyTest, RetryAfterStreamedBlocksContinuesTheNumbering) {
  const std::string readCall =
      testutil::ChatToolCallLine("m", "Read", R"({"file_path":"/tmp/none/main.go"})");
  const std::string done = testutil::ChatDoneLine("m", {.eval_count = 20});
  struct Case {
    std::string name;
    std::string task;  // the user's message; empty: the fixture's question
    FakeReply first;
  };
  // Each first reply puts at least one block on the wire and then gives the loop a reason to ask
  // again. After thinking and text, blocks 0 and 1 are taken, so the next attempt may start no
  // lower than 2; starting again at 0 would make the stream invalid.
  std::vector<Case> cases = {
      // A short answer to a task worth planning: the confidence gate asks again.
      {"confidence gate after text", kMultiStepTask,
       FakeReply::Stream().Line(testutil::ChatChunkLine("m", "Sure, done.")).Line(done)},
      {"confidence gate after thinking and text", kMultiStepTask,
       FakeReply::Stream()
           .Line(testutil::ChatChunkLine("m", "", "The task is simple."))
           .Line(testutil::ChatChunkLine("m", "Sure, done."))
           .Line(done)},
      // Ollama fails to parse a tool call after streaming text: the block is
      // still open on the wire when the loop asks again.
      {"parse error mid-stream", "",
       FakeReply::Stream()
           .Line(testutil::ChatChunkLine("m", "Let me look at main.go."))
           .Line(testutil::ErrorBody("error parsing tool call: failed to parse JSON"))},
      // A meta-tool the loop answers itself, after text.
      {"meta-tool after text", "",
       FakeReply::Stream()
           .Line(testutil::ChatChunkLine("m", "I need a shell."))
           .Line(testutil::ChatToolCallLine("m", "Request_Tool", R"({"tool_name":"Bash"})"))
           .Line(done)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScopedEnv env;
    // A threshold of 1 makes the multi-step task count as worth planning, which the two confidence
    // cases need. The planning call itself is switched off in the settings.
    env.Set("VORNAMI_PLANNING_THRESHOLD", "1");
    // Each case has its own fake and proxy, so queued replies, hints and request counts do not
    // carry over into the next one.
    testutil::FakeOllama fake;
    fake.On("/api/chat").Reply(std::move(c.first));
    fake.On("/api/chat").Always(FakeReply::Stream()
                                    .Line(testutil::ChatChunkLine("m", "Reading main.go."))
                                    .Line(readCall)
                                    .Line(done));
    Proxy p;
    p.Quiet = true;
    // No planning call: both requests are the loop's own attempts.
    auto settings = std::make_shared<optimize::OptimizeConfig>(optimize::DefaultOptimizeConfig());
    settings->DisablePlanning = true;
    p.OptimizeConfig = settings;
    p.OllamaURL = fake.url();
    p.ListenAddr = "127.0.0.1:0";
    std::thread t([&] { (void)p.ListenAndServe(); });
    // Stores the address in the fixture's own field, which sends PostMessages to this proxy. The
    // fixture's proxy is never started here, so TearDown has nothing to stop.
    addr = p.BoundAddr();
    json body = json::parse(AgentBody("local:m"));
    if (!c.task.empty()) {
      body["messages"] = json::array({{{"role", "user"}, {"content", c.task}}});
    }
    auto resp = PostMessages(body.dump());
    (void)p.Shutdown(base::Context::Background().WithTimeout(2s));
    t.join();
    auto chats = fake.Requests("/api/chat");
    // The scripted first attempt and one more. The second answer holds a real tool call, which the
    // loop accepts without asking a third time.
    ASSERT_EQ(chats.size(), 2u);
    for (const auto& chat : chats) EXPECT_EQ(json::parse(chat.body)["stream"], true);
    EXPECT_TRUE(testutil::IsValidMessagesStream(resp.body));
    EXPECT_THAT(resp.body, HasSubstr("Reading main.go."));
    EXPECT_THAT(resp.body, HasSubstr(R"("name":"Read")"));
  }
}

}  // namespace
}  // namespace vornami::connect
