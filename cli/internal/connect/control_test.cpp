/*
 * Tests the control endpoints over real HTTP against a listener on the loopback address, and the
 * planning helpers directly. The route tests send requests, then compare the JSON answers, the
 * captured log and the switches themselves. Those switches belong to the whole process, so the
 * fixture resets them before each route test. The reorientation call talks to a fake model server,
 * and the diagnostics block is checked in a recorded event stream.
 */
#include "connect/internal/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "capture/capture.h"
#include "connect/internal/sse.h"
#include "debug/diagnostics.h"
#include "httpclient/httpclient.h"
#include "httpserve/server.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"
#include "timingprofile/timingprofile.h"

namespace vornami::connect {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;

// The proxy's listener with only the control routes.
class ControlServer {
 public:
  // The order matters: routes are registered and the port is bound before the thread starts
  // listening, and the constructor returns once the server reports that it is running. Port 0 lets
  // the system pick a free one, so parallel test runs do not collide.
  ControlServer() : server_(httpserve::NewServer()) {
    registerControlRoutes(*server_);
    port_ = httpserve::Bind(*server_, "127.0.0.1", 0).value();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ControlServer() {
    // The thread sits in the listening loop until the server is stopped, so joining first would
    // hang.
    server_->stop();
    thread_.join();
  }

  // A transport failure is recorded as a test failure and gives a default response, so the
  // caller's own checks still run.
  httpclient::Response Call(std::string method, std::string path, httpclient::Headers headers = {}) {
    auto resp = httpclient::Client().Do(
        base::Context::Background(),
        {.method = std::move(method),
         .url = "http://127.0.0.1:" + std::to_string(port_) + path,
         .headers = std::move(headers)});
    EXPECT_TRUE(resp.has_value()) << resp.error().message();
    return resp.value_or(httpclient::Response{});
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

class ControlRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are cleared before the resets below, since debug::ReinitForTest takes its
    // level from the environment and a developer's own setting would otherwise leak in.
    env_.Set("VORNAMI_CAPTURE", std::nullopt);
    env_.Set("VORNAMI_DEBUG", std::nullopt);
    env_.Set("VORNAMI_TIMING_PROFILE", std::nullopt);
    capture::Disable();
    debug::ReinitForTest();
    timingprofile::ResetForTest();
  }
  void TearDown() override {
    capture::Disable();
    debug::ReinitForTest();
    timingprofile::ResetForTest();
  }

  testutil::ScopedEnv env_;
  testutil::LogCapture log_;
  // Declared last and so destroyed first: the listener thread has ended before the log capture and
  // the environment are restored.
  ControlServer server_;
};

TEST_F(ControlRoutesTest, EachRouteReportsAndSwitchesOnItsSwitch) {
  struct Route {
    const char* path;
    const char* key;
    const char* log_line;
  } routes[] = {
      {"/capture", "capture", "[capture] Request capture enabled via /capture endpoint"},
      {"/debug", "debug", "[debug] Debug diagnostics enabled via /debug endpoint"},
      {"/timing-profile", "timing_profile",
       "[timing] Cross-node timing profiles enabled via /timing-profile endpoint"},
  };
  // The switches are left on from one route to the next, so the first GET on /debug, with capture
  // already enabled, also shows that they are independent.
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    auto get = server_.Call("GET", r.path);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(httpclient::HeaderValue(get.headers, "Content-Type"), "application/json");
    // Doubled braces are fmt's escape for single ones; for the first route this is
    // {"capture":"disabled"}.
    EXPECT_EQ(get.body, fmt::format(R"({{"{}":"disabled"}})", r.key));

    EXPECT_EQ(server_.Call("DELETE", r.path).body, "method not allowed\n");
    EXPECT_EQ(server_.Call("PUT", r.path).status, 405);
    // Asked again after DELETE and PUT, to show that a refused method has not switched anything
    // on.
    EXPECT_EQ(server_.Call("GET", r.path).body, fmt::format(R"({{"{}":"disabled"}})", r.key));

    auto post = server_.Call("POST", r.path);
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, fmt::format(R"({{"{}":"enabled"}})", r.key));
    EXPECT_THAT(log_.Lines(), Contains(r.log_line));
    // On stays on; switching on again answers the same.
    EXPECT_EQ(server_.Call("GET", r.path).body, fmt::format(R"({{"{}":"enabled"}})", r.key));
    EXPECT_EQ(server_.Call("POST", r.path).body, fmt::format(R"({{"{}":"enabled"}})", r.key));
  }
  EXPECT_TRUE(capture::Enabled());
  EXPECT_TRUE(debug::Enabled());
  EXPECT_TRUE(timingprofile::Enabled());
}

// A page in the user's browser can reach 127.0.0.1 too: neither a
// cross-site request (Origin) nor a rebound name (Host) may switch capture
// of whole conversations on, or even read the switches.
TEST_F(ControlRoutesTest, RequestsFromWebPagesAreRefused) {
  // The second case has a loopback origin and is refused as well: coming from the same machine is
  // not enough for a web page.
  struct Case {
    const char* name;
    httpclient::Headers headers;
  } cases[] = {
      {"cross-site POST", {{"Origin", "https://evil.example"}}},
      {"same-machine page", {{"Origin", "http://127.0.0.1:11436"}}},
      {"rebound name", {{"Host", "evil.example:11435"}}},
  };
  for (const auto& c : cases) {
    for (const char* method : {"POST", "GET"}) {
      auto resp = server_.Call(method, "/capture", c.headers);
      EXPECT_EQ(resp.status, 403) << c.name << " " << method;
      EXPECT_EQ(resp.body, "forbidden\n") << c.name << " " << method;
    }
  }
  EXPECT_FALSE(capture::Enabled());
  // The listener runs on a port picked by the system, yet this Host passes, so the name is what
  // counts and not the port.
  EXPECT_EQ(server_.Call("POST", "/capture", {{"Host", "localhost:11435"}}).status, 200);
  EXPECT_TRUE(capture::Enabled());
}

TEST_F(ControlRoutesTest, DebugSwitchKeepsAHigherLevel) {
  env_.Set("VORNAMI_DEBUG", "2");
  // The fixture already initialised the level with the variable unset, so the new value takes
  // effect through this second call.
  debug::ReinitForTest();
  EXPECT_EQ(server_.Call("POST", "/debug").body, R"({"debug":"enabled"})");
  // Level 2 writes whole bodies; level 1 would not.
  log_.Clear();
  // The log was cleared after the POST, so the line found below comes from this call. The body {}
  // is the 2 bytes it mentions.
  debug::LogBody("proxy", "request", "{}");
  EXPECT_THAT(log_.Lines(), Contains(::testing::HasSubstr("[DEBUG] proxy: request (2 bytes)")));
}

TEST(LocalReorientRunnerTest, PassesItsInputsToTheReorientationCall) {
  testutil::FakeOllama ollama;
  ollama.On("/api/chat").Reply(testutil::FakeReply::Chat("I will use Edit on parse.go."));
  // A last argument of 0 does not cut the call short: the reply below still arrives.
  localReorientRunner runner(ollama.url(), "qwen3:8b", 0);
  auto got = runner.RunReorient(base::Context::Background(), "fix the parser", "Read parse.go x3",
                                {"Read", "Edit"});
  ASSERT_THAT(got, testutil::IsOk());
  EXPECT_EQ(*got, "I will use Edit on parse.go.");
  auto reqs = ollama.Requests("/api/chat");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "qwen3:8b");
  // The user text, the tool summary and the tool names are joined into the second message, with
  // the names separated by commas.
  EXPECT_EQ(body["messages"][1]["content"],
            "Original request: fix the parser\n\nDone so far: Read parse.go x3\n\nAvailable tools: Read, Edit");

  ollama.On("/api/chat").Reply(testutil::FakeReply::Error(500, "boom"));
  auto failed = runner.RunReorient(base::Context::Background(), "a", "b", {});
  ASSERT_FALSE(failed.has_value());
  // The error carries the status but not the server's text "boom".
  EXPECT_EQ(failed.error().message(), "reorient call: status 500");
}

TEST(PlanningObservabilityTest, ThinkingBlockAtZeroOnlyWhenSwitchedOnAndThereIsText) {
  optimize::RequestTrace planned;
  planned.PlanningFired = true;
  planned.PlanningScore = 6;
  planned.PlanningSignals = {"multi_file"};
  const optimize::RequestTrace quiet;

  // The first case is the baseline; the ones that want 0 each lack one thing the block needs: text
  // to show, the switch, the trace or the writer.
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    const optimize::RequestTrace* trace;
    bool writer;
    int64_t want;
  } cases[] = {
      {"on, planning text", "1", &planned, true, 1},
      {"on in any case", "TRUE", &planned, true, 1},
      {"on, nothing to show", "TRUE", &quiet, true, 0},
      {"off", nullptr, &planned, true, 0},
      {"other value", "yes", &planned, true, 0},
      {"no trace", "1", nullptr, true, 0},
      {"no writer", "1", &planned, false, 0},
  };
  for (const auto& c : cases) {
    // Scoped to one round, so a value set for one case does not carry over into the next.
    testutil::ScopedEnv env;
    env.Set("VORNAMI_PLANNING_OBS", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    httpserve::RecordingResponse w;
    auto sse = initSSE(w);
    const std::string start =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":"
        "\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"m\",\"stop_reason\":null,"
        "\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}}\n\n";
    // A block may only follow message_start, so the stream is opened by hand. It also serves as
    // the yardstick: where nothing is wanted, the body must still equal it exactly.
    sse->WriteRaw(start);
    EXPECT_EQ(emitPlanningObservabilityIfEnabled(c.writer ? sse.get() : nullptr, c.trace), c.want)
        << c.name;
    if (c.want == 0) {
      EXPECT_EQ(w.body(), start) << c.name;
      continue;
    }
    EXPECT_NE(w.body().find(R"({"content_block":{"thinking":"","type":"thinking"},"index":0,)"),
              std::string::npos)
        << c.name;
    EXPECT_NE(w.body().find("[vornami planning / spot-guide-prefill]"), std::string::npos) << c.name;
    // The stream has no ending yet. It is completed first, so that the validity check sees a whole
    // message with the extra block inside it.
    sse->EnsureComplete();
    EXPECT_TRUE(testutil::IsValidMessagesStream(w.body())) << c.name;
  }
}

}  // namespace
}  // namespace vornami::connect
