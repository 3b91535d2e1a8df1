/*
 * Pins down the exact texts and schemas of the web tools, and the repair of failed web-tool
 * results inside a message list. The first tests call plain functions and compare whole strings,
 * so a change of wording there shows up here. The InterceptTest cases build assistant and user
 * messages from raw JSON, run InterceptWebToolResults over them, and then look at the rewritten
 * messages, at what the session and the shadow store kept, and at the requests that reached a
 * local HTTP server. Each of those cases starts with its own server, session and store, so nothing
 * carries over between them.
 */
#include "websearch/tools.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "testutil/http_server.h"
#include "testutil/matchers.h"
#include "websearch/testing.h"

namespace vornami::websearch {
namespace {

namespace json = base::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testutil::TestServer;

// The arguments must parse as JSON but need not be an object; one case below passes an array on
// purpose.
translate::OllamaToolCall Call(std::string name, std::string args) {
  translate::OllamaToolCall c;
  c.function.name = std::move(name);
  c.function.arguments = json::Raw::Parse(args).value();
  return c;
}

// The content is JSON text, so a plain string has to bring its own quotes, as in "find go" below.
translate::AnthropicMessage Msg(std::string role, std::string content) {
  return {.role = std::move(role), .content = json::Raw::Parse(content).value()};
}

// There is no newline after the last line, so n is also the line count: Lines(120) holds 119
// newlines and is reported as 120 lines.
std::string Lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += '\n';
    out += fmt::format("line {} of the page has several readable words", i);
  }
  return out;
}

// The schemas are compared as text, so key order and spacing count as well as the values.
TEST(ToolDefsTest, ExactSchemas) {
  auto ws = WebSearchToolDef();
  EXPECT_EQ(ws.name, "WebSearch");
  EXPECT_THAT(ws.description, StartsWith("Search the web for current information."));
  EXPECT_EQ(ws.input_schema.text(),
            R"({"type":"object","properties":{"query":{"type":"string","description":"The search query","minLength":2},)"
            R"("allowed_domains":{"type":"array","items":{"type":"string"},"description":"Only include results from these domains"},)"
            R"("blocked_domains":{"type":"array","items":{"type":"string"},"description":"Exclude results from these domains"}},)"
            R"("required":["query"],"additionalProperties":false})");
  auto wf = WebFetchToolDef();
  EXPECT_EQ(wf.name, "WebFetch");
  EXPECT_THAT(wf.description, HasSubstr("(may be truncated — use Request_Context to retrieve full content if needed)"));
  EXPECT_EQ(wf.input_schema.text(),
            R"({"type":"object","properties":{"url":{"type":"string","description":"The URL to fetch","format":"uri"},)"
            R"("prompt":{"type":"string","description":"What information to extract from the page"}},)"
            R"("required":["url","prompt"],"additionalProperties":false})");
}

// The mapping is exact and case-sensitive: "websearch" and "Web_Fetch" come back as they went in.
TEST(ToolNamesTest, CanonicalNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"WebSearch", "WebSearch"}, {"web_search", "WebSearch"}, {"WebFetch", "WebFetch"},
      {"web_fetch", "WebFetch"},  {"websearch", "websearch"},  {"Web_Fetch", "Web_Fetch"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalToolName(in), want) << in;
  // Only the canonical spelling passes, so a name as a model wrote it has to go through
  // CanonicalToolName first.
  EXPECT_TRUE(IsWebTool("WebFetch"));
  EXPECT_FALSE(IsWebTool("web_fetch"));
}

TEST(ExtractTest, FirstQualifyingCallWithAFreshId) {
  // Neither call qualifies: the first is for the other tool and the second has an empty query.
  EXPECT_FALSE(ExtractWebSearch({Call("WebFetch", R"({"url":"https://a.example"})"),
                                 Call("web_search", R"({"query":""})")}));
  // A call with unusable arguments is passed over and does not end the scan. The numeric query 7
  // is skipped, and the third call is the one returned.
  auto ws = ExtractWebSearch({Call("Read", R"({"file_path":"x"})"), Call("web_search", R"({"query":7})"),
                              Call("web_search", R"({"query":"rust 1.80","allowed_domains":["rust-lang.org"]})")});
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Query, "rust 1.80");
  EXPECT_EQ(ws->AllowedDomains, std::vector<std::string>{"rust-lang.org"});
  EXPECT_TRUE(ws->BlockedDomains.empty());
  EXPECT_THAT(ws->ToolUseID, MatchesRegex("toolu_ws_[0-9]+"));

  // A missing url and an argument array are both skipped in the same way, without an error.
  auto wf = ExtractWebFetch({Call("web_fetch", R"({"prompt":"no url"})"), Call("WebFetch", R"(["not","object"])"),
                             Call("web_fetch", R"({"url":"https://b.example","prompt":"p"})")});
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->URL, "https://b.example");
  EXPECT_EQ(wf->Prompt, "p");
  EXPECT_THAT(wf->ToolUseID, MatchesRegex("toolu_wf_[0-9]+"));

  // Ids made in a tight loop never repeat.
  std::set<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.insert(genToolUseID("ws"));
  // The set drops duplicates, so a size of 2000 proves that all the ids differ, even where the
  // clock gave the same value twice.
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(FetchToolResultTest, ViewsAndWarnings) {
  auto long_page = BuildFetchToolResult("https://a.example", "toolu_wf_1", Lines(120), false);
  EXPECT_TRUE(long_page.usable);
  EXPECT_EQ(long_page.total_lines, 120);
  EXPECT_EQ(long_page.shown_lines, 50);
  EXPECT_EQ(long_page.text, fmt::format("[WebFetch: https://a.example — Lines 1-50 of 120]\n\n{}\n\n<shadow "
                                        "ref=\"toolu_wf_1\">Showing lines 1-50 of 120. Full content retained ({} "
                                        "bytes). Use Request_Context to retrieve more.</shadow>",
                                        Lines(50), Lines(120).size()));
  // Exactly 50 lines is the boundary: the page is shown whole, so the header gives a plain count
  // and no shadow note is added.
  auto fifty = BuildFetchToolResult("https://a.example", "id", Lines(50), false);
  EXPECT_EQ(fifty.text, "[WebFetch: https://a.example — 50 lines]\n\n" + Lines(50));
  EXPECT_EQ(fifty.shown_lines, 50);

  // One line of 30 characters is too little to be usable. The same text is passed twice to show
  // that the shell flag decides which warning is given.
  const std::string tiny(30, 'x');
  auto shell = BuildFetchToolResult("https://app.example", "id", tiny, true);
  EXPECT_FALSE(shell.usable);
  EXPECT_EQ(shell.text, "[vornami: https://app.example is a client-rendered web app — the HTML returned is just the "
                        "app shell and its content loads via JavaScript, so it cannot be read as static HTML. Do not "
                        "retry this URL. If you have access to this site's source, read its source files "
                        "(HTML/CSS/JS/components) from the local repository instead; otherwise use a server-rendered "
                        "page or a different source.]\n\n[WebFetch: https://app.example — 1 lines]\n\n" + tiny);
  auto thin = BuildFetchToolResult("https://app.example", "id", tiny, false);
  EXPECT_EQ(thin.reason, "near-empty, 30 bytes");
  // The warning goes in front of the normal header, and the page text still follows it.
  EXPECT_EQ(thin.text, "[vornami: this page returned little usable content (near-empty, 30 bytes); do not quote "
                       "figures or facts from it — fetch a different source]\n\n[WebFetch: https://app.example — 1 "
                       "lines]\n\n" + tiny);
  // A usable page carries no warning even when flagged.
  EXPECT_THAT(BuildFetchToolResult("u", "id", Lines(60), true).text, StartsWith("[WebFetch: u — Lines 1-50 of 60]"));
}

// Member order matters here: web needs the server's URL, and opts takes the addresses of shadow
// and session, so these must be built first and outlive it. The provider list names a single
// backend, so a search has just one endpoint to be faked.
class InterceptTest : public ::testing::Test {
 protected:
  TestServer server;
  testing::ScopedFakeWeb web{server.url()};
  std::shared_ptr<optimize::SessionState> session = optimize::NewSessionState(10);
  optimize::ShadowStore shadow{10};
  InterceptOpts opts{.Shadow = &shadow, .Session = session.get(), .Search = {.Providers = {"ddg_html"}}};

  // Counts requests with exactly this path; each comparison adds 0 or 1.
  size_t Hits(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  std::string Content(const translate::AnthropicMessage& m, size_t i) {
    return nlohmann::json::parse(m.content.text())[i].dump();
  }
};

TEST_F(InterceptTest, FailedSearchIsRunLocallyAndOnlyItsContentChanges) {
  server.Reply("POST", "/html/", 200,
               R"(<div class="result"><h2 class="result__title"><a class="result__a" href="https://go.dev/">Go</a></h2></div>)",
               "text/html");
  const std::string other = R"({"type":"tool_result","tool_use_id":"toolu_r","content":"file text","cache_control":{"type":"ephemeral"}})";
  // The results stand in a different order from the calls, with toolu_r first, so a repair has to
  // pair them by id and not by position.
  std::vector<translate::AnthropicMessage> msgs = {
      Msg("user", R"("find go")"),
      Msg("assistant", R"([{"type":"text","text":"searching"},{"type":"tool_use","id":"toolu_s","name":"web_search","input":{"query":"golang"}},{"type":"tool_use","id":"toolu_r","name":"Read","input":{"file_path":"a"}}])"),
      Msg("user", "[" + other + R"(,{"type":"tool_result","tool_use_id":"toolu_s","content":"Error: tool web_search is not available","is_error":true,"cache_control":{"type":"ephemeral"}}])"),
  };
  EXPECT_TRUE(InterceptWebToolResults(base::Context::Background(), msgs, &opts));
  auto blocks = nlohmann::json::parse(msgs[2].content.text());
  ASSERT_EQ(blocks.size(), 2u);
  // Both sides go through the parser, so this compares values and ignores key order and spacing.
  EXPECT_EQ(blocks[0].dump(), nlohmann::json::parse(other).dump());
  EXPECT_EQ(blocks[1]["tool_use_id"], "toolu_s");
  EXPECT_THAT(blocks[1]["content"].get<std::string>(), StartsWith("<search_results>"));
  // The error flag stays true although the content is now a good result, because nothing but the
  // content is replaced.
  EXPECT_EQ(blocks[1]["is_error"], true);
  EXPECT_EQ(blocks[1]["cache_control"]["type"], "ephemeral");
  // The text is kept under the tool-use id, which lets a later turn carrying the same failed
  // result be answered without another search.
  EXPECT_EQ(session->WebResult("toolu_s"), blocks[1]["content"].get<std::string>());
}

TEST_F(InterceptTest, WhatIsLeftAlone) {
  // The note speaks of a page that gave nothing, yet it is one of the system's own texts and must
  // not be taken for a failed result.
  const std::string note = BuildRefetchBlockedResult("https://x.example", "near-empty, 3 bytes");
  // Assigning to a JSON value lets dump() add the quotes and escapes needed to splice the note
  // into the message below.
  nlohmann::json note_json = note;
  std::vector<translate::AnthropicMessage> msgs = {
      Msg("assistant", R"([{"type":"tool_use","id":"a","name":"WebFetch","input":{"url":"https://x.example"}}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"a","content":)" + note_json.dump() + "}]"),
      Msg("assistant", R"([{"type":"tool_use","id":"b","name":"WebSearch","input":{"query":"ok"}}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"b","content":"<search_results>fine</search_results>"}])"),
      // The last message is never the assistant side of a pair.
      Msg("assistant", R"([{"type":"tool_use","id":"c","name":"WebSearch","input":{"query":"late"}}])"),
  };
  // The copy allows a comparison of the raw text, which also shows that untouched messages are not
  // written out anew.
  const auto before = msgs;
  EXPECT_FALSE(InterceptWebToolResults(base::Context::Background(), msgs, &opts));
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].content.text(), before[i].content.text()) << i;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(InterceptTest, TextPartsWithAFailureCountAsError) {
  // Sixty paragraphs push the page past the 50-line view, so the result must come back cut.
  std::string page = "<html><body>";
  for (int i = 1; i <= 60; ++i) page += fmt::format("<p>paragraph {} of the page has several readable words</p>", i);
  server.Reply("GET", "/doc", 200, page + "</body></html>", "text/html");
  const std::string url = server.url() + "/doc";
  // The failure phrase stands only in the second text part and in capitals, so neither the first
  // part nor the letter case may hide it.
  std::vector<translate::AnthropicMessage> msgs = {
      Msg("assistant", R"([{"type":"tool_use","id":"f1","name":"WebFetch","input":{"url":")" + url + R"(","prompt":"p"}}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"f1","content":[{"type":"text","text":"part one"},{"type":"text","text":"REQUEST FAILED"}]}])"),
  };
  // Taken before the repair, this copy still holds the failed result, as when a client sends its
  // history again.
  auto second_turn = msgs;
  ASSERT_TRUE(InterceptWebToolResults(base::Context::Background(), msgs, &opts));
  auto blocks = nlohmann::json::parse(msgs[1].content.text());
  EXPECT_THAT(blocks[0]["content"].get<std::string>(), StartsWith("[WebFetch: " + url + " — Lines 1-50 of"));
  ASSERT_TRUE(shadow.Lookup("f1"));
  EXPECT_EQ(shadow.Lookup("f1")->ToolName, "WebFetch");
  // The page is recorded by URL with f1 as its ref, the same key the shadow store uses, so a
  // repeat note can point to the kept text.
  auto served = session->FetchServed(url);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->ContentRef, "f1");

  // The same failed result on the next turn gets the kept text, no fetch.
  ASSERT_TRUE(InterceptWebToolResults(base::Context::Background(), second_turn, &opts));
  EXPECT_EQ(second_turn[1].content.text(), msgs[1].content.text());
  EXPECT_EQ(Hits("/doc"), 1u);
}

TEST_F(InterceptTest, DeadAndServedURLsAreAnsweredFromTheSession) {
  session->RecordFetchDead("https://dead.example/app", "page requires JavaScript to render");
  session->RecordFetchServed("https://seen.example/a", "toolu_old", 4321);
  std::vector<translate::AnthropicMessage> msgs = {
      Msg("assistant", R"([{"type":"tool_use","id":"d1","name":"web_fetch","input":{"url":"https://dead.example/app/#top"}},{"type":"tool_use","id":"s1","name":"WebFetch","input":{"url":"https://seen.example/a/"}},{"type":"tool_use","id":"bad","name":"WebFetch","input":{"prompt":"x"}}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"d1","content":""},{"type":"tool_result","tool_use_id":"s1"},{"type":"tool_result","tool_use_id":"bad","content":"unable to fetch"}])"),
  };
  // Empty content, absent content and a failure phrase all count as failed, so the three results
  // are all replaced.
  ASSERT_TRUE(InterceptWebToolResults(base::Context::Background(), msgs, &opts));
  auto blocks = nlohmann::json::parse(msgs[1].content.text());
  // The lookup uses the normalised URL, but the note quotes the URL as the call wrote it.
  EXPECT_EQ(blocks[0]["content"], BuildRefetchBlockedResult("https://dead.example/app/#top", "page requires JavaScript to render"));
  EXPECT_EQ(blocks[1]["content"], BuildRepeatFetchResult("https://seen.example/a/", "toolu_old", 4321));
  // A call without a url cannot be run, so it gets a fixed text in place of the old failure.
  EXPECT_EQ(blocks[2]["content"], "Fetch error: invalid arguments");
  EXPECT_TRUE(server.requests().empty());

  // Without options nothing is kept: bad arguments still get their text.
  std::vector<translate::AnthropicMessage> bare = {
      Msg("assistant", R"([{"type":"tool_use","id":"q","name":"WebSearch","input":{"query":""}}])"),
      Msg("user", R"([{"type":"tool_result","tool_use_id":"q","content":"Could not search"}])"),
  };
  ASSERT_TRUE(InterceptWebToolResults(base::Context::Background(), bare, nullptr));
  EXPECT_EQ(nlohmann::json::parse(bare[1].content.text())[0]["content"], "Search error: invalid arguments");
}

}  // namespace
}  // namespace vornami::websearch
