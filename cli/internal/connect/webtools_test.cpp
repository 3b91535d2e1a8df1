/*
 * Checks the web tools at three depths: the interceptor alone, the proxy's local road end to end,
 * and the bytes of the rewritten tool list. The fixture swaps search and fetch for table lookups
 * and records each call, so a test can tell an answer that reached the hook from one served
 * without it. The end-to-end tests run a real proxy on a loopback port against a fake Ollama whose
 * replies are set up beforehand. The list tests use requesttool::AppendToolToJSON as the reference
 * and then compare the ways of passing the parsed list.
 */
#include "connect/internal/webtools.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "connect/proxy.h"
#include "httpclient/httpclient.h"
#include "optimize/session_state.h"
#include "requesttool/requesttool.h"
#include "websearch/tools.h"
#include "testutil/fake_ollama.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/stream_check.h"

namespace vornami::connect {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

translate::OllamaToolCall Call(std::string name, json args) {
  translate::OllamaToolCall c;
  c.function.name = std::move(name);
  c.function.arguments = base::json::Raw::Parse(args.dump()).value();
  return c;
}

// Paragraphs are joined by one newline with none at the end, so Page(6) is exactly six lines, a
// count the end-to-end test relies on.
std::string Page(int paragraphs) {
  std::string out;
  for (int i = 1; i <= paragraphs; ++i) {
    if (i > 1) out += "\n";
    out += fmt::format("Paragraph {} says something readable about the release notes.", i);
  }
  return out;
}

// The interceptor over a proxy whose web tools answer from tables.
class WebToolInterceptorTest : public testing::Test {
 protected:
  // Both hooks record the call before they decide on an answer, so `searches` and `fetches` count
  // failed attempts too.
  void SetUp() override {
    proxy.WebSearch.Enabled = true;
    proxy.Session = optimize::NewSessionState(10);
    proxy.WebSearchFunc = [this](const base::Context&, std::string_view query,
                                 const websearch::SearchOpts& opts) -> base::Result<std::string> {
      searches.emplace_back(query);
      last_opts = opts;
      // Two different failures: the interceptor gives up searching after the one that names bot
      // detection, while the plain HTTP error leaves later searches alone.
      if (query == "blocked") return base::Fail("search blocked by bot detection on all providers");
      if (query == "broken") return base::Fail("HTTP 500");
      return "<search_results>\n<result index=\"1\">\n<title>Go</title>\n<url>https://go.dev/</url>\n</result>\n"
             "</search_results>\n";
    };
    proxy.WebFetchFunc = [this](const base::Context&, std::string_view url) -> base::Result<websearch::FetchResult> {
      fetches.emplace_back(url);
      // The lookup takes the URL as it is spelled, so a page stored with a trailing slash is a 404
      // without it. Tests that vary the spelling therefore show that the interceptor, not this
      // table, matched the two.
      auto it = pages.find(std::string(url));
      if (it == pages.end()) return base::Fail("fetch returned HTTP 404");
      return websearch::FetchResult{.URL = std::string(url), .Markdown = it->second, .LineCount = 1};
    };
  }

  // Runs the interceptor on an answer with these calls.
  bool Run(engine::ToolInterceptor& icpt, std::vector<translate::OllamaToolCall> calls) {
    engine::InferenceResult result;
    result.ToolCalls = std::move(calls);
    // The result is new for each run, but `request` belongs to the fixture, so the exchanges of
    // one run are still there for the next. True means a web call was answered and two messages
    // were appended.
    return icpt(base::Context::Background(), result, request);
  }
  json LastResult() const {
    // Works only after a run that returned true: the opening message holds a plain string, and
    // indexing that as an array throws.
    return json::parse(request.messages.back().content.text())[0];
  }
  json LastUse() const {
    // The tool use sits one message before its result. With a single message the index would wrap
    // around, so this too needs a finished exchange.
    return json::parse(request.messages[request.messages.size() - 2].content.text())[0];
  }

  Proxy proxy;
  // Starts with one message, so a single exchange brings the count to three.
  translate::AnthropicRequest request{.messages = {{.role = "user", .content = base::json::Raw::Parse(R"("hi")").value()}}};
  std::shared_ptr<optimize::ShadowStore> shadow = std::make_shared<optimize::ShadowStore>(10);
  std::shared_ptr<optimize::RequestTrace> trace = std::make_shared<optimize::RequestTrace>();
  std::vector<std::string> searches, fetches;
  websearch::SearchOpts last_opts;
  std::map<std::string, std::string> pages;
};

TEST_F(WebToolInterceptorTest, OffOrNoWebCallMeansNothing) {
  auto icpt = passthroughWebToolInterceptor(&proxy, shadow, trace);
  // Read is no web tool, so the interceptor declines.
  EXPECT_FALSE(Run(icpt, {Call("Read", {{"file_path", "a"}})}));
  // Switched off after the interceptor was built, which shows that the setting is read for each
  // call.
  proxy.WebSearch.Enabled = false;
  EXPECT_FALSE(Run(icpt, {Call("WebSearch", {{"query", "go"}})}));
  EXPECT_EQ(request.messages.size(), 1u);
  EXPECT_TRUE(searches.empty());
}

TEST_F(WebToolInterceptorTest, SearchWinsAndIsAppendedAsOneExchange) {
  proxy.WebSearch.Providers = {"ddg"};
  auto icpt = passthroughWebToolInterceptor(&proxy, shadow, trace);
  // The fetch is listed first, yet the search is served and the fetch is dropped without an answer
  // of its own.
  ASSERT_TRUE(Run(icpt, {Call("web_fetch", {{"url", "https://x.example"}}),
                         Call("WebSearch", {{"query", "go release"}, {"blocked_domains", {"spam.example"}}})}));
  EXPECT_TRUE(fetches.empty());
  EXPECT_EQ(searches, std::vector<std::string>{"go release"});
  EXPECT_EQ(last_opts.BlockedDomains, std::vector<std::string>{"spam.example"});
  EXPECT_EQ(last_opts.Providers, std::vector<std::string>{"ddg"});
  ASSERT_EQ(request.messages.size(), 3u);
  json use = LastUse();
  EXPECT_EQ(use["name"], "WebSearch");
  // The text went through nlohmann's parser, which sorts keys, so this checks the members and not
  // the order they were sent in. The allowed_domains list that the call left out appears as null.
  EXPECT_EQ(use["input"].dump(), R"({"allowed_domains":null,"blocked_domains":["spam.example"],"query":"go release"})");
  json res = LastResult();
  EXPECT_EQ(res["tool_use_id"], use["id"]);
  EXPECT_THAT(res["content"].get<std::string>(), StartsWith("<search_results>"));
  ASSERT_EQ(trace->RetryEvents.size(), 1u);
  EXPECT_EQ(trace->RetryEvents[0].Type, "web_search");
  EXPECT_EQ(trace->RetryEvents[0].Key, "go release");
  EXPECT_TRUE(trace->RetryEvents[0].Success);
  // The trace keeps the URLs found in the search text, here the one <url> element of the hook's
  // answer.
  EXPECT_EQ(trace->RetryEvents[0].Results, std::vector<std::string>{"https://go.dev/"});
  // The id of the tool use doubles as the key of the stored result.
  auto stored = shadow->Lookup(use["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ToolName, "WebSearch");
  EXPECT_EQ(stored->TurnIndex, 1);
}

TEST_F(WebToolInterceptorTest, BotDetectionBlocksLaterSearchesOfTheRequest) {
  testutil::LogCapture logs;
  auto icpt = passthroughWebToolInterceptor(&proxy, shadow, trace);
  // An ordinary failure comes first, to prove that it does not stop the search after it.
  ASSERT_TRUE(Run(icpt, {Call("WebSearch", {{"query", "broken"}})}));
  EXPECT_EQ(LastResult()["content"], "Search error: HTTP 500");
  ASSERT_TRUE(Run(icpt, {Call("WebSearch", {{"query", "blocked"}})}));
  EXPECT_EQ(LastResult()["content"], "Search error: search blocked by bot detection on all providers");
  ASSERT_TRUE(Run(icpt, {Call("WebSearch", {{"query", "next"}})}));
  EXPECT_EQ(LastResult()["content"], "Search unavailable: blocked by bot detection. Use WebFetch on a known URL instead.");
  // The third query is missing here because it was answered without calling the hook, though it
  // still leaves a trace event below.
  EXPECT_EQ(searches, (std::vector<std::string>{"broken", "blocked"}));
  ASSERT_EQ(trace->RetryEvents.size(), 3u);
  EXPECT_FALSE(trace->RetryEvents[2].Success);
  EXPECT_THAT(logs.LinesWith("[local]"),
              testing::Contains("[local] WebSearch(\"next\"): skipped (bot detection on previous attempt)"));
  // A new request searches again.
  auto fresh = passthroughWebToolInterceptor(&proxy, shadow, trace);
  // The block lives in the interceptor: a new one over the same proxy, shadow store and trace
  // starts without it.
  ASSERT_TRUE(Run(fresh, {Call("WebSearch", {{"query", "next"}})}));
  EXPECT_EQ(searches.back(), "next");
}

TEST_F(WebToolInterceptorTest, FetchesAreServedOnceAndDeadPagesStayDead) {
  pages["https://docs.example/guide"] = Page(120);
  // These 19 bytes are the number quoted in the low-quality notes below.
  pages["https://app.example/"] = "<div id=root></div>";
  auto icpt = passthroughWebToolInterceptor(&proxy, shadow, trace);

  ASSERT_TRUE(Run(icpt, {Call("WebFetch", {{"url", "https://docs.example/guide"}, {"prompt", "versions"}})}));
  json use = LastUse();
  EXPECT_EQ(use["input"].dump(), R"({"prompt":"versions","url":"https://docs.example/guide"})");
  const std::string id = use["id"];
  EXPECT_EQ(LastResult()["content"],
            websearch::BuildFetchToolResult("https://docs.example/guide", id, Page(120), false).text);
  // The store keeps the full page under the id of the fetch that loaded it.
  EXPECT_EQ(shadow->Lookup(id)->Original, Page(120));

  // The same page with a trailing slash and a fragment: the repeat note, no fetch.
  ASSERT_TRUE(Run(icpt, {Call("web_fetch", {{"url", "https://docs.example/guide/#install"}})}));
  // The note carries the id of the first fetch, not that of the repeated call, so that it points
  // at the stored page.
  EXPECT_EQ(LastResult()["content"],
            websearch::BuildRepeatFetchResult("https://docs.example/guide/#install", id,
                                              static_cast<int64_t>(Page(120).size())));

  ASSERT_TRUE(Run(icpt, {Call("WebFetch", {{"url", "https://app.example/"}})}));
  EXPECT_THAT(LastResult()["content"].get<std::string>(), StartsWith("[vornami: this page returned little usable content (near-empty, 19 bytes)"));
  // Without the trailing slash this still counts as the page that was just found empty.
  ASSERT_TRUE(Run(icpt, {Call("WebFetch", {{"url", "https://app.example"}})}));
  EXPECT_EQ(LastResult()["content"],
            websearch::BuildRefetchBlockedResult("https://app.example", "near-empty, 19 bytes"));
  // A later request of the same proxy knows it too.
  auto later = passthroughWebToolInterceptor(&proxy, shadow, trace);
  ASSERT_TRUE(Run(later, {Call("WebFetch", {{"url", "https://app.example#x"}})}));
  EXPECT_THAT(LastResult()["content"].get<std::string>(), HasSubstr("returned no usable content (near-empty, 19 bytes)"));

  // A failed fetch is reported as an error and not as a page of low quality.
  ASSERT_TRUE(Run(icpt, {Call("WebFetch", {{"url", "https://gone.example/"}})}));
  EXPECT_EQ(LastResult()["content"], "Fetch error: fetch returned HTTP 404");

  // Six runs reached the hook three times: the repeat of the guide and the two later tries of the
  // empty page were answered without it.
  EXPECT_EQ(fetches, (std::vector<std::string>{"https://docs.example/guide", "https://app.example/", "https://gone.example/"}));
  // Both interceptors were given the same trace, so the six runs appear in it in order: guide, its
  // repeat, the empty page, its two blocked tries, and the 404.
  ASSERT_EQ(trace->RetryEvents.size(), 6u);
  const auto& ev = trace->RetryEvents;
  EXPECT_EQ(ev[0].Bytes, static_cast<int64_t>(Page(120).size()));
  EXPECT_FALSE(ev[0].LowQuality);
  EXPECT_EQ(ev[1].Detail, "repeat fetch short-circuited to shadow");
  EXPECT_TRUE(ev[2].LowQuality);
  EXPECT_EQ(ev[2].Detail, "near-empty, 19 bytes");
  EXPECT_EQ(ev[3].Detail, "blocked re-fetch: near-empty, 19 bytes");
  EXPECT_FALSE(ev[3].Success);
  EXPECT_FALSE(ev[5].Success);
}

// Serves one request on the proxy's local road against the fake Ollama and
// returns the agent's answer.
base::Result<httpclient::Response> AskLocalRoad(Proxy& proxy, const testutil::FakeOllama& ollama, const json& body) {
  proxy.Quiet = true;
  proxy.OllamaURL = ollama.url();
  // Port 0 lets the system pick a free port, so the real address has to be asked for once the
  // server runs.
  proxy.ListenAddr = "127.0.0.1:0";
  // ListenAndServe blocks until shutdown and so needs its own thread. The thread holds `proxy` by
  // reference and must end before this function returns.
  std::thread serve([&] { (void)proxy.ListenAndServe(); });
  const std::string addr = proxy.BoundAddr();
  httpclient::Client client;
  auto resp = client.Do(base::Context::Background().WithTimeout(30s),
                        {.method = "POST", .url = "http://" + addr + "/v1/messages",
                         .headers = {{"Content-Type", "application/json"}}, .body = body.dump()});
  (void)proxy.Shutdown(base::Context::Background().WithTimeout(2s));
  // Joined after Shutdown, since the thread does not end while the server is still serving.
  serve.join();
  // Tested only now: returning earlier would destroy a thread that was not joined, which ends the
  // whole program.
  if (addr.empty()) return base::Fail("proxy did not bind");
  return resp;
}

// The local road end to end: the model searches, then fetches, then answers;
// both calls are answered inside the loop and the agent sees one answer.
TEST(LocalRoadWebTools, SearchThenFetchThenAnswer) {
  testutil::FakeOllama ollama;
  Proxy proxy;  // web tools on by default
  proxy.WebSearchFunc = [](const base::Context&, std::string_view, const websearch::SearchOpts&) -> base::Result<std::string> {
    return "<search_results>\n<result index=\"1\">\n<title>Notes</title>\n<url>https://notes.example/</url>\n</result>\n</search_results>\n";
  };
  proxy.WebFetchFunc = [](const base::Context&, std::string_view url) -> base::Result<websearch::FetchResult> {
    return websearch::FetchResult{.URL = std::string(url), .Markdown = Page(6), .LineCount = 6};
  };
  const std::string m = "qwen3:8b";
  // Three replies are set up for the same path and used in order, one for each turn of the model:
  // a search call, a fetch call, and the text of the answer.
  ollama.On("/api/chat").Reply(testutil::FakeReply::Stream()
                                   .Line(testutil::ChatToolCallLine(m, "WebSearch", R"({"query":"release notes"})"))
                                   .Line(testutil::ChatDoneLine(m, {.eval_count = 5})));
  ollama.On("/api/chat").Reply(testutil::FakeReply::Stream()
                                   .Line(testutil::ChatToolCallLine(m, "WebFetch", R"({"url":"https://notes.example/","prompt":"what changed"})"))
                                   .Line(testutil::ChatDoneLine(m, {.eval_count = 5})));
  ollama.On("/api/chat").Reply(testutil::FakeReply::ChatStream({"The notes say ", "it changed."}, {.eval_count = 8}));

  // The proxy is asked for a name with the "local:" prefix, while the fake's replies use the bare
  // name. The explicit json::array keeps the single message a list, since nlohmann would otherwise
  // choose between object and array by the shape of the braces.
  json body = {{"model", "local:" + m}, {"max_tokens", 1000}, {"stream", true},
               {"messages", json::array({{{"role", "user"}, {"content", "What changed in the release notes?"}}})}};
  auto resp = AskLocalRoad(proxy, ollama, body);
  ASSERT_THAT(resp, testutil::IsOk());
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(testutil::IsValidMessagesStream(resp->body));
  EXPECT_THAT(resp->body, HasSubstr("it changed."));

  auto chats = ollama.Requests("/api/chat");
  // One chat request for each turn: the first question, then one after each tool result.
  ASSERT_EQ(chats.size(), 3u);
  json first = testutil::FakeOllama::BodyJSON(chats[0]);
  std::vector<std::string> offered;
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  // The agent sent no tools, so both names come from the proxy. A superset check leaves room for
  // others.
  EXPECT_THAT(offered, testing::IsSupersetOf({"WebSearch", "WebFetch"}));
  // The last request carries the whole conversation so far and thus both tool results.
  json last = testutil::FakeOllama::BodyJSON(chats[2]);
  std::vector<std::string> tool_texts;
  for (const auto& msg : last["messages"]) {
    if (msg["role"] == "tool") tool_texts.push_back(msg["content"]);
  }
  ASSERT_EQ(tool_texts.size(), 2u);
  EXPECT_EQ(tool_texts[0], "<search_results>\n<result index=\"1\">\n<title>Notes</title>\n<url>https://notes.example/</url>\n</result>\n</search_results>\n");
  // A page of six lines is passed on in full beneath its header.
  EXPECT_EQ(tool_texts[1], "[WebFetch: https://notes.example/ — 6 lines]\n\n" + Page(6));
  auto trace = proxy.LastTrace();
  ASSERT_NE(trace, nullptr);
  ASSERT_EQ(trace->RetryEvents.size(), 2u);
  EXPECT_EQ(trace->RetryEvents[0].Type, "web_search");
  EXPECT_EQ(trace->RetryEvents[1].Type, "web_fetch");
}

// Which web tools the road offers the model: none while switched off, and
// never a second one where the agent already offers it under either name.
TEST(LocalRoadWebTools, OffersOnlyMissingToolsWhileEnabled) {
  // `offered` is compared in order: the agent's own tools come first under the names it gave them,
  // then whatever was missing. An agent with web_search therefore keeps that spelling and gains
  // WebFetch alone.
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> agent_tools;
    std::vector<std::string> offered;
  } cases[] = {
      {"off", false, {"Read"}, {"Read"}},
      {"on", true, {"Read"}, {"Read", "WebSearch", "WebFetch"}},
      {"agent has web_search", true, {"web_search"}, {"web_search", "WebFetch"}},
      {"agent has both", true, {"WebFetch", "WebSearch"}, {"WebFetch", "WebSearch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and a new proxy for each case keep the count of one chat request meaningful.
    testutil::FakeOllama ollama;
    Proxy proxy;
    proxy.WebSearch.Enabled = c.enabled;
    // The reply calls no tool, so the loop ends after a single chat.
    ollama.On("/api/chat").Reply(testutil::FakeReply::ChatStream({"Hello there, ", "all done."}, {.eval_count = 8}));
    json tools = json::array();
    for (const auto& n : c.agent_tools) {
      // The empty properties need json::object(), because empty braces would become null.
      tools.push_back({{"name", n}, {"description", n + " tool"},
                       {"input_schema", {{"type", "object"}, {"properties", json::object()}}}});
    }
    json body = {{"model", "local:qwen3:8b"}, {"max_tokens", 1000}, {"stream", true}, {"tools", tools},
                 {"messages", json::array({{{"role", "user"}, {"content", "hello"}}})}};
    auto resp = AskLocalRoad(proxy, ollama, body);
    ASSERT_THAT(resp, testutil::IsOk());
    EXPECT_TRUE(testutil::IsValidMessagesStream(resp->body));
    auto chats = ollama.Requests("/api/chat");
    ASSERT_EQ(chats.size(), 1u);
    json sent = testutil::FakeOllama::BodyJSON(chats[0]);
    std::vector<std::string> offered;
    for (const auto& t : sent["tools"]) offered.push_back(t["function"]["name"]);
    EXPECT_EQ(offered, c.offered);
  }
}

// The list is written in one pass for both definitions: the same bytes as
// appending each through requesttool::AppendToolToJSON, on lists that are
// read and written again, lists with an item that is no tool, and no list.
TEST(AppendWebToolDefs, WritesTheListAsAppendingEachDefinition) {
  const std::string read = R"({"name":"Read","description":"Read a file","input_schema":{"type":"object"}})";
  // `present` is written by hand and not parsed from `tools`, so that lists which do not parse can
  // be tried as well.
  struct Case {
    const char* name;
    std::string tools;  // empty: no list
    std::vector<std::string> present;
  } cases[] = {
      {"no list", "", {}},
      {"empty list", "[]", {}},
      {"one tool", "[" + read + "]", {"Read"}},
      {"extra members and spaces",
       R"([ {"name":"Grep","input_schema":{ "type" : "object" },"cache_control":{"type":"ephemeral"},"x":1}, )" +
           read + "]",
       {"Grep", "Read"}},
      {"no description, odd schema", R"([{"name":"Bash","description":"","input_schema":null}])", {"Bash"}},
      {"an item that is no tool", "[" + read + R"(,{"description":"no name"},3])", {"Read"}},
      {"not a list", R"({"name":"Read"})", {}},
      {"agent has web_search", "[" + read + R"(,{"name":"web_search","input_schema":{}}])", {"Read", "web_search"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<translate::AnthropicTool> present;
    // The name is enough, as it is all that is compared when no source text is given.
    for (const auto& n : c.present) present.push_back({.name = n});
    std::string want = c.tools;
    std::vector<std::string> wantAdded;
    for (const auto& def : {websearch::WebSearchToolDef(), websearch::WebFetchToolDef()}) {
      // Covers the one alias used in the table; a case that offers web_fetch, or either tool under
      // its main name, would need its own condition here.
      if (def.name == "WebSearch" && std::ranges::count(c.present, "web_search") > 0) continue;
      // The output of the first append is the input of the second, which is the result that the
      // single pass has to match byte for byte.
      want = requesttool::AppendToolToJSON(want.empty() ? "[]" : want, def.name, def.description,
                                           def.input_schema.text());
      wantAdded.push_back(def.name);
    }
    base::json::Raw tools = c.tools.empty() ? base::json::Raw{} : base::json::Raw::Trusted(c.tools);
    // Called without a source text, so the list itself is read.
    auto added = appendWebToolDefs(tools, present);
    EXPECT_EQ(tools.text(), want);
    std::vector<std::string> addedNames;
    for (const auto& t : added) addedNames.push_back(t.name);
    EXPECT_EQ(addedNames, wantAdded);

    // Given the list as parseToolList read it, the list is written the same;
    // read from another text, the list at hand is read afresh.
    const base::json::Raw given = c.tools.empty() ? base::json::Raw{} : base::json::Raw::Trusted(c.tools);
    const base::json::Raw other = base::json::Raw::Trusted("[" + read + "]");
    // The first round passes the list's own text and may reuse the parsed tools; the second passes
    // a different text and must not. In the "one tool" case both texts are equal, so both rounds
    // reuse them and still have to agree.
    for (const base::json::Raw* from : {&given, &other}) {
      auto parsed = parseToolList(*from);
      // No list, an item that is no tool and a value that is no list all end here, as there are no
      // parsed tools to hand over.
      if (!parsed) continue;
      base::json::Raw again = given;
      auto addedAgain = appendWebToolDefs(again, *parsed, from->text());
      if (from == &given) {
        EXPECT_EQ(again.text(), tools.text());
        ASSERT_EQ(addedAgain.size(), added.size());
        for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(addedAgain[i].ToJSON(), added[i].ToJSON());
      } else {
        // The first result cannot serve as the reference here, because `parsed` now holds only
        // Read. For the agent with web_search that means both definitions are added, where the
        // first call added just WebFetch. The reference is thus a call with the same `parsed` and
        // no source text.
        base::json::Raw fresh = given;
        (void)appendWebToolDefs(fresh, *parsed);  // no text: read afresh
        EXPECT_EQ(again.text(), fresh.text());
      }
    }
  }
}

}  // namespace
}  // namespace vornami::connect
