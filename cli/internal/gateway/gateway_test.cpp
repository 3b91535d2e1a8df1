// The gateway against the fake relay (plain HTTP on 127.0.0.1): its
// construction, routes, CORS, admission, body cap, PDFs and the shared
// shadow store.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "connect/proxy.h"
#include "connect/relay/tunnel.h"
#include "gateway/gateway.h"
#include "gateway/internal/chat.h"
#include "httpserve/response.h"
#include "httpserve/server.h"
#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "testutil/documents.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"

namespace vornami::gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testutil::FakeReply;

// Runs a real Gateway against a fake relay and checks both what clients receive and what the relay
// is sent. SetUp fills a working Config, a test adjusts it, and Make builds the gateway from it;
// later changes to cfg don't reach that gateway. Serve also runs ListenAndServe on a thread for
// requests over HTTP, while Chat calls handleChat directly with a peer address of the test's
// choosing. TearDown stops the server before it closes the tunnel.
std::string ChatBody(const json& content = "Hello?", std::string model = "network:big") {
  return json({{"model", model},
               {"max_tokens", 64},
               {"stream", true},
               {"messages", json::array({{{"role", "user"}, {"content", content}}})}})
      .dump();
}

class GatewayTest : public testing::Test {
 protected:
  void SetUp() override {
    // The relay is a member and so already running when SetUp asks for its address.
    cfg.RelayURL = relay.url();
    cfg.RelayToken = "relay-token";
    cfg.Model = "net-model";
    // Port 0 lets the system pick a free port, so parallel runs don't collide; Serve reads the
    // real one back.
    cfg.ListenAddr = "127.0.0.1:0";
    cfg.SessionRoot = (dir / "sessions").string();
    cfg.Version = "v-test";
    auto opt = std::make_shared<optimize::OptimizeConfig>(optimize::DefaultOptimizeConfig());
    opt->DisablePlanning = true;
    cfg.Optimize = opt;
  }
  // The thread must be joined first, because destroying a joinable std::thread ends the process.
  // The gateway is null in tests that never built one.
  void TearDown() override {
    Stop();
    if (gw) gw->tunnel()->Close();
  }

  // A failed ASSERT leaves only this helper, not the calling test.
  void Make() {
    auto made = New(cfg);
    ASSERT_THAT(made, testutil::IsOk());
    gw = std::move(*made);
  }
  // Serves on a free port until Stop.
  void Serve() {
    // Keeps a gateway the test has already made, with whatever was changed on it.
    if (!gw) Make();
    serving = base::Context::Background().WithCancel();
    // The thread writes served, so a test may read it only after Stop has joined.
    server = std::thread([this] { served = gw->ListenAndServe(serving); });
    // Blocks until the server is bound, up to the default 5 s; an empty result means that
    // listening failed or took too long.
    addr = gw->BoundAddr();
    ASSERT_FALSE(addr.empty());
  }
  // Does nothing when no server runs, so a test can stop early and TearDown can call it again.
  void Stop() {
    if (!server.joinable()) return;
    serving.Cancel();
    server.join();
  }
  httplib::Client Client() {
    httplib::Client c("http://" + addr);
    // Makes a stream that never ends fail the test instead of hanging it.
    c.set_read_timeout(10, 0);
    return c;
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // One chat request straight to the door, from `peer`.
  Answer Chat(std::string body, std::string peer = "127.0.0.1", std::string auth = "") {
    httplib::Request req;
    req.method = "POST";
    req.path = "/v1/messages";
    // Set by hand, which lets a test pose as a remote machine without a network.
    req.remote_addr = std::move(peer);
    if (!auth.empty()) req.set_header("Authorization", auth);
    req.body = std::move(body);
    httpserve::RecordingResponse w;
    // The call goes past the HTTP server, so its CORS headers and payload limit play no part here.
    gw->handleChat(base::Context::Background(), req, w);
    return {w.status(), w.body()};
  }

  // Declared before gw: members are destroyed in reverse order, so the gateway goes first, while
  // the relay and the session directory still exist.
  testutil::FakeRelay relay{testutil::FakeRelay::Options{.tls = false}};
  testutil::TempDir dir{"gateway"};
  Config cfg;
  std::unique_ptr<Gateway> gw;
  base::Context serving = base::Context::Background();
  std::thread server;
  base::Status served;
  std::string addr;
};

// The last row clears the whole Config and still reports the URL, which pins the order of the
// checks.
TEST_F(GatewayTest, NewChecksItsSettings) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {"relay url", [](Config& c) { c.RelayURL.clear(); }, "gateway: relay URL is required"},
      {"relay token", [](Config& c) { c.RelayToken.clear(); }, "gateway: relay token is required"},
      {"optimize", [](Config& c) { c.Optimize.reset(); }, "gateway: optimize config is required"},
      {"url before token", [](Config& c) { c = Config{}; }, "gateway: relay URL is required"},
  };
  for (const auto& c : cases) {
    // Each row breaks its own copy, so the other settings stay valid and only one check can fire.
    Config changed = cfg;
    c.change(changed);
    auto made = New(changed);
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error().message(), c.want) << c.name;
  }
  // A plain file stands where the session directory should be, so the store can't open. Only the
  // prefix is compared, since the rest comes from the underlying error.
  testutil::WriteText(dir / "file", "x");
  cfg.SessionRoot = (dir / "file").string();
  auto made = New(cfg);
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().message(), testing::StartsWith("gateway: open session store: "));
}

TEST_F(GatewayTest, NewArmsTheTunnelAndTheProxy) {
  // Must exist before Make, because the lines of interest are logged during construction.
  testutil::LogCapture log;
  Make();
  // Needs no waiting: New has already tried the connection before it returned. The relay's side is
  // given up to 5 s below.
  EXPECT_TRUE(gw->tunnel()->IsConnected());
  auto peer = relay.WaitPeer("/ws/cli", 0, 5s);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(gw->store()->Root(), dir / "sessions");
  EXPECT_THAT(log.Lines(), testing::Contains(fmt::format(R"(level=INFO msg="gateway: reverse tunnel armed" session_store={})",
                                                         (dir / "sessions").string())));
  connect::Proxy& p = gw->proxy();
  EXPECT_EQ(p.Model, "net-model");
  EXPECT_EQ(p.CLIVersion, "v-test");
  // Compares pointers: the proxy must hold the very store of the session state, not an equal one.
  EXPECT_EQ(p.ShadowStore, gw->sessionState()->Shadow);
  EXPECT_EQ(p.ShadowStore->CapBytes(), int64_t{10} << 20);  // 0 MB configured: 10
  EXPECT_FALSE(p.WebSearch.Enabled);
  EXPECT_TRUE(p.OllamaURL.empty());
  EXPECT_TRUE(p.ListenAddr.empty());
  // The relay token must not show up in any log line.
  for (const auto& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("relay-token")));
}

TEST_F(GatewayTest, Routes) {
  // Replies are used up in order: the first status request gets this JSON, the second the 500
  // queued below. The health checks in between take none, as handleHealth doesn't ask the relay
  // for its status.
  relay.On("/v1/status").Reply(FakeReply::Json(
      R"({"status":"ok","version":"r1","network_model":"qwen","network":{"online_nodes":3},"private_note":"x"})"));
  relay.On("/v1/status").Reply(FakeReply::Text(500, "down"));
  Serve();
  auto c = Client();

  for (const char* method : {"GET", "POST"}) {
    auto health = std::string(method) == "GET" ? c.Get("/health") : c.Post("/health", "", "text/plain");
    ASSERT_TRUE(health) << method;
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
    // The whole body is compared, field order and final newline included. Doubled braces are fmt's
    // escape for single ones.
    EXPECT_EQ(health->body, fmt::format(R"({{"network_model":"net-model","relay_url":"{}","session_store":"{}",)"
                                        R"("status":"ok","tunnel_armed":true,"tunnel_open":true}})"
                                        "\n",
                                        relay.url(), (dir / "sessions").string()));
  }

  auto status = c.Post("/api/status", "", "text/plain");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Cache-Control"), "public, max-age=10");
  EXPECT_EQ(json::parse(status->body)["network"]["online_nodes"], 3);
  // The relay's answer is parsed and written anew, so a field the gateway doesn't know is dropped.
  EXPECT_THAT(status->body, Not(HasSubstr("private_note")));
  // Takes the queued 500, which the client sees as a 502 with a fixed message.
  status = c.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 502);
  EXPECT_EQ(status->body, R"({"error":{"message":"Could not reach the relay.","type":"relay_unavailable"}})" "\n");
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");

  // The path is registered for GET as well, hence a 405 from the handler and not a 404.
  auto get = c.Get("/v1/messages");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, R"({"error":{"message":"Only POST is supported.","type":"method_not_allowed"}})" "\n");

  auto missing = c.Get("/v2/messages");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A preflight on any path, without CORS headers when no origin is set.
  auto pre = c.Options("/anything/at/all");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_TRUE(pre->body.empty());
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));

  // Both chat routes stream the relay's answer, even when asked not to.
  for (const char* path : {"/v1/messages", "/api/chat"}) {
    json body = json::parse(ChatBody());
    // Asks for no streaming; the event-stream answer below shows that the wish is overridden.
    body["stream"] = false;
    auto chat = c.Post(path, body.dump(), "application/json");
    ASSERT_TRUE(chat) << path;
    EXPECT_EQ(chat->status, 200) << path;
    EXPECT_EQ(chat->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_TRUE(testutil::IsValidMessagesStream(chat->body));
    EXPECT_THAT(chat->body, HasSubstr("Hello"));
  }
  auto sent = relay.Requests("/v1/messages");
  // Only the two POSTs got this far: the earlier GET was refused before the proxy.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer relay-token");
  // ChatBody names "network:big"; the relay gets the model without the prefix.
  EXPECT_EQ(json::parse(sent[0].body)["model"], "big");

  // The body cap.
  auto big = c.Post("/v1/messages", std::string(kMaxChatBody + 1, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // One byte over the cap is still under the server's own ceiling, so the JSON answer comes from
  // handleChat.
  EXPECT_EQ(big->body, R"({"error":{"message":"Request body too large.","type":"request_too_large"}})" "\n");
  auto bad = c.Post("/v1/messages", "{}", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"error":{"message":"messages array is required","type":"invalid_request"}})" "\n");

  // Joins the serving thread, after which served can be read; a stop by the owner counts as
  // success.
  Stop();
  EXPECT_THAT(served, testutil::IsOk());
}

TEST_F(GatewayTest, CORSHeadersOnEveryAnswer) {
  cfg.AllowedOrigin = "https://chat.example";
  cfg.AuthToken = "client-token";
  Serve();
  auto c = Client();
  // Differs from the allowed origin on purpose: the answers must carry the configured value, not
  // an echo of this one.
  c.set_default_headers({{"Origin", "https://elsewhere.example"}});
  std::vector<std::pair<std::string, httplib::Result>> answers;
  // A token is configured, yet the preflight carries none and must still succeed.
  answers.emplace_back("preflight", c.Options("/v1/messages"));
  // No route matches here, so this shows that the headers are set before routing.
  answers.emplace_back("not found", c.Get("/nope"));
  answers.emplace_back("unauthorized", c.Post("/v1/messages", ChatBody(), "application/json"));
  answers.emplace_back("health", c.Get("/health"));
  for (auto& [name, res] : answers) {
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "https://chat.example") << name;
    EXPECT_EQ(res->get_header_value("Vary"), "Origin") << name;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS") << name;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization") << name;
    EXPECT_EQ(res->get_header_value("Access-Control-Max-Age"), "86400") << name;
  }
  // The indexes follow the order in which the answers were added above.
  EXPECT_EQ(answers[0].second->status, 204);
  EXPECT_EQ(answers[1].second->status, 404);
  EXPECT_EQ(answers[2].second->status, 401);
  EXPECT_EQ(answers[3].second->status, 200);
}

TEST_F(GatewayTest, Authorization) {
  struct Case {
    std::string token;
    std::string peer;
    std::string header;
    int want;  // 401, or 400 for an admitted request (its body is refused next)
  } cases[] = {
      {"s3cret-token", "127.0.0.1", "Bearer s3cret-token", 400},
      {"s3cret-token", "203.0.113.9", "Bearer s3cret-token", 400},
      {"s3cret-token", "127.0.0.1", "bearer s3cret-token", 401},
      {"s3cret-token", "127.0.0.1", "Bearer s3cret-token1", 401},
      {"s3cret-token", "127.0.0.1", "Bearer s3cret-toke", 401},
      {"s3cret-token", "127.0.0.1", "Bearer ", 401},
      {"s3cret-token", "127.0.0.1", "s3cret-token", 401},
      {"s3cret-token", "127.0.0.1", "", 401},
      {"", "127.0.0.1", "", 400},
      {"", "::1", "", 400},
      {"", "::ffff:127.0.0.1", "", 400},
      {"", "192.168.1.5", "", 401},
      {"", "192.168.1.5", "Bearer anything", 401},
      {"", "", "", 401},
  };
  testutil::LogCapture log;
  for (const auto& c : cases) {
    cfg.AuthToken = c.token;
    // The token is copied at construction, so each row needs a gateway of its own; resetting first
    // destroys the previous one.
    gw.reset();
    Make();
    auto w = Chat("{}", c.peer, c.header);
    EXPECT_EQ(w.status, c.want) << c.token << " " << c.peer << " " << c.header;
    if (c.want == 401) {
      EXPECT_EQ(w.body, R"({"error":{"message":"Missing or invalid authorization.","type":"unauthorized"}})" "\n");
    }
    // The destructor closes the same tunnel again at the next reset, so Close has to bear a second
    // call.
    gw->tunnel()->Close();
  }
  for (const auto& line : log.Lines()) EXPECT_THAT(line, Not(HasSubstr("s3cret")));
  // Holds for the admitted rows too: their body "{}" has no messages and is refused before the
  // proxy runs.
  EXPECT_TRUE(relay.Requests("/v1/messages").empty());
}

TEST_F(GatewayTest, ChatWithAnAttachedPDF) {
  Make();
  json content = json::array(
      {{{"type", "text"}, {"text", "What does the report say?"}},
       {{"type", "document"},
        {"source",
         {{"type", "base64"},
          {"media_type", "application/pdf"},
          {"data", base::EncodeBase64(testutil::MakePDF({"Revenue rose by twelve percent."}))}}}}});
  // Wrapped in a payload, so unwrapping and PDF conversion are tested together on the way to the
  // relay.
  json wrapped = {{"payload", json::parse(ChatBody(content))}, {"client", "web"}};
  auto w = Chat(wrapped.dump());
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(testutil::IsValidMessagesStream(w.body));
  auto sent = relay.Requests("/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  // The relay must get the extracted text in place of the file, so the text has to be there and
  // the encoded PDF has to be gone.
  EXPECT_THAT(sent[0].body, HasSubstr("Contents of attached PDF:"));
  EXPECT_THAT(sent[0].body, HasSubstr("Revenue rose by twelve percent."));
  EXPECT_THAT(sent[0].body, Not(HasSubstr("JVBERi0")));  // "%PDF-" in base64
}

TEST_F(GatewayTest, ListenFailureIsReturned) {
  auto other = httpserve::NewServer();
  // This server keeps the port for the whole test, so the gateway's bind to the same address must
  // fail.
  auto port = httpserve::Bind(*other, "127.0.0.1", 0);
  ASSERT_THAT(port, testutil::IsOk());
  cfg.ListenAddr = fmt::format("127.0.0.1:{}", *port);
  Make();
  // This context never ends, so the call returns only because binding fails before the accept loop
  // starts.
  auto st = gw->ListenAndServe(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("bind")) << st.error().message();
  // Has no colon, so splitting the address fails and no bind is tried.
  cfg.ListenAddr = "nowhere";
  gw.reset();
  Make();
  EXPECT_FALSE(gw->ListenAndServe(base::Context::Background()).has_value());
}

// Every client of the gateway shares one proxy and so one shadow store: a
// result stored for one conversation is never read back into another.
TEST_F(GatewayTest, TwoClientsKeepTheirContentApart) {
  testutil::FakeOllama ollama;
  Make();
  // New leaves this URL empty, so the test sets it on the finished proxy.
  gw->proxy().OllamaURL = ollama.url();
  // Put straight into the shared store and left there for both runs, so only the conversation
  // differs between them.
  gw->sessionState()->Shadow->Store("toolu_alpha1", "Read", "alpha's private notes", 1);

  // Queues two model replies: the first calls Request_Context for the stored id, the second ends
  // the turn. The last request the model got therefore contains the result of that call, and this
  // is what run returns.
  auto run = [&](const json& messages) {
    ollama.On("/api/chat").Reply(FakeReply::Stream()
                                     .Line(testutil::ChatToolCallLine("m", "Request_Context", R"({"ref":"toolu_alpha1"})"))
                                     .Line(testutil::ChatDoneLine("m", {.eval_count = 20})));
    ollama.On("/api/chat").Reply(FakeReply::ChatStream({"All done here."}, {.eval_count = 20}));
    // The local: prefix sends this chat to the fake Ollama and not to the relay.
    json body = {{"model", "local:m"}, {"max_tokens", 64}, {"stream", true}, {"messages", messages}};
    auto w = Chat(body.dump());
    EXPECT_TRUE(testutil::IsValidMessagesStream(w.body));
    auto chats = ollama.Requests("/api/chat");
    // An empty string lets the caller's checks fail cleanly when no request was made.
    return chats.empty() ? std::string() : chats.back().body;
  };

  // Another client names the id without holding it.
  std::string second = run(json::array({{{"role", "user"}, {"content", "Show me toolu_alpha1 please."}}}));
  EXPECT_THAT(second, Not(HasSubstr("alpha's private notes")));
  // Needed beside the check above, which would also pass if the tool call had never been answered.
  EXPECT_THAT(second, HasSubstr("Content no longer available"));

  // The conversation that holds the result gets it back.
  json own = json::array(
      {{{"role", "user"}, {"content", "Read notes.md"}},
       {{"role", "assistant"},
        {"content", json::array({{{"type", "tool_use"}, {"id", "toolu_alpha1"}, {"name", "Read"},
                                  {"input", {{"file_path", "notes.md"}}}}})}},
       {{"role", "user"},
        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_alpha1"},
                                  {"content", "<shadow ref=\"toolu_alpha1\">cut</shadow>"}}})}}});
  second = run(own);
  // The history holds the tool call with this id but only a cut placeholder as its result, so the
  // notes can have come only from the store.
  EXPECT_THAT(second, HasSubstr("alpha's private notes"));
}

}  // namespace
}  // namespace vornami::gateway
