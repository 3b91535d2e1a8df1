// The network's main road end to end: an agent's request on the proxy's
// relay road, the fake relay handing it to our node as a task, the node's
// task road against a fake Ollama, and the frames back to the agent as an
// event stream that the strict checker reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "connect/content_server.h"
#include "connect/relay/tunnel.h"
#include "serve/internal/agent_side.h"
#include "serve/internal/execute.h"
#include "serve/internal/test_helpers.h"
#include "serve/wsconn.h"
#include "session/session.h"
#include "testutil/fake_ollama.h"
#include "testutil/http_server.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/relay/node_bridge.h"
#include "testutil/temp_dir.h"
#include "websearch/testing.h"

namespace vornami::serve {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeReply;

// RoadBody asks for another name, network:big-model, so a test can tell the resident model from
// the requested one.
constexpr const char* kServed = "qwen3:8b";  // the resident model of the fake relay's welcome

// Tests set these by designated initialisers, which must follow the order of declaration.
struct RoadBodyOpts {
  std::string prompt = "What does main.go do?";
  size_t toolResultBytes = 0;  // a Read result in the last turn
  char toolResultFill = 'r';
  bool readTool = true;
};

// Builds the agent's streaming request. By default it holds one user turn and the Read tool; a
// non-zero toolResultBytes adds a finished Read call, so the conversation then ends with a tool
// result of exactly that many bytes.
std::string RoadBody(const RoadBodyOpts& o = {}) {
  json messages = json::array({{{"role", "user"}, {"content", o.prompt}}});
  if (o.toolResultBytes > 0) {
    // The id toolu_1 must be the same here and in the tool_result below, since it is what ties the
    // result to its call.
    messages.push_back({{"role", "assistant"},
                        {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"},
                                                  {"input", {{"file_path", "main.go"}}}}})}});
    messages.push_back({{"role", "user"},
                        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"},
                                                  {"content", std::string(o.toolResultBytes, o.toolResultFill)}}})}});
  }
  json body = {{"model", "network:big-model"},
               {"max_tokens", 1024},
               {"stream", true},
               {"system", "You are a coding agent."},
               {"messages", messages}};
  if (o.readTool) {
    body["tools"] = json::array({{{"name", "Read"},
                                  {"description", "Read a file"},
                                  {"input_schema", {{"type", "object"},
                                                    {"properties", {{"file_path", {{"type", "string"}}}}},
                                                    {"required", {"file_path"}}}}}});
  }
  return body.dump();
}

// A complete Ollama answer that consists of one tool call and the closing done line, with no text
// before it.
FakeReply OllamaToolCall(std::string_view name, std::string_view args) {
  return FakeReply::Stream()
      .Line(testutil::ChatToolCallLine(kServed, name, args))
      .Line(testutil::ChatDoneLine(kServed, {.eval_count = 24}, 1));
}

// The text the agent reads: every text delta of the stream, joined.
std::string TextOf(const std::string& sse) {
  std::string out;
  size_t pos = 0;
  // Starts each search at the end of the previous data line, so event lines and blank lines
  // between them are skipped.
  while ((pos = sse.find("data: ", pos)) != std::string::npos) {
    const size_t end = sse.find('\n', pos);
    // The six characters of "data: " are cut off: with the match at 10 and the newline at 50, the
    // JSON is the 34 characters from 16. Passing false turns parse exceptions off, so data that is
    // not JSON gives a discarded value that fails is_object() below.
    auto j = json::parse(sse.substr(pos + 6, end - pos - 6), nullptr, false);
    // Without a closing newline `end` is npos; the rest of the text has then been parsed, and the
    // next find fails and ends the loop.
    pos = end;
    if (j.is_object() && j.value("type", "") == "content_block_delta" && j["delta"].value("type", "") == "text_delta") {
      out += j["delta"].value("text", "");
    }
  }
  return out;
}

// Long enough an answer that the loop does not take it for a silent stop.
constexpr const char* kAnswer =
    "main.go starts the HTTP server, reads the configuration from the environment, registers the routes of the "
    "API and the health check, and shuts down cleanly when it receives an interrupt signal.";

// Joins the agent side, the relay, the node connection and a fake Ollama into one road. A test
// first queues Ollama's replies and sets the connection's options, then calls StartNode, then
// Post, which returns the agent's whole event stream. What happened on the way is read afterwards
// from the bridge (tasks and node messages) and from the fake Ollama (chat bodies). Arm is needed
// only where the requester's tunnel takes part.
class TaskRoadTest : public testing::NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    ollama.AddModel(kServed);
    // Has to be set before a task runs, because the node's link hands this address to the
    // inference code.
    conn.OllamaURL = ollama.url();
    agent.proxy.PathCheckView = connect::RepoView{.RepoRoot = repo.path().string(), .ToDisk = {}};
  }
  void TearDown() override {
    Stop();
    // Waits until no task is active before the tunnel and the fake Ollama go away, so that no
    // running task loses them midway.
    EXPECT_TRUE(WaitActive(0, 10s));
    // Null unless the test called Arm.
    if (tunnel) tunnel->Close();
    ollama.Stop();
  }

  void StartNode(testutil::NodeBridgeOptions options = {}) {
    // The bridge is built before the node starts, so it is in place when the node connects to the
    // relay.
    bridge.emplace(relay, std::move(options));
    Start();
    // Returns only once the node has reported its connection, so a Post that follows finds a node
    // to serve it. A fatal assertion needs a function that returns void.
    ASSERT_TRUE(statuses.WaitFor("serving", "connected to relay"));
  }

  // The requester's tunnel and session store with its content server, as
  // the app sets them up.
  void Arm() {
    auto s = session::Store::New((dir.path() / "sessions").string());
    ASSERT_THAT(s, testutil::IsOk());
    store = std::shared_ptr<session::Store>(std::move(*s));
    tunnel = relay::TunnelClient::New(relay.url(), "key", "", relay::TunnelConfig{.TestCAPEM = relay.ca_pem()});
    server = connect::NewContentServer(store, tunnel, store);
    // The handler holds its own shared pointer to the content server, so the server lives at least
    // as long as the handler.
    tunnel->SetHandler([srv = server](const base::Context& ctx, const protocol::TunnelFrame& f) {
      return srv->HandleTunnelFrame(ctx, f);
    });
    // Both halves of the agent side are wired up: the client gets the tunnel and the proxy gets
    // the store that the content server also uses.
    agent.client->Tunnel = tunnel;
    agent.proxy.SessionStore = store;
    // Opens the tunnel before the first request, with a limit of five seconds so that a failed
    // connection ends the test and does not hang it.
    ASSERT_TRUE(tunnel->EnsureOpen(base::Context::Background().WithTimeout(5s)));
  }

  // The agent's whole answer, checked by the strict stream checker.
  std::string Post(const std::string& body = RoadBody(), const base::Context& ctx = base::Context::Background()) {
    return agent.Post(body, ctx);
  }

  // The request id of the n-th task the relay handed out.
  std::string TaskID(size_t n) {
    auto tasks = bridge->Tasks();
    // An empty id means the task has not arrived yet, which lets a test poll this from another
    // thread.
    if (tasks.size() <= n) return "";
    return json::parse(tasks[n]).value("request_id", "");
  }
  // The types of what the node wrote for a task, in order.
  std::vector<std::string> NodeTypes(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : bridge->NodeMessages(id)) {
      auto j = json::parse(m);
      std::string t = j.value("type", "");
      // Frames share one message type, so the frame type is appended: a done frame reads
      // "frame:done", while result_start and error stay as they are.
      if (t == "frame") t += ":" + j["frame"].value("frame_type", "");
      out.push_back(t);
    }
    return out;
  }
  std::vector<json> ChatBodies() {
    std::vector<json> out;
    // Counts /api/chat alone, so health checks on /api/tags do not disturb the numbers that tests
    // expect.
    for (const auto& r : ollama.Requests("/api/chat")) out.push_back(testutil::FakeOllama::BodyJSON(r));
    return out;
  }

  testutil::FakeOllama ollama;
  std::optional<testutil::NodeBridge> bridge;
  testutil::TempDir repo{"serve-e2e-repo"};
  testutil::TempDir dir{"serve-e2e"};
  testing::AgentSide agent{relay};
  std::shared_ptr<session::Store> store;
  std::shared_ptr<relay::TunnelClient> tunnel;
  std::shared_ptr<connect::ContentServer> server;
};

// The simplest path, which also fixes the order of the node's messages: result_start first,
// message_start as the first frame, done as the last.
TEST_F(TaskRoadTest, PlainAnswer) {
  ollama.SetReplyText(kAnswer);
  StartNode();
  const std::string sse = Post();
  EXPECT_EQ(TextOf(sse), kAnswer);
  EXPECT_THAT(sse, HasSubstr(R"("stop_reason":"end_turn")"));
  const std::string id = TaskID(0);
  auto types = NodeTypes(id);
  // Guards the front() and back() calls below, which are undefined on an empty vector.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "result_start");
  EXPECT_EQ(types.at(1), "frame:message_start");
  EXPECT_EQ(types.back(), "frame:done");
  auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], kServed);  // the resident model, whatever the relay named
  EXPECT_GT(bodies[0]["options"].value("num_ctx", 0), 0);
  EXPECT_GT(conn.LastServedTPS(), 0);
}

// Read belongs to the agent, so the node passes the call on and ends the turn with stop_reason
// tool_use. The single chat request shows that the node did not go on to ask the model again.
TEST_F(TaskRoadTest, ToolCallsGoBackToTheAgent) {
  ollama.On("/api/chat").Reply(OllamaToolCall("Read", R"({"file_path":"main.go"})"));
  StartNode();
  const std::string sse = Post();
  EXPECT_THAT(sse, HasSubstr(R"("type":"tool_use")"));
  EXPECT_THAT(sse, HasSubstr(R"("name":"Read")"));
  EXPECT_THAT(sse, HasSubstr("main.go"));
  EXPECT_THAT(sse, HasSubstr(R"("stop_reason":"tool_use")"));
  EXPECT_EQ(TextOf(sse), "");
  EXPECT_EQ(ollama.Requests("/api/chat").size(), 1u);
}

// The envelope carries the tool output as a reference only; the node fetches
// it back through the requester's tunnel before the model sees it.
TEST_F(TaskRoadTest, OffloadedToolOutputsAreFetchedThroughTheTunnel) {
  Arm();
  ollama.SetReplyText(kAnswer);
  StartNode();
  // A run of one repeated letter makes the output easy to trace: 200 q's in a row must be missing
  // from the task the relay carried, yet present in the body sent to Ollama.
  const std::string sse = Post(RoadBody({.toolResultBytes = 6000, .toolResultFill = 'q'}));
  EXPECT_EQ(TextOf(sse), kAnswer);
  auto task = json::parse(bridge->Tasks().at(0));
  EXPECT_THAT(task["payload"].dump(), Not(HasSubstr(std::string(200, 'q'))));  // only the reference travelled
  // The agent may have its answer before the task has ended on the node, so the look-up for the
  // released tunnel has to wait until no task is active.
  ASSERT_TRUE(WaitActive(0));
  EXPECT_EQ(conn.lookupTunnelClient(task.value("tunnel_token", "")), nullptr);  // released with the task
  auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0]["messages"].dump(), HasSubstr(std::string(200, 'q')));
}

// Unlike Read, an Agent call is carried out through the network within the same task. The two
// queued replies serve the two chat rounds: the first asks for the sub-agent, the second answers
// with its summary in hand.
TEST_F(TaskRoadTest, AgentCallsRunAsNetworkSubAgents) {
  ollama.On("/api/chat").Reply(
      OllamaToolCall("Agent", R"({"prompt":"find the router","description":"router","subagent_type":"Explore"})"));
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({kAnswer, " The router is in routes.go."}, {.eval_count = 60}));
  // Plays the sub-agent's side: it returns a fixed summary and copies task_id and model from the
  // request it was given.
  StartNode({.subagent = [](std::string_view request) {
    auto j = json::parse(request);
    return json{{"type", "subagent_result"}, {"task_id", j["task_id"]}, {"summary", "routes are wired in routes.go"},
                {"turns_used", 2}, {"model", j["model"]}}
        .dump();
  }});
  const std::string sse = Post();
  EXPECT_THAT(TextOf(sse), HasSubstr("The router is in routes.go."));
  ASSERT_EQ(bridge->SubAgentRequests().size(), 1u);
  EXPECT_THAT(bridge->SubAgentRequests()[0], HasSubstr("find the router"));
  auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The summary has to reach the model in the second round, not merely arrive at the node.
  EXPECT_THAT(bodies[1]["messages"].dump(), HasSubstr("routes are wired in routes.go"));
}

TEST_F(TaskRoadTest, WebSearchRunsOnTheNodeForTheOwnersTask) {
  testutil::TestServer web;
  websearch::testing::ScopedFakeWeb fake(web.url());
  // Clears the search caches so that an earlier result can't answer the query; the check below
  // needs the fake web server to have been asked.
  websearch::testing::ClearCaches();
  web.Reply("POST", "/html/", 200, testing::SearchResultsPage("https://go.dev/doc/", "Go docs"), "text/html");
  conn.WebSearch.Enabled = true;
  conn.WebSearch.Providers = {"ddg_html"};
  ollama.On("/api/chat").Reply(OllamaToolCall("WebSearch", R"({"query":"golang docs"})"));
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({kAnswer, " See the Go docs."}, {.eval_count = 60}));
  // Marks the request as coming from the node's owner, the case this test covers.
  StartNode({.owns_request = true});
  const std::string sse = Post(RoadBody({.prompt = "Search the web for the golang docs"}));
  EXPECT_THAT(TextOf(sse), HasSubstr("See the Go docs."));
  EXPECT_THAT(sse, Not(HasSubstr(R"("name":"WebSearch")")));  // answered on the node
  EXPECT_FALSE(web.requests().empty());
  auto bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The link from the fake result page must be in the second chat body, which proves that the page
  // was fetched, parsed and handed to the model.
  EXPECT_THAT(bodies[1]["messages"].dump(), HasSubstr("https://go.dev/doc/"));
}

// The agent goes away mid-answer: the relay cancels the task and the node's
// Ollama call, which would never end by itself, ends at once.
TEST_F(TaskRoadTest, CancelMidStreamEndsTheOllamaCall) {
  // One chunk of text, then silence without a done line, so only the cancellation can end this
  // call.
  ollama.On("/api/chat").Reply(FakeReply::Stream().Line(testutil::ChatChunkLine(kServed, "partial ")).Stall());
  StartNode();
  // This local context hides the fixture's member of the same name; Post still uses the member to
  // send the request.
  auto agent = base::Context::Background().WithCancel();
  std::atomic<bool> sawText{false};
  // Post blocks the main thread, so a second thread watches for the first text frame and then
  // cancels. It also cancels after ten seconds without one, so Post returns either way and the
  // sawText check reports the failure.
  std::thread stop([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && !sawText) {
      const std::string id = TaskID(0);
      if (!id.empty()) {
        // Once true the flag stays true, whatever later frames are of another type.
        for (const auto& t : NodeTypes(id)) sawText = sawText || t == "frame:text_delta";
      }
      std::this_thread::sleep_for(5ms);
    }
    agent.Cancel();
  });
  Post(RoadBody(), agent);
  // Joined before the check, so the flag has its final value and the thread no longer uses the
  // locals it captured by reference.
  stop.join();
  EXPECT_TRUE(sawText);
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitActive(0, 5s));
  // Stricter than the wait above: the task has to be gone within three seconds of Post's return,
  // though WaitActive would allow five.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 3s);
  EXPECT_EQ(bridge->Cancels().size(), 1u);
}

// The failing health check must be noticed before the task is announced: the node writes a single
// error, with no result_start and no chat request.
TEST_F(TaskRoadTest, UnhealthyOllamaGetsNoResultStart) {
  ollama.On("/api/tags").Reply(FakeReply::Error(500, "loading"));
  StartNode();
  const std::string sse = Post();
  EXPECT_THAT(sse, HasSubstr("ollama unhealthy (status 500)"));
  EXPECT_THAT(NodeTypes(TaskID(0)), ::testing::ElementsAre("error"));
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

TEST_F(TaskRoadTest, DrainingRefusesNewTasks) {
  StartNode();
  // Nothing is running, so the drain finishes at once and leaves the node connected but refusing
  // work. The refusal still reaches the agent as an error through the relay.
  ASSERT_TRUE(conn.Drain(1s));
  const std::string sse = Post();
  EXPECT_THAT(sse, HasSubstr("node is draining, not accepting new tasks"));
  EXPECT_THAT(NodeTypes(TaskID(0)), ::testing::ElementsAre("error"));
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

TEST_F(TaskRoadTest, WindDownRefusesStrangersTasks) {
  StartNode();
  auto peer = Peer(0);
  ASSERT_TRUE(peer);
  // Sent from the relay's end of the connection: the directive tells the node that its owner has a
  // request waiting.
  ASSERT_TRUE(peer->Send(
      R"({"type":"directives","directives":{"owner_has_pending":{"request_id":"own1","reason":"owner_request"}}})"));
  // The node's reply shows that it has acted on the directive. Posting earlier would race with it,
  // and the task might still be accepted.
  ASSERT_TRUE(NextOf(*peer, "ready_for_owner"));
  const std::string sse = Post();
  EXPECT_THAT(sse, HasSubstr("node is winding down for its owner, not accepting new public tasks"));
  EXPECT_THAT(NodeTypes(TaskID(0)), ::testing::ElementsAre("error"));
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

// Every slot is taken for longer than a new task may wait.
TEST_F(TaskRoadTest, CapacityExhausted) {
  conn.MaxConcurrency = 1;
  // Bounds how long the second task may wait for the slot, so the refusal comes after about half a
  // second.
  conn.Timings.TaskDeadline = 500ms;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> seen{0};
  conn.RunTask = [&](const base::Context& ctx, const WSInboundMsg& task) -> base::Status {
    // The first task, for which `seen` is still 0, falls through and holds the only slot; later
    // ones would take the normal road.
    if (seen++ > 0) return executeTask(ctx, conn, task.request_id, task);
    std::unique_lock lock(m);  // a long task that keeps its slot past the others' wait
    // Waits for `release` alone and ignores ctx, so the short deadline can't free the slot early.
    // The predicate also covers spurious wake-ups.
    cv.wait(lock, [&] { return release; });
    return base::Fail("long task gave up");
  };
  ollama.SetReplyText("never reached");
  StartNode();
  std::thread first([&] { Post(); });
  // The second request must not be sent before the first one holds the slot, or it could take the
  // slot itself.
  ASSERT_TRUE(WaitActive(1));
  const std::string sse = Post();
  EXPECT_THAT(sse, HasSubstr("node at capacity"));
  {
    std::lock_guard lock(m);
    // Set under the mutex that the waiting task uses, so the change can't fall between its check
    // and its sleep and lose the notification.
    release = true;
  }
  cv.notify_all();
  first.join();
  // Neither task got as far as Ollama: the first ended with its own error and the second was
  // refused for want of a slot.
  EXPECT_TRUE(ollama.Requests("/api/chat").empty());
}

}  // namespace
}  // namespace vornami::serve
