/*
 * Drives the node's web tool interceptor with hand-made model answers and checks what it appends
 * to the request, what reaches the network and what is logged. Local test servers stand for the
 * web, and their request lists show whether a fetch really went out. Task builds the state, Answer
 * wraps one tool call, and LastResultText reads back the tool result. Because page and search
 * caches outlive a single interceptor, tests that count or expect traffic clear them first.
 */
#include "serve/internal/webtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/testing.h"
#include "logx/logx.h"
#include "optimize/session_state.h"
#include "serve/internal/test_helpers.h"
#include "testutil/http_server.h"
#include "testutil/log_capture.h"
#include "websearch/testing.h"

namespace vornami::serve {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using engine::testing::Call;

// The tool_result text of the exchange an interceptor appended last.
std::string LastResultText(const translate::AnthropicRequest& req) {
  // An interceptor that declined the call leaves no messages, and back() on an empty list is
  // undefined; the empty string makes a HasSubstr check fail cleanly instead.
  if (req.messages.empty()) return "";
  return req.messages.back().content.text();
}

engine::InferenceResult Answer(translate::OllamaToolCall call) {
  engine::InferenceResult r;
  r.ToolCalls.push_back(std::move(call));
  return r;
}

// Each call makes a new session and trace, so two interceptors built from two Task calls share no
// memory of earlier fetches.
nodeWebToolState Task(bool enabled, bool owns) {
  nodeWebToolState st;
  st.settings.Enabled = enabled;
  st.settings.Providers = {"ddg_html"};
  st.ownsRequest = owns;
  st.requestID = "req-1";
  st.session = optimize::NewSessionState(10);
  st.trace = std::make_shared<optimize::RequestTrace>();
  return st;
}

TEST(NodeWebToolsTest, OnlyTheOwnersTasksWithWebSearchOnAreIntercepted) {
  struct Case {
    bool enabled, owns, intercepted;
  };
  // All four combinations are covered, and both flags are needed. An intercepted call returns true
  // and adds two messages, the tool call and its result, even when the fetch itself is refused; a
  // declined one leaves the request untouched.
  for (const Case& c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, false},
                        Case{true, true, true}}) {
    SCOPED_TRACE(fmt::format("enabled={} owns={}", c.enabled, c.owns));
    auto ic = nodeWebToolInterceptor(Task(c.enabled, c.owns));
    translate::AnthropicRequest req;
    auto result = Answer(Call("WebFetch", R"({"url":"http://127.0.0.1:9/","prompt":"p"})"));
    EXPECT_EQ(ic(base::Context::Background(), result, req), c.intercepted);
    EXPECT_EQ(req.messages.size(), c.intercepted ? 2u : 0u);
  }
}

// The relay's word that a task is the owner's does not open this machine:
// every model-chosen address of the user's machine, network or cloud
// metadata is refused, and so is any scheme but http(s).
TEST(NodeWebToolsTest, FetchGuardHoldsOnOwnedTasks) {
  testutil::TestServer local;
  local.Reply("GET", "/", 200, "<html><body>private dashboard</body></html>", "text/html");
  // The first three are different spellings of loopback, aimed at the port of the server above;
  // 127.1 is shorthand for 127.0.0.1. A check on the literal text alone would miss such forms.
  const std::string urls[] = {
      local.url() + "/",
      fmt::format("http://[::1]:{}/", local.port()),
      fmt::format("http://127.1:{}/", local.port()),
      "http://169.254.169.254/latest/meta-data/",
      "http://10.0.0.1/",
      "http://192.168.1.1/admin",
      "file:///etc/passwd",
      "ftp://127.0.0.1/",
  };
  testutil::LogCapture log;
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto ic = nodeWebToolInterceptor(Task(true, true));
    translate::AnthropicRequest req;
    auto result = Answer(Call("WebFetch", fmt::format(R"({{"url":"{}","prompt":"read it"}})", url)));
    // A refusal still counts as intercepted, since the model gets the error as its tool result.
    // The timeout bounds the test should an address be dialled after all.
    ASSERT_TRUE(ic(base::Context::Background().WithTimeout(std::chrono::seconds(20)), result, req));
    EXPECT_THAT(LastResultText(req), HasSubstr("Fetch error: "));
    EXPECT_THAT(LastResultText(req), ::testing::Not(HasSubstr("private dashboard")));
  }
  // The error text alone would not prove that nothing was contacted; the empty request list does,
  // for the addresses that point at this server.
  EXPECT_TRUE(local.requests().empty());
  EXPECT_THAT(log.LinesWith("[node] WebFetch error for req-1: "), ::testing::SizeIs(std::size(urls)));
}

TEST(NodeWebToolsTest, SearchRunsHereAndGoesIntoTheRequest) {
  testutil::TestServer web;
  websearch::testing::ScopedFakeWeb fake(web.url());
  websearch::testing::ClearCaches();
  web.Reply("POST", "/html/", 200, testing::SearchResultsPage("https://go.dev/doc/", "Go docs"), "text/html");
  auto st = Task(true, true);
  // Keeps a second reference, because st is moved into the interceptor and the trace is inspected
  // after the search has run.
  auto trace = st.trace;
  auto ic = nodeWebToolInterceptor(std::move(st));
  translate::AnthropicRequest req;
  auto result = Answer(Call("WebSearch", R"({"query":"golang docs"})"));
  testutil::LogCapture log;
  ASSERT_TRUE(ic(base::Context::Background(), result, req));
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_THAT(req.messages[0].content.text(), HasSubstr(R"("name":"WebSearch")"));
  EXPECT_THAT(LastResultText(req), HasSubstr("https://go.dev/doc/"));
  ASSERT_EQ(trace->RetryEvents.size(), 1u);
  EXPECT_EQ(trace->RetryEvents[0].Type, "web_search");
  EXPECT_TRUE(trace->RetryEvents[0].Success);
  EXPECT_THAT(log.LinesWith("[node]"), ::testing::ElementsAre(
                                           "[node] WebSearch(\"golang docs\") for req-1: executing locally"));
}

TEST(NodeWebToolsTest, NothingIsLoggedWithoutDebug) {
  testutil::LogCapture log;
  // Must follow the LogCapture above, so that the capture is in place while debug output is off.
  logx::ReinitForTest();  // debug off again unless the environment asks
  if (logx::DebugEnabled()) GTEST_SKIP() << "debug logging is on in this environment";
  auto ic = nodeWebToolInterceptor(Task(true, true));
  translate::AnthropicRequest req;
  auto result = Answer(Call("WebFetch", R"({"url":"http://127.0.0.1:9/","prompt":"p"})"));
  ASSERT_TRUE(ic(base::Context::Background(), result, req));
  EXPECT_TRUE(log.LinesWith("[node]").empty());
}

// What one task learnt about a page is forgotten by the next task.
TEST(NodeWebToolsTest, AnUnusablePageIsFetchedAgainByTheNextTask) {
  testutil::TestServer web;
  websearch::testing::ScopedFakeWeb fake(web.url());
  websearch::testing::ClearCaches();
  web.Reply("GET", "/empty", 200, "<html><body></body></html>", "text/html");
  const std::string url = web.url() + "/empty";
  auto fetchOnce = [&](const engine::ToolInterceptor& ic) {
    translate::AnthropicRequest req;
    auto result = Answer(Call("WebFetch", fmt::format(R"({{"url":"{}","prompt":"p"}})", url)));
    EXPECT_TRUE(ic(base::Context::Background(), result, req));
    return LastResultText(req);
  };
  auto first = nodeWebToolInterceptor(Task(true, true));
  fetchOnce(first);
  // Only growth is compared from here on, so the test does not depend on how many requests a
  // single fetch makes.
  const size_t hits = web.requests().size();
  ASSERT_GT(hits, 0u);
  EXPECT_THAT(fetchOnce(first), HasSubstr("Do NOT fetch this URL again"));  // the same task: not fetched again
  EXPECT_EQ(web.requests().size(), hits);
  // Without this a cached copy could answer the second task, and the server would see no new
  // request even though the session is new.
  websearch::testing::ClearCaches();
  fetchOnce(nodeWebToolInterceptor(Task(true, true)));
  EXPECT_GT(web.requests().size(), hits);
}

}  // namespace
}  // namespace vornami::serve
