/*
 * Checks the conversion between Messages-API requests and envelopes in both directions, mostly
 * against literal JSON. The small helpers parse a body and translate it, so a test can state its
 * input as text and inspect the resulting envelope. Separate groups cover reminders, exchange
 * grouping, block conversion, tools and parameters, identity, errors and the way back. Two
 * round-trip tests then send a whole conversation through the envelope's wire form and compare
 * what returns. Since many expectations compare serialised text, a change in key order or escaping
 * breaks them just as a change in values does.
 */
#include "translate/vornami/envelope_translate.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logx/logx.h"
#include "protocol/ids.h"
#include "testutil/agent_request.h"
#include "testutil/matchers.h"

namespace vornami::translatevornami {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the test carries on with a default request, the failure being recorded already.
translate::AnthropicRequest Req(std::string_view body) {
  auto r = translate::AnthropicRequest::FromJSON(body);
  EXPECT_THAT(r, testutil::IsOk());
  return r ? *r : translate::AnthropicRequest{};
}

// Takes a request body straight to its envelope, with the fixed user id "anonymous", which the
// session id expectations further down depend on.
protocol::RequestEnvelope Env(std::string_view body) {
  auto req = Req(body);
  auto env = TranslateRequest(req, "anonymous");
  EXPECT_THAT(env, testutil::IsOk());
  return env ? *env : protocol::RequestEnvelope{};
}

// Reduces an exchange to a string such as "user,assistant,tool_output", so one comparison checks
// the number, kinds and order of its messages.
std::string Roles(const protocol::Exchange& ex) {
  std::string out;
  for (const auto& m : ex.messages) out += (out.empty() ? "" : ",") + m.role;
  return out;
}

// ---------------------------------------------------------------------------
// Reminders and the system prompt.

TEST(ExtractRemindersTest, Categories) {
  // Feeds one reminder body per category and compares the resulting id and content. The rows also
  // pin the marker rules: a heading or marker line is cut off, while a body recognised without its
  // marker stays whole.
  struct Case {
    const char* name;
    std::string body;
    std::string id;  // empty: dropped
    std::string content;
  };
  const Case cases[] = {
      {"claude md", "# claudeMd\nCodebase and user instructions are shown below.\n\nContents of /p/CLAUDE.md:\nUse tabs.",
       "ci_claude_md", "Codebase and user instructions are shown below.\n\nContents of /p/CLAUDE.md:\nUse tabs."},
      {"claude md without marker", "Contents of /p/CLAUDE.md (project):\nNo mocks.", "ci_claude_md",
       "Contents of /p/CLAUDE.md (project):\nNo mocks."},
      {"git status", "gitStatus: This is the git status at the start.\nCurrent branch: main\n\nStatus:\nM a.go",
       "ci_git_status", "Current branch: main\n\nStatus:\nM a.go"},
      {"git status heading", "# gitStatus\ngitStatus: snapshot\nbranch x", "ci_git_status", "branch x"},
      {"date with marker", "# currentDate\nToday's date is 2025-01-01.", "ci_current_date", "Today's date is 2025-01-01."},
      {"date without marker", "currentDate: 2025-01-01", "ci_current_date", "currentDate: 2025-01-01"},
      {"marker at the end", "# currentDate", "ci_current_date", ""},
      {"skills", "The following skills are available. Available skills:\n- pdf", "", ""},
      {"deferred tools", "<available-deferred-tools>\nWebFetch\n</available-deferred-tools>", "", ""},
      {"memory", "Your MEMORY.md says: be brief", "", ""},
      {"auto memory", "auto-memory is on", "", ""},
      {"other", "  The user opened file.go in the IDE.  ", "ci_system_reminder", "The user opened file.go in the IDE."},
      {"case matters", "# CurrentDate\nx", "ci_system_reminder", "# CurrentDate\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ExtractReminders("<system-reminder>" + c.body + "</system-reminder>");
    // Holds for dropped reminders as well: the block leaves the text even if no item is made from
    // it.
    EXPECT_EQ(r.text, "");
    if (c.id.empty()) {
      EXPECT_TRUE(r.items.empty());
      continue;
    }
    // This must be an ASSERT, since the next lines index the first item.
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].item_id, c.id);
    EXPECT_EQ(r.items[0].content, c.content);
  }

  auto md = ExtractReminders("<system-reminder># claudeMd\nx</system-reminder>").items.at(0);
  // Comparing the full JSON covers the fields the table leaves out: source, name, visibility and
  // refresh policy.
  EXPECT_EQ(md.ToJSON(),
            R"({"item_id":"ci_claude_md","source":"claude_md","name":"CLAUDE.md","description":"Project instructions",)"
            R"("content":"x","visibility":"model_and_user","cacheable":true,"refresh_policy":"per_request"})");
  auto other = ExtractReminders("<system-reminder>y</system-reminder>").items.at(0);
  // There is no cacheable key here, and the visibility is "model_only", which only the general
  // category gets.
  EXPECT_EQ(other.ToJSON(),
            R"({"item_id":"ci_system_reminder","source":"system_reminder","name":"System Reminder",)"
            R"("content":"y","visibility":"model_only","refresh_policy":"per_request"})");
}

TEST(ExtractRemindersTest, TextAroundReminders) {
  // No reminder: unchanged, white space included.
  EXPECT_EQ(ExtractReminders("  keep\n\n\n\nme  ").text, "  keep\n\n\n\nme  ");

  auto r = ExtractReminders(
      "Intro.\n\n<system-reminder>\nfirst\n</system-reminder>\n\n<system-reminder>second</system-reminder>\n\n"
      "Outro.\n\n\n\n\nEnd.\n");
  // Six newlines meet once both blocks are cut out, two from each gap, and fold to two. The five
  // after "Outro." fold as well, so tidying reaches the whole text and not just the places of the
  // cuts. The final newline is trimmed.
  EXPECT_EQ(r.text, "Intro.\n\nOutro.\n\nEnd.");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].content, "first");
  EXPECT_EQ(r.items[1].content, "second");
  // Two reminders of one category give two items with one id.
  auto two = ExtractReminders("<system-reminder>a</system-reminder><system-reminder>b</system-reminder>");
  ASSERT_EQ(two.items.size(), 2u);
  EXPECT_EQ(two.items[0].item_id, two.items[1].item_id);
  // An unclosed tag is plain text.
  EXPECT_EQ(ExtractReminders("<system-reminder>open").text, "<system-reminder>open");
}

TEST(TranslateRequestTest, SystemPrompt) {
  auto none = Env(R"({"model":"m","messages":[]})");
  EXPECT_TRUE(none.system_prompt.sections.empty());
  EXPECT_TRUE(none.context_items.empty());

  auto plain = Env(R"({"model":"m","messages":[],"system":"  You are X.\n"})");
  ASSERT_EQ(plain.system_prompt.sections.size(), 1u);
  // Without a reminder the text is not tidied, so the leading spaces and the final newline reach
  // the section.
  EXPECT_EQ(plain.system_prompt.sections[0].ToJSON(),
            R"({"section_id":"core_system","tier":1,"content":"  You are X.\n","cacheable":true})");

  auto only = Env(
      R"({"model":"m","messages":[],"system":[{"type":"text","text":"<system-reminder>MEMORY.md</system-reminder>"},)"
      R"({"type":"text","text":""},{"type":"text","text":"<system-reminder>note</system-reminder>","cache_control":{"type":"ephemeral"}}]})");
  // The first reminder is dropped and the second kept. All that remains of the system text is the
  // newline between the two entries, which trims to nothing, so no section is made.
  EXPECT_TRUE(only.system_prompt.sections.empty());
  ASSERT_EQ(only.context_items.size(), 1u);
  EXPECT_EQ(only.context_items[0].content, "note");

  // A system value of another shape counts as none.
  EXPECT_TRUE(Env(R"({"model":"m","messages":[],"system":{"a":1}})").system_prompt.sections.empty());
  // A text that is not a string makes the whole system value count as empty, without an error.
  EXPECT_TRUE(Env(R"({"model":"m","messages":[],"system":[{"type":"text","text":3}]})").system_prompt.sections.empty());
}

// ---------------------------------------------------------------------------
// Exchanges.

TEST(TranslateRequestTest, ExchangeGrouping) {
  auto env = Env(R"({"model":"m","messages":[
    {"role":"user","content":"read a.go"},
    {"role":"assistant","content":[{"type":"tool_use","id":"toolu_A","name":"Read","input":{"file_path":"a.go"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_A","content":"package a"}]},
    {"role":"assistant","content":"done"},
    {"role":"user","content":"thanks"}]})");
  // The message holding only a tool result does not close the exchange, so the first four messages
  // stay together. "thanks" closes them as number 1, and the end of the conversation closes number
  // 2.
  ASSERT_EQ(env.exchanges.size(), 2u);
  EXPECT_EQ(env.exchanges[0].exchange_id, "ex_001");
  EXPECT_EQ(env.exchanges[0].sequence, 1);
  EXPECT_EQ(Roles(env.exchanges[0]), "user,assistant,tool_output,assistant");
  EXPECT_EQ(env.exchanges[1].exchange_id, "ex_002");
  EXPECT_EQ(env.exchanges[1].sequence, 2);
  EXPECT_EQ(Roles(env.exchanges[1]), "user");

  const auto& call = env.exchanges[0].messages[1].content[0];
  // The tool id gains the prefix "ti_" and the arguments are carried over as raw JSON.
  EXPECT_EQ(call.ToJSON(),
            R"({"arguments":{"file_path":"a.go"},"invocation_id":"ti_toolu_A","tool_name":"Read","type":"tool_invocation"})");
  const auto& out = env.exchanges[0].messages[2];
  // The output bears the same invocation id as the call above, which is what links the two.
  EXPECT_EQ(out.ToJSON(), R"({"role":"tool_output","content":[{"text":"package a","type":"text"}],"invocation_id":"ti_toolu_A"})");
}

TEST(TranslateRequestTest, ToolResultsComeFirst) {
  // Runs the same message with the result before and after the text. Both orders must give the
  // same grouping: the result ends the first exchange and the text starts the second.
  for (const char* content : {R"([{"type":"tool_result","tool_use_id":"A","content":"r"},{"type":"text","text":"next"}])",
                              R"([{"type":"text","text":"next"},{"type":"tool_result","tool_use_id":"A","content":"r"}])"}) {
    SCOPED_TRACE(content);
    auto env = Env(std::string(R"({"model":"m","messages":[{"role":"user","content":"go"},)"
                               R"({"role":"assistant","content":[{"type":"tool_use","id":"A","name":"Bash","input":{}}]},)"
                               R"({"role":"user","content":)") + content + "}]}");
    ASSERT_EQ(env.exchanges.size(), 2u);
    EXPECT_EQ(Roles(env.exchanges[0]), "user,assistant,tool_output");
    EXPECT_EQ(Roles(env.exchanges[1]), "user");
    EXPECT_EQ(env.exchanges[1].messages[0].content[0].text, "next");
  }
  // Empty content closes the exchange and adds nothing; no empty exchange.
  auto env = Env(R"({"model":"m","messages":[{"role":"assistant","content":"hi"},{"role":"user","content":[]},)"
                 R"({"role":"user","content":[]},{"role":"user","content":"x"},{"role":"tool","content":"skip"}]})");
  // The first empty user message closes the exchange with "hi", and the second finds nothing open.
  // "x" then starts exchange two, and the message with the role "tool" is skipped.
  ASSERT_EQ(env.exchanges.size(), 2u);
  EXPECT_EQ(Roles(env.exchanges[0]), "assistant");
  EXPECT_EQ(Roles(env.exchanges[1]), "user");
}

TEST(TranslateRequestTest, ThousandExchanges) {
  std::string body = R"({"model":"m","messages":[)";
  // Each user message closes the exchange of the one before it, so a thousand messages give a
  // thousand exchanges.
  for (int i = 0; i < 1000; ++i) body += std::string(i ? "," : "") + R"({"role":"user","content":"q"})";
  body += "]}";
  auto env = Env(body);
  ASSERT_EQ(env.exchanges.size(), 1000u);
  // Index 41 holds sequence 42, padded to three digits. The id grows to four digits at 1000 and is
  // not cut short.
  EXPECT_EQ(env.exchanges[41].exchange_id, "ex_042");
  EXPECT_EQ(env.exchanges[999].exchange_id, "ex_1000");
}

TEST(TranslateRequestTest, BlockConversion) {
  auto env = Env(R"({"model":"m","messages":[{"role":"assistant","content":[
    {"type":"text","text":""},
    {"type":"thinking","thinking":"plan","signature":"sig"},
    {"type":"thinking","text":"fallback"},
    {"type":"redacted_thinking","data":"xx"},
    {"type":"server_tool_use","text":"kept as text"},
    {"type":"image"},
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},
    {"type":"tool_result","tool_use_id":"x","content":"dropped outside user"},
    {"type":"tool_use","id":"t1","name":"Edit","input":{"b":1,"a":[1, 2]}},
    {"type":"tool_use","id":"t2","name":"Noop"}]}]})");
  // A lone assistant message opens an exchange too; no user message is needed first.
  ASSERT_EQ(env.exchanges.size(), 1u);
  std::vector<std::string> got;
  for (const auto& b : env.exchanges[0].messages[0].content) got.push_back(b.ToJSON());
  // Seven of the ten blocks remain. The redacted thinking has no text, the first image has no
  // source, and the tool result stands outside a user message. The arguments keep "b" before "a",
  // so keys are not sorted, and a missing input comes out as null.
  EXPECT_THAT(got, ElementsAre(R"({"text":"","type":"text"})",
                               R"({"text":"plan","type":"thinking"})",
                               R"({"text":"fallback","type":"thinking"})",
                               R"({"text":"kept as text","type":"text"})",
                               R"({"data":"iVBO","media_type":"image/png","type":"image"})",
                               R"({"arguments":{"b":1,"a":[1,2]},"invocation_id":"ti_t1","tool_name":"Edit","type":"tool_invocation"})",
                               R"({"arguments":null,"invocation_id":"ti_t2","tool_name":"Noop","type":"tool_invocation"})"));
}

TEST(TranslateRequestTest, ToolResultText) {
  struct Case {
    const char* content;  // nullptr: no content key
    std::string text;
  };
  // Covers each shape of result content: a string, a list whose image is passed over, an object
  // and a number kept as JSON source, then null and an absent key, which both give empty text.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"x"}},{"type":"text","text":"b"}])", "ab"},
      {R"({"k":1})", R"({"k":1})"},
      {"42", "42"},
      {"null", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(absent)");
    // The error flag is set in every row, which shows that it changes neither the role nor the
    // text of the output.
    std::string block = R"({"type":"tool_result","tool_use_id":"T","is_error":true)";
    if (c.content) block += std::string(R"(,"content":)") + c.content;
    block += "}";
    auto env = Env(std::string(R"({"model":"m","messages":[{"role":"user","content":[)") + block + "]}]}");
    // The message holds nothing but a result, so it does not close an exchange itself; the
    // exchange is closed at the end of the conversation.
    ASSERT_EQ(env.exchanges.size(), 1u);
    const auto& m = env.exchanges[0].messages.at(0);
    EXPECT_EQ(m.role, "tool_output");
    EXPECT_EQ(m.invocation_id, "ti_T");
    // One text block is expected even for the rows with empty text.
    ASSERT_EQ(m.content.size(), 1u);
    EXPECT_EQ(m.content[0].text, c.text);
  }
}

TEST(TranslateRequestTest, ToolsParametersAndMetadata) {
  auto env = Env(R"({"model":"claude-opus","max_tokens":32000,"stream":true,"temperature":0,"top_p":0.95,"top_k":40,
    "stop_sequences":["END"],"presence_penalty":0.5,"frequency_penalty":0.25,"repetition_penalty":1.1,"repeat_last_n":64,
    "thinking":{"type":"enabled","budget_tokens":8000},
    "tools":[{"name":"Read","description":"Reads a file","input_schema":{"type":"object","properties":{"file_path":{"type":"string"}}}},
             {"name":"Bash","input_schema":{"type":"object"}}],
    "messages":[]})");
  // The ids are the tool names with "dt_" in front, and the active set lists both in request
  // order. A tool without a description has no such key.
  EXPECT_EQ(env.tools.ToJSON(),
            R"({"catalogue":[{"tool_id":"dt_Read","name":"Read","description":"Reads a file",)"
            R"("input_schema":{"type":"object","properties":{"file_path":{"type":"string"}}}},)"
            R"({"tool_id":"dt_Bash","name":"Bash","input_schema":{"type":"object"}}],"active_set":["dt_Read","dt_Bash"]})");
  // Temperature 0 is not sent; penalties never reach the parameters.
  EXPECT_EQ(env.parameters.ToJSON(),
            R"({"max_tokens":32000,"top_p":0.95,"stop_sequences":["END"],"thinking":true,"thinking_budget":8000})");
  // An ASSERT guards the dereference of the optional on the next line.
  ASSERT_TRUE(env.source_metadata);
  // Thinking appears here and in the parameters, while top_k, the penalties and repeat_last_n are
  // recorded only here. Maximum tokens, temperature, top_p and the stop sequences are left out, as
  // the parameters carry them.
  EXPECT_EQ(env.source_metadata->at("anthropic").text(),
            R"({"frequency_penalty":0.25,"presence_penalty":0.5,"repeat_last_n":64,"repetition_penalty":1.1,)"
            R"("stream":true,"thinking":{"type":"enabled","budget_tokens":8000},"top_k":40})");

  // A disabled setting leaves no trace in the parameters but is still recorded in the metadata.
  auto off = Env(R"({"model":"m","messages":[],"thinking":{"type":"disabled"}})");
  EXPECT_FALSE(off.parameters.thinking);
  EXPECT_EQ(off.source_metadata->at("anthropic").text(), R"({"thinking":{"type":"disabled"}})");
  auto no_budget = Env(R"({"model":"m","messages":[],"thinking":{"type":"enabled"}})");
  EXPECT_TRUE(no_budget.parameters.thinking);
  EXPECT_FALSE(no_budget.parameters.thinking_budget);

  auto bare = Env(R"({"model":"m","messages":[],"stream":false,"tools":[]})");
  // Stream false counts as nothing to record, so no metadata object is made at all.
  EXPECT_FALSE(bare.source_metadata);
  EXPECT_TRUE(bare.tools.catalogue.empty());
  EXPECT_TRUE(bare.tools.active_set.empty());
}

TEST(TranslateRequestTest, IdentityAndPrivacy) {
  std::vector<std::string> lines;
  // The sink captures `lines` by reference, so it has to be replaced before that vector goes out
  // of scope; this is done after the loop.
  logx::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    const char* mode;
    const char* want;
    bool logged;
  };
  for (const Case& c : {Case{"", "public", false}, Case{"shared", "public", true}, Case{"private", "private", false},
                        Case{"group", "group", false}}) {
    SCOPED_TRACE(c.mode);
    // Clearing per row keeps a line logged for "shared" from being counted for the rows after it.
    lines.clear();
    auto env = Env(std::string(R"({"model":"m","messages":[],"privacy_mode":")") + c.mode + "\"}");
    // Unknown modes such as "group" pass through as they are; only the empty mode and "shared"
    // become "public".
    EXPECT_EQ(env.privacy_mode, c.want);
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_THAT(lines[0], HasSubstr(R"([translate] legacy privacy_mode "shared" normalised to "public")"));
    }
  }
  logx::SetSink(nullptr);

  // The first two user messages have no text, so the session text comes from the third, where "fix
  // " and "it" join to "fix it". "later" plays no part.
  const char* conv = R"({"model":"qwen3","messages":[
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"r"}]},
    {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"x"}}]},
    {"role":"user","content":[{"type":"text","text":"fix "},{"type":"text","text":"it"}]},
    {"role":"user","content":"later"}]})";
  // Translating the same request twice tells the random request id from the session id, which has
  // to repeat.
  auto a = Env(conv);
  auto b = Env(conv);
  EXPECT_EQ(a.protocol_version, 3);
  EXPECT_EQ(a.envelope_type, "request");
  EXPECT_EQ(a.user_id, "anonymous");
  EXPECT_EQ(a.model, "qwen3");
  EXPECT_FALSE(a.hints);
  EXPECT_THAT(a.request_id, MatchesRegex("req_[0-9a-f]{32}"));
  EXPECT_NE(a.request_id, b.request_id);
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_EQ(a.session_id, protocol::NewSessionID("anonymous", "fix it"));
}

TEST(TranslateRequestTest, Errors) {
  // The bad contents are an object, a number, a text that is no string, an error flag that is no
  // boolean, image data that is no string and a list entry that is no object.
  for (const char* content : {R"({"type":"text"})", "12", R"([{"type":"text","text":5}])", R"([{"type":"text","is_error":"no"}])",
                              R"([{"type":"image","source":{"data":1}}])", "[1]"}) {
    SCOPED_TRACE(content);
    // Reading the request succeeds for all of these, because message content stays raw until
    // TranslateRequest decodes it.
    auto req = Req(std::string(R"({"model":"m","messages":[{"role":"assistant","content":)") + content + "}]}");
    auto env = TranslateRequest(req, "u");
    ASSERT_FALSE(env);
    // Each layer adds its own prefix, from TranslateRequest down to DecodeContent. The comparison
    // stops where the cause begins, since that part differs from row to row.
    EXPECT_THAT(env.error().message(),
                StartsWith(R"(vornami: messages: parse content for role "assistant": cannot parse content: )"));
  }
  // Tools given as an object instead of a list fail when the list is scanned. The case after it
  // fails later, while a single tool is decoded.
  auto req = Req(R"({"model":"m","messages":[],"tools":{"name":"x"}})");
  auto env = TranslateRequest(req, "u");
  ASSERT_FALSE(env);
  EXPECT_THAT(env.error().message(), StartsWith("vornami: tools: parse tools: "));
  req = Req(R"({"model":"m","messages":[],"tools":[{"name":7}]})");
  env = TranslateRequest(req, "u");
  ASSERT_FALSE(env);
  EXPECT_THAT(env.error().message(), StartsWith("vornami: tools: parse tools: "));
}

// ---------------------------------------------------------------------------
// Envelope -> Messages API.

protocol::ContextItem Item(std::string content) {
  // Builds an item with just an id and content, since SystemText looks at nothing but the content.
  protocol::ContextItem i;
  i.item_id = "ci_system_reminder";
  i.content = std::move(content);
  return i;
}

TEST(EnvelopeToAnthropicTest, SystemText) {
  protocol::RequestEnvelope env;
  env.model = "m";
  protocol::SystemSection s;
  s.content = "S";
  // The flag does not keep the section out of the prompt: its content is expected in the result
  // below.
  s.deferred = true;
  // The second section is empty and must leave neither text nor a stray blank line behind.
  env.system_prompt.sections = {s, protocol::SystemSection{}};
  env.context_items = {Item("a"), Item(""), Item("b")};
  auto r = EnvelopeToAnthropic(env);
  ASSERT_TRUE(r);
  auto sys = base::json::DecodeString(r->request.system.text());
  ASSERT_TRUE(sys);
  // Sections come first and reminders after them, with one blank line between parts. The empty
  // item in the middle gets no tags.
  EXPECT_EQ(*sys, "S\n\n<system-reminder>\na\n</system-reminder>\n\n<system-reminder>\nb\n</system-reminder>");

  protocol::RequestEnvelope bare;
  bare.model = "m";
  auto b = EnvelopeToAnthropic(bare);
  ASSERT_TRUE(b);
  // Unset values leave no keys behind, while the message list is written even when empty and
  // stream is always true.
  EXPECT_EQ(b->body, R"({"model":"m","messages":[],"stream":true})");
}

TEST(EnvelopeToAnthropicTest, MessagesAndTools) {
  auto env = protocol::RequestEnvelope::FromJSON(R"({"model":"m","privacy_mode":"private",
    "exchanges":[{"exchange_id":"ex_001","sequence":1,"messages":[
      {"role":"user","content":[{"type":"text","text":""},{"type":"image","media_type":"image/png","data":"AAA"},
                                {"type":"image","media_type":"image/png","data":"","content_ref":"cr_9"},{"type":"document","data":"x"}]},
      {"role":"assistant","content":[{"type":"thinking","text":"hmm"}]},
      {"role":"assistant","content":[{"type":"tool_invocation","invocation_id":"ti_toolu_9","tool_name":"Read","arguments":{"p":1}},
                                     {"type":"tool_invocation","invocation_id":"raw_id","tool_name":"X"}]},
      {"role":"tool_output","invocation_id":"ti_toolu_9","content":[{"type":"text","text":"","content_ref":"cr_1"}]},
      {"role":"tool_output","invocation_id":"ti_toolu_9","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
      {"role":"system","content":[{"type":"text","text":""}]},
      {"role":"system","content":[{"type":"text","text":"sys"}]},
      {"role":"critic","content":[{"type":"text","text":"x"}]}]}],
    "tools":{"catalogue":[{"tool_id":"dt_A","name":"A","input_schema":{}},{"tool_id":"dt_B","name":"B","description":"b","input_schema":{"type":"object"}},
                          {"tool_id":"dt_C","name":"C","input_schema":{}},{"tool_id":"dt_B","name":"B2","input_schema":{}}],
             "active_set":["dt_B","dt_missing"]},
    "parameters":{"max_tokens":100,"temperature":0,"top_p":0.5,"presence_penalty":0.1,"thinking":true}})");
  // Stops here on a failed parse, since the envelope is dereferenced next.
  ASSERT_THAT(env, testutil::IsOk());
  auto r = EnvelopeToAnthropic(*env);
  ASSERT_TRUE(r);
  // Eight messages become six: the empty system message and the unknown role "critic" go. The
  // thinking-only message stays with null content. The image without data and the document block
  // vanish, while the empty text block stays. In the tools, the later definition of dt_B wins,
  // giving B2, and dt_missing is skipped. The zero temperature is not written, but the presence
  // penalty is, since here it comes from the envelope's own parameters.
  EXPECT_EQ(r->body,
            R"({"model":"m","max_tokens":100,"messages":[)"
            R"({"role":"user","content":[{"text":"","type":"text"},{"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"}]},)"
            R"({"role":"assistant","content":null},)"
            R"({"role":"assistant","content":[{"id":"toolu_9","input":{"p":1},"name":"Read","type":"tool_use"},{"id":"raw_id","input":null,"name":"X","type":"tool_use"}]},)"
            R"({"role":"user","content":[{"tool_use_id":"toolu_9","type":"tool_result"}]},)"
            R"({"role":"user","content":[{"content":"ab","tool_use_id":"toolu_9","type":"tool_result"}]},)"
            R"({"role":"system","content":"sys"}],)"
            R"("stream":true,"tools":[{"name":"B2","input_schema":{}}],"thinking":{"type":"enabled"},"top_p":0.5,)"
            R"("presence_penalty":0.1,"privacy_mode":"private"})");

  // An empty active set sends no tools whatever the catalogue holds.
  env->tools.active_set.clear();
  // Converts the same envelope again with only the active set emptied, so the missing tools key
  // can have no other cause.
  auto none = EnvelopeToAnthropic(*env);
  ASSERT_TRUE(none);
  EXPECT_THAT(none->body, Not(HasSubstr("\"tools\"")));
}

// ---------------------------------------------------------------------------
// A realistic agent request there and back.

constexpr std::string_view kAgentRequest = R"({
  "model": "claude-sonnet-4-5", "max_tokens": 32000, "stream": true, "temperature": 1,
  "thinking": {"type": "enabled", "budget_tokens": 4096},
  "system": [
    {"type": "text", "text": "You are Claude Code, a coding agent.", "cache_control": {"type": "ephemeral"}},
    {"type": "text", "text": "Use the tools.\n\n<system-reminder>\n# claudeMd\nCodebase instructions:\n\nContents of /w/CLAUDE.md:\nRun make test.\n</system-reminder>\n\n<system-reminder>\ngitStatus: This is the git status.\nCurrent branch: main\n</system-reminder>\n<system-reminder>The following skills are available: Available skills: pdf</system-reminder>\n\n<system-reminder>\n# currentDate\nToday's date is 2026-12-14.\n</system-reminder>"}
  ],
  "tools": [
    {"name": "Read", "description": "Reads a file", "input_schema": {"type": "object", "properties": {"file_path": {"type": "string"}}, "required": ["file_path"]}},
    {"name": "Bash", "description": "Runs a command", "input_schema": {"type": "object", "properties": {"command": {"type": "string"}}}}
  ],
  "messages": [
    {"role": "user", "content": [
      {"type": "text", "text": "<system-reminder>\nThe user opened main.go.\n</system-reminder>"},
      {"type": "text", "text": "Why does the build fail?", "cache_control": {"type": "ephemeral"}},
      {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}]},
    {"role": "assistant", "content": [
      {"type": "thinking", "thinking": "Check the build first.", "signature": "EqQBCkYIBxgCKkB"},
      {"type": "text", "text": "Let me run it."},
      {"type": "tool_use", "id": "toolu_01A", "name": "Bash", "input": {"command": "go build ./...", "timeout": 120000}}]},
    {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "toolu_01A", "is_error": true, "content": [{"type": "text", "text": "main.go:3: undefined: x"}]}]},
    {"role": "assistant", "content": [
      {"type": "tool_use", "id": "toolu_01B", "name": "Read", "input": {"file_path": "/w/main.go"}},
      {"type": "tool_use", "id": "toolu_01C", "name": "Read", "input": {"file_path": "/w/x.go"}}]},
    {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "toolu_01B", "content": "package main\n\nfunc main() { x() }"},
      {"type": "tool_result", "tool_use_id": "toolu_01C", "content": ""},
      {"type": "text", "text": "Also check x.go"}]}
  ]
})";

// Follows one conversation through all stages: request to envelope, envelope to wire form and
// back, then envelope to request. The envelope is checked first, so a failure there can be told
// from one on the way back.
TEST(RoundTripTest, RealisticAgentRequest) {
  auto req = Req(kAgentRequest);
  auto env = TranslateRequest(req, "anonymous");
  ASSERT_THAT(env, testutil::IsOk());

  // The envelope: one core section, three kept reminders, two exchanges.
  ASSERT_EQ(env->system_prompt.sections.size(), 1u);
  // The two system texts are joined by a newline before the reminders are cut, and the blank lines
  // left at the end are trimmed.
  EXPECT_EQ(env->system_prompt.sections[0].content, "You are Claude Code, a coding agent.\nUse the tools.");
  // Four reminders stand in the system prompt, and the one about skills is dropped. The reminder
  // in the first user message is not counted, because only the system prompt is searched.
  ASSERT_EQ(env->context_items.size(), 3u);
  EXPECT_EQ(env->context_items[0].item_id, "ci_claude_md");
  EXPECT_EQ(env->context_items[0].content, "Codebase instructions:\n\nContents of /w/CLAUDE.md:\nRun make test.");
  // The "gitStatus:" marker goes together with the rest of its line, which leaves just the branch.
  EXPECT_EQ(env->context_items[1].content, "Current branch: main");
  EXPECT_EQ(env->context_items[2].content, "Today's date is 2026-12-14.");
  ASSERT_EQ(env->exchanges.size(), 2u);
  // The last user message is split: its two results end the first exchange, and its text alone
  // makes up the second.
  EXPECT_EQ(Roles(env->exchanges[0]), "user,assistant,tool_output,assistant,tool_output,tool_output");
  EXPECT_EQ(Roles(env->exchanges[1]), "user");
  // The session text is taken from the message as sent, so it includes the reminder, and the two
  // text blocks are joined without a separator.
  EXPECT_EQ(env->session_id,
            protocol::NewSessionID("anonymous", "<system-reminder>\nThe user opened main.go.\n</system-reminder>"
                                                "Why does the build fail?"));

  // The envelope survives its own wire form.
  auto wire = protocol::RequestEnvelope::FromJSON(env->ToJSON());
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->ToJSON(), env->ToJSON());

  // The way back starts from the parsed wire form, so anything lost in serialising would show up
  // in the body too.
  auto back = EnvelopeToAnthropic(*wire);
  ASSERT_TRUE(back);
  const std::string want =
      R"({"model":"claude-sonnet-4-5","max_tokens":32000,"messages":[)"
      // Reminders inside messages stay; cache markers go; the image stays with a base64 source.
      R"({"role":"user","content":[{"text":"\u003csystem-reminder\u003e\nThe user opened main.go.\n\u003c/system-reminder\u003e","type":"text"},)"
      R"({"text":"Why does the build fail?","type":"text"},)"
      R"({"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"}]},)"
      // Thinking goes; text and the tool call with its arguments byte for byte stay.
      R"({"role":"assistant","content":[{"text":"Let me run it.","type":"text"},)"
      R"({"id":"toolu_01A","input":{"command":"go build ./...","timeout":120000},"name":"Bash","type":"tool_use"}]},)"
      // The error flag goes.
      R"({"role":"user","content":[{"content":"main.go:3: undefined: x","tool_use_id":"toolu_01A","type":"tool_result"}]},)"
      R"({"role":"assistant","content":[{"id":"toolu_01B","input":{"file_path":"/w/main.go"},"name":"Read","type":"tool_use"},)"
      R"({"id":"toolu_01C","input":{"file_path":"/w/x.go"},"name":"Read","type":"tool_use"}]},)"
      // Grouped tool results come back one per message, before the user's text.
      R"({"role":"user","content":[{"content":"package main\n\nfunc main() { x() }","tool_use_id":"toolu_01B","type":"tool_result"}]},)"
      R"({"role":"user","content":[{"tool_use_id":"toolu_01C","type":"tool_result"}]},)"
      R"({"role":"user","content":[{"text":"Also check x.go","type":"text"}]}],)"
      // The system prompt is one string: the core text, then the kept reminders without marker lines.
      R"("system":"You are Claude Code, a coding agent.\nUse the tools.\n\n)"
      R"(\u003csystem-reminder\u003e\nCodebase instructions:\n\nContents of /w/CLAUDE.md:\nRun make test.\n\u003c/system-reminder\u003e\n\n)"
      R"(\u003csystem-reminder\u003e\nCurrent branch: main\n\u003c/system-reminder\u003e\n\n)"
      R"(\u003csystem-reminder\u003e\nToday's date is 2026-12-14.\n\u003c/system-reminder\u003e",)"
      R"("stream":true,"tools":[{"name":"Read","description":"Reads a file","input_schema":{"type":"object","properties":{"file_path":{"type":"string"}},"required":["file_path"]}},)"
      R"({"name":"Bash","description":"Runs a command","input_schema":{"type":"object","properties":{"command":{"type":"string"}}}}],)"
      R"("thinking":{"budget_tokens":4096,"type":"enabled"},"temperature":1,"privacy_mode":"public"})";
  EXPECT_EQ(back->body, want);
  // Parsing the body and writing it again must give the same bytes, so the output is in the form
  // the request type itself produces.
  auto parsed = translate::AnthropicRequest::FromJSON(back->body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->ToJSON(), back->body);
}

// What survives a 200 KB generated agent conversation there and back: every
// tool call with its arguments byte for byte, every tool result's id and text,
// every assistant text, in order.
struct Trace {
  // Entries are plain strings, so comparing two vectors checks content and order at once, and a
  // mismatch prints readably.
  std::vector<std::string> calls;    // id name input
  std::vector<std::string> results;  // id: text
  std::vector<std::string> texts;    // assistant texts
};

// Flattens a request into lists that do not depend on how blocks are spread over messages. That is
// needed because tool results grouped in one message return as one message each.
Trace TraceOf(const translate::AnthropicRequest& req) {
  Trace t;
  for (const auto& m : req.messages) {
    // Messages with plain string content are skipped, whereas the way back writes user and
    // assistant content as lists. An assistant text given as a bare string would therefore appear
    // only in the second trace.
    if (!m.content.IsArray()) continue;
    auto items = base::json::ScanArray(m.content.text());
    EXPECT_TRUE(items);
    for (const auto& item : *items) {
      auto b = translate::AnthropicContentBlock::FromJSON(item.text());
      EXPECT_TRUE(b);
      // Uses the raw text of the input, so a change of spacing or key order in the arguments would
      // count as a difference.
      if (b->type == "tool_use") t.calls.push_back(b->id + " " + b->name + " " + b->input.text());
      if (b->type == "tool_result") {
        // Brings string and list results down to one joined text, as the conversion does, so both
        // forms compare equal. Absent content stays empty, which matches an empty result whose key
        // was left out.
        std::string text;
        if (b->content.IsString()) {
          text = *base::json::DecodeString(b->content.text());
        } else if (b->content.IsArray()) {
          for (const auto& c : *base::json::ScanArray(b->content.text())) {
            auto cb = translate::AnthropicContentBlock::FromJSON(c.text());
            if (cb->type == "text") text += cb->text;
          }
        }
        t.results.push_back(b->tool_use_id + ": " + text);
      }
      // User texts are not recorded, so this trace says nothing about them.
      if (b->type == "text" && m.role == "assistant") t.texts.push_back(b->text);
    }
  }
  return t;
}

TEST(RoundTripTest, GeneratedAgentConversation) {
  auto req = Req(testutil::AgentRequest(200 * 1024, "claude-sonnet-4-5"));
  auto env = TranslateRequest(req, "anonymous");
  ASSERT_THAT(env, testutil::IsOk());
  // Passing through the wire form makes the comparison cover serialising and parsing of the
  // envelope as well as the two conversions.
  auto wire = protocol::RequestEnvelope::FromJSON(env->ToJSON());
  ASSERT_TRUE(wire);
  auto back = EnvelopeToAnthropic(*wire);
  ASSERT_TRUE(back);

  Trace before = TraceOf(req);
  Trace after = TraceOf(back->request);
  // Guards against an empty success: if the generated conversation held no calls, the comparisons
  // below would pass without testing anything.
  EXPECT_GT(before.calls.size(), 10u);
  EXPECT_EQ(after.calls, before.calls);
  EXPECT_EQ(after.results, before.results);
  EXPECT_EQ(after.texts, before.texts);
  // Compares the raw JSON, so tool order and schemas must return byte for byte.
  EXPECT_EQ(back->request.tools.text(), req.tools.text());
  EXPECT_EQ(back->request.max_tokens, req.max_tokens);
  EXPECT_EQ(back->request.model, req.model);
  // Thinking blocks are a deliberate loss.
  EXPECT_THAT(req.ToJSON(), HasSubstr(R"("type":"thinking")"));
  // Carries weight only because the line before has shown that the input does contain thinking
  // blocks.
  EXPECT_THAT(back->body, Not(HasSubstr(R"("type":"thinking")")));
}

}  // namespace
}  // namespace vornami::translatevornami
