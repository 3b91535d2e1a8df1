/*
 * Checks how a model's Agent tool calls are taken out of its answer, run as sub-agents, and
 * written back into the request as tool_use and tool_result messages. Several tests drive that
 * whole path through an interceptor, with a FakeDispatcher that records each call in place of a
 * real sub-agent, and compare what the dispatcher saw with what the result and the request hold
 * afterwards. The others call a single step directly, such as extraction, id making, dispatch
 * order, result trimming, the per-type limits or the recovery statistics.
 */
#include "engine/subagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal/subagent.h"
#include "engine/testing.h"

namespace vornami::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Call;
using testing::FakeDispatcher;
using testing::TextMessage;

// Both r and req are in-out: handled calls leave r.ToolCalls, and their exchange is appended to
// req.messages. The bool tells whether the interceptor handled anything.
bool Intercept(const ToolInterceptor& ic, InferenceResult& r, translate::AnthropicRequest& req) {
  return ic(base::Context::Background(), r, req);
}

std::vector<std::string> CallNames(const InferenceResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.ToolCalls) out.push_back(c.function.name);
  return out;
}

TEST(SubAgentTest, ExtractAgentCalls) {
  // Two of these seven calls survive. The name must match "Agent" exactly, case included, and
  // prompt must be a string: a missing prompt, the number 7 and null arguments each drop the call
  // without an error. An unknown field such as extra is ignored.
  auto calls = extractAgentCalls({
      Call("Agent", R"({"prompt":"look for the lexer and the parser entry points","description":"","subagent_type":""})"),
      Call("Agent", R"({"description":"no prompt"})"),
      Call("Agent", R"({"prompt":7})"),
      Call("Agent", "null"),
      Call("agent", R"({"prompt":"wrong case"})"),
      Call("Read", R"({"prompt":"not an agent"})"),
      Call("Agent", R"({"prompt":"plan it","description":"Plan the fix","subagent_type":"Plan","extra":1})"),
  });
  ASSERT_EQ(calls.size(), 2u);
  // An empty subagent_type becomes "General", and an empty description is filled from the prompt,
  // here with the first five of its nine words.
  EXPECT_EQ(calls[0].SubAgentType, "General");
  EXPECT_EQ(calls[0].Description, "look for the lexer and");
  EXPECT_EQ(calls[1].SubAgentType, "Plan");
  EXPECT_EQ(calls[1].Description, "Plan the fix");
  // Call() sets no id, so each extracted call gets a fresh one; it later pairs the tool_use block
  // with its tool_result.
  EXPECT_NE(calls[0].ToolUseID, calls[1].ToolUseID);
  EXPECT_TRUE(calls[0].ToolUseID.starts_with("toolu_sa_"));
}

TEST(SubAgentTest, ToolUseIDsNeverCollide) {
  // Ids made within one clock tick, from several threads, stay distinct.
  std::vector<std::vector<std::string>> made(4);
  {
    // The jthreads join when this block ends, so made is complete before it is read below. Each
    // thread appends only to its own inner vector and made itself does not grow, so no lock is
    // needed.
    std::vector<std::jthread> threads;
    for (auto& out : made) {
      threads.emplace_back([&out] {
        for (int i = 0; i < 500; ++i) out.push_back(genAgentToolID());
      });
    }
  }
  // A set drops duplicates, so 4 threads times 500 ids give 2000 entries only if no two ids are
  // equal.
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 2000u);
}

TEST(SubAgentTest, InterceptorHandlesOnlyValidAgentCalls) {
  auto dispatcher = std::make_shared<FakeDispatcher>();
  // The second argument, the shadow store, may be null; sub-agents still run, as the mixed case
  // below shows.
  auto ic = SubAgentInterceptor(dispatcher, nullptr);

  // A result whose only Agent call lacks a prompt is left alone.
  InferenceResult lone;
  lone.ToolCalls = {Call("Agent", R"({"description":"x"})")};
  translate::AnthropicRequest req;
  req.messages = {TextMessage("user", "go")};
  EXPECT_FALSE(Intercept(ic, lone, req));
  EXPECT_EQ(lone.ToolCalls.size(), 1u);
  EXPECT_EQ(req.messages.size(), 1u);

  // With a valid one beside it, both Agent calls go; the Read call stays.
  InferenceResult mixed;
  mixed.ToolCalls = {Call("Agent", R"({"description":"x"})"), Call("Read", R"({"file_path":"a.go"})"),
                     Call("Agent", R"({"prompt":"survey the lexer","subagent_type":"explore"})")};
  // req still holds the "go" message from the first case, which is why the exchange lands at index
  // 1 and 2.
  EXPECT_TRUE(Intercept(ic, mixed, req));
  EXPECT_THAT(CallNames(mixed), ElementsAre("Read"));
  // The call without a prompt is removed but not dispatched, and it gets no exchange either: one
  // message before plus one pair makes three.
  ASSERT_EQ(dispatcher->Calls().size(), 1u);
  // A type outside the table runs with the "General" row.
  EXPECT_EQ(dispatcher->Calls()[0].config.Type, "General");
  // The call keeps the type the model wrote; only the config falls back.
  EXPECT_EQ(dispatcher->Calls()[0].call.SubAgentType, "explore");
  ASSERT_EQ(req.messages.size(), 3u);
  // The id is made during the interception, so the expected text has to take it from the
  // dispatcher's record.
  const std::string id = dispatcher->Calls()[0].call.ToolUseID;
  EXPECT_EQ(req.messages[1].role, "assistant");
  // The input is rebuilt from the extracted call, not copied: it has a description, taken from the
  // prompt, that the model did not send.
  EXPECT_EQ(req.messages[1].content.text(),
            R"([{"type":"tool_use","id":")" + id +
                R"(","name":"Agent","input":{"description":"survey the lexer","prompt":"survey the lexer","subagent_type":"explore"}}])");
  EXPECT_EQ(req.messages[2].role, "user");
  // The content is FakeDispatcher's default answer, "summary: " followed by the prompt.
  EXPECT_EQ(req.messages[2].content.text(),
            R"([{"type":"tool_result","tool_use_id":")" + id +
                R"(","content":"summary: survey the lexer"}])");

  // Without a dispatcher the calls stay for the client.
  auto none = SubAgentInterceptor(nullptr, nullptr);
  InferenceResult kept;
  // The prompt is valid here, so only the null dispatcher can explain the false.
  kept.ToolCalls = {Call("Agent", R"({"prompt":"p"})")};
  EXPECT_FALSE(Intercept(none, kept, req));
  EXPECT_EQ(kept.ToolCalls.size(), 1u);
}

TEST(SubAgentTest, FailedSubAgentBecomesItsToolResult) {
  auto dispatcher = std::make_shared<FakeDispatcher>();
  // answer is called outside the dispatcher's lock and may run on several threads at once, so it
  // touches only its own locals.
  dispatcher->answer = [](const AgentCall& c) {
    SubAgentResult r;
    if (c.Prompt == "bad") r.Error = "model not installed";
    else r.Summary = "fine";
    return r;
  };
  InferenceResult r;
  r.ToolCalls = {Call("Agent", R"({"prompt":"bad"})"), Call("Agent", R"({"prompt":"good"})")};
  translate::AnthropicRequest req;
  EXPECT_TRUE(Intercept(SubAgentInterceptor(dispatcher, nullptr), r, req));
  // A failure still counts as handled and does not stop its neighbour. Each call adds a pair in
  // call order, so with an empty request the results for "bad" and "good" sit at index 1 and 3.
  ASSERT_EQ(req.messages.size(), 4u);
  EXPECT_THAT(req.messages[1].content.text(), HasSubstr(R"("content":"Sub-agent error: model not installed")"));
  EXPECT_THAT(req.messages[3].content.text(), HasSubstr(R"("content":"fine")"));
}

TEST(SubAgentTest, ShadowItemsPerKind) {
  auto shadow = optimize::NewShadowStore(1);
  for (int i = 0; i < 8; ++i) {
    // Each entry shares its words with both prompts, which leaves more candidates than either type
    // takes.
    shadow->Store("toolu_" + std::to_string(i), "Read", "lexer token scanner code " + std::to_string(i), i);
  }
  // Serial dispatch fixes the order of the records: calls[0] is Plan and calls[1] is Explore.
  auto dispatcher = std::make_shared<FakeDispatcher>(/*serial=*/true);
  InferenceResult r;
  r.ToolCalls = {Call("Agent", R"({"prompt":"lexer token scanner","subagent_type":"Plan"})"),
                 Call("Agent", R"({"prompt":"lexer token scanner","subagent_type":"Explore"})")};
  // The store is shared by every conversation: the one result of another
  // conversation, though the best match, is never handed out.
  shadow->Store("toolu_foreign", "Read", "lexer token scanner lexer token scanner", 9);
  std::string results = "[";
  // The request carries results for toolu_0 to toolu_7 and none for toolu_foreign, which is what
  // makes that entry another conversation's.
  for (int i = 0; i < 8; ++i) {
    if (i > 0) results += ",";
    results += R"({"type":"tool_result","tool_use_id":"toolu_)" + std::to_string(i) + R"(","content":"x"})";
  }
  translate::AnthropicRequest req;
  req.messages = {{.role = "user", .content = base::json::Raw::Trusted(results + "]")}};
  EXPECT_TRUE(Intercept(SubAgentInterceptor(dispatcher, shadow), r, req));
  auto calls = dispatcher->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Eight entries are on offer, yet Plan gets 3 and Explore 5, so the cap depends on the type.
  EXPECT_EQ(calls[0].items.size(), 3u);
  EXPECT_EQ(calls[1].items.size(), 5u);
  EXPECT_EQ(calls[1].config.MaxTurns, 5);
  for (const auto& call : calls) {
    for (const auto& item : call.items) EXPECT_NE(item.ToolUseID, "toolu_foreign");
  }
}

// A dispatcher without the serial operation.
class PlainDispatcher : public SubAgentDispatcher {
 public:
  // Holds a FakeDispatcher instead of deriving from it, since FakeDispatcher is also a
  // SerialDispatcher and would bring that operation along.
  SubAgentResult Dispatch(const base::Context& ctx, const AgentCall& call,
                          const std::vector<optimize::CulledShadowItem>& items,
                          const SubAgentConfig& config) override {
    return inner.Dispatch(ctx, call, items, config);
  }
  FakeDispatcher inner;
};

TEST(SubAgentTest, DispatchAll) {
  std::vector<AgentCall> calls = {{.ToolUseID = "a", .Prompt = "1"},
                                  {.ToolUseID = "b", .Prompt = "2"},
                                  {.ToolUseID = "c", .Prompt = "3"}};
  PlainDispatcher plain;
  // Each dispatch waits until three run at once. Were they started one after another, the first
  // would wait out its 5 seconds alone and MaxInFlight would stay 1.
  plain.inner.require_in_flight = 3;
  // The dispatcher's own TaskID must not survive: dispatchAll replaces "theirs" with the
  // ToolUseID, as the loop below checks.
  plain.inner.answer = [](const AgentCall& c) { return SubAgentResult{.TaskID = "theirs", .Summary = c.Prompt}; };
  auto results = dispatchAll(base::Context::Background(), plain, calls, nullptr);
  EXPECT_EQ(plain.inner.MaxInFlight(), 3);
  ASSERT_EQ(results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Results follow the order of the calls, whichever dispatch ends first.
    EXPECT_EQ(results[i].TaskID, calls[i].ToolUseID);
    EXPECT_EQ(results[i].Summary, calls[i].Prompt);
  }

  // require_in_flight stays 0 here, as a serial run would otherwise wait in vain for a second
  // dispatch.
  FakeDispatcher serial(/*serial=*/true);
  dispatchAll(base::Context::Background(), serial, calls, nullptr);
  EXPECT_EQ(serial.MaxInFlight(), 1);
  auto seen = serial.Calls();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].call.ToolUseID, "a");
  EXPECT_EQ(seen[2].call.ToolUseID, "c");

  // Asked but answering false: parallel.
  FakeDispatcher parallel(/*serial=*/false);
  parallel.require_in_flight = 3;
  dispatchAll(base::Context::Background(), parallel, calls, nullptr);
  EXPECT_EQ(parallel.MaxInFlight(), 3);
}

TEST(SubAgentTest, ChainInterceptors) {
  std::vector<std::string> asked;
  // asked is captured by reference and must outlive the interceptors; name and answer are copied,
  // since the parameters are gone once make returns.
  auto make = [&asked](std::string name, bool answer) -> ToolInterceptor {
    return [&asked, name, answer](const base::Context&, InferenceResult&, translate::AnthropicRequest&) {
      asked.push_back(name);
      return answer;
    };
  };
  InferenceResult r;
  translate::AnthropicRequest req;
  // A null entry is skipped, so an interceptor that is not configured can be passed as it is.
  EXPECT_TRUE(Intercept(ChainInterceptors({nullptr, make("web", true)}), r, req));
  EXPECT_THAT(asked, ElementsAre("web"));
  asked.clear();
  // The chain stops at the first true: "b" handles the result and "c" is not asked.
  EXPECT_TRUE(Intercept(ChainInterceptors({make("a", false), make("b", true), make("c", true)}), r, req));
  EXPECT_THAT(asked, ElementsAre("a", "b"));
  asked.clear();
  // False comes back when no interceptor handles the result, and also for an empty chain.
  EXPECT_FALSE(Intercept(ChainInterceptors({make("a", false), nullptr}), r, req));
  EXPECT_FALSE(Intercept(ChainInterceptors({}), r, req));
}

TEST(SubAgentTest, ConfigsAndModels) {
  struct Row {
    const char* type;
    int64_t turns, timeout, tokens;
    size_t allowlist;
  };
  // The last two rows show the fallback: the lookup is case-sensitive, and an unknown or empty
  // type gets the "General" values.
  const Row rows[] = {{"Code", 10, 300, 3000, 0}, {"General", 8, 180, 2500, 0},
                      {"Explore", 5, 120, 2000, 3}, {"Plan", 3, 120, 1000, 3},
                      {"explore", 8, 180, 2500, 0}, {"", 8, 180, 2500, 0}};
  for (const auto& r : rows) {
    SubAgentConfig c = LookupSubAgentConfig(r.type);
    EXPECT_EQ(c.MaxTurns, r.turns) << r.type;
    EXPECT_EQ(c.TimeoutSeconds, r.timeout) << r.type;
    EXPECT_EQ(c.MaxResultTokens, r.tokens) << r.type;
    EXPECT_EQ(c.ToolAllowlist.size(), r.allowlist) << r.type;
    EXPECT_TRUE(c.ModelOverride.empty());
  }

  struct Model {
    const char* parent;
    const char* explore;
  };
  // This is no plain size threshold: 14b and 32b drop to 4b while 27b, between them, stays. A
  // suffix such as -q4_K_M does not hinder the match, and an unknown family or an empty name comes
  // back unchanged.
  const Model models[] = {
      {"qwen3.5:9b", "qwen3.5:4b"},       {"qwen3.5:14b-q4_K_M", "qwen3.5:4b"},
      {"qwen3.5:32b", "qwen3.5:4b"},      {"qwen3.5:4b", "qwen3.5:4b"},
      {"qwen3.5:27b", "qwen3.5:27b"},     {"qwen3:14b", "qwen3:4b"},
      {"qwen3:8b-instruct", "qwen3:4b"},  {"qwen3:1.7b", "qwen3:1.7b"},
      {"llama3.1:8b", "llama3.1:8b"},     {"", ""},
  };
  for (const auto& m : models) EXPECT_EQ(exploreModelForFamily(m.parent), m.explore) << m.parent;
  // Of the four types only Explore moves to the smaller model; the others run on the parent's.
  EXPECT_EQ(SubAgentModel(LookupSubAgentConfig("Explore"), "qwen3.5:9b"), "qwen3.5:4b");
  for (const char* t : {"Code", "General", "Plan"}) {
    EXPECT_EQ(SubAgentModel(LookupSubAgentConfig(t), "qwen3.5:9b"), "qwen3.5:9b") << t;
  }
}

// The note counts bytes, the dropped line break included. In the first case the break is at index
// 6, past 10 / 2 = 5, so 6 of 15 bytes stay and 9 are omitted; in the second it is at index 4, so
// 10 stay and 5 are omitted. In the last, é fills the 10th and 11th byte, so the cut moves back to
// 9 and 2 bytes are omitted.
TEST(SubAgentTest, TruncateToChars) {
  // The only line break is the 7th byte: past half the budget, the cut.
  EXPECT_EQ(truncateToChars("abcdef\nghijklmn", 10), "abcdef\n\n[truncated — 9 chars omitted]");
  // As the 5th byte it is not past half: the cut stays at the budget.
  EXPECT_EQ(truncateToChars("abcd\nfghijklmno", 10), "abcd\nfghij\n\n[truncated — 5 chars omitted]");
  EXPECT_EQ(truncateToChars("short", 10), "short");
  // Input exactly as long as the budget comes back without a note.
  EXPECT_EQ(truncateToChars("0123456789", 10), "0123456789");
  // A cut inside a character moves back to its start.
  EXPECT_EQ(truncateToChars("aaaaaaaaaé", 10), "aaaaaaaaa\n\n[truncated — 2 chars omitted]");
}

TEST(SubAgentTest, CurateSubAgentResult) {
  EXPECT_EQ(CurateSubAgentResult("", "Explore", 0), "(sub-agent returned no output)");

  // Explore: at most 8,000 bytes plus the note; Plan 4,000.
  const std::string big(20000, 'x');
  // The 0 leaves the limit to the type: 2000 result tokens at 4 bytes each give 8000 bytes for
  // Explore, and 1000 give 4000 for Plan.
  std::string explore = CurateSubAgentResult(big, "Explore", 0);
  EXPECT_TRUE(explore.starts_with(std::string(8000, 'x') + "\n\n[truncated — 12000 chars omitted]"));
  EXPECT_EQ(CurateSubAgentResult(big, "Plan", 0),
            std::string(4000, 'x') + "\n\n[truncated — 16000 chars omitted]");
  // A limit above 0 replaces the type's own: 10 tokens at 4 bytes keep 40 of the 20000.
  EXPECT_EQ(CurateSubAgentResult(big, "General", 10), std::string(40, 'x') + "\n\n[truncated — 19960 chars omitted]");

  // Explore keeps the conclusion first, then the file lists.
  const std::string conclusion(120, 'c');
  // Lines made of a path, a line number and text count as a file list; the paragraph "noise /not a
  // file" has a slash but is dropped.
  const std::string files = "src/lexer.go:12: func Lex\nsrc/parser.go:40: func Parse";
  const std::string text = "Looking around.\n\n" + files + "\n\nnoise /not a file\n\n" + conclusion +
                           "\n\nshort tail";
  // The output reorders the text: the conclusion came after the files but is put first. The
  // closing "short tail" is passed over in favour of the longer paragraph before it.
  EXPECT_EQ(CurateSubAgentResult(text, "Explore", 0), conclusion + "\n\n" + files);
  // Nothing worth keeping: the whole text, cut.
  EXPECT_EQ(CurateSubAgentResult("tiny", "Explore", 0), "tiny");

  // Code keeps the closing prose and drops tool logs and short lines.
  EXPECT_EQ(CurateSubAgentResult(
                "{\"type\":\"tool_use\",\"name\":\"Read\"}\n\nok\n\nI changed the loop bound in "
                "parse.go.\n\nCalled tool_result for a.go and more",
                "Code", 0),
            "I changed the loop bound in parse.go.");
  // Code does not fall back to the whole text as Explore does: with nothing but tool logs and
  // short lines, the result is empty.
  EXPECT_EQ(CurateSubAgentResult("[{\"type\":\"x\"}]\n\nshort\n\nalso short", "Code", 0), "");
}

// The exchange the system appends for a call it answered itself; an empty
// input is left out of the tool_use block.
TEST(SubAgentTest, AppendToolExchange) {
  std::vector<translate::AnthropicMessage> msgs;
  AppendToolExchange(msgs, "toolu_ws_1", "WebSearch", base::json::Raw::Parse(R"({"query":"q"})").value(), "<b>&\"text\"");
  AppendToolExchange(msgs, "toolu_wf_2", "WebFetch", {}, "page");
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].role, "assistant");
  EXPECT_EQ(msgs[0].content.text(), R"([{"type":"tool_use","id":"toolu_ws_1","name":"WebSearch","input":{"query":"q"}}])");
  EXPECT_EQ(msgs[1].role, "user");
  // Parsed instead of compared as text, so any valid JSON escaping of the quotes, the ampersand
  // and the tag passes.
  auto back = nlohmann::json::parse(msgs[1].content.text());
  EXPECT_EQ(back[0]["type"], "tool_result");
  EXPECT_EQ(back[0]["tool_use_id"], "toolu_ws_1");
  EXPECT_EQ(back[0]["content"], "<b>&\"text\"");
  EXPECT_EQ(msgs[2].content.text(), R"([{"type":"tool_use","id":"toolu_wf_2","name":"WebFetch"}])");
}

TEST(SubAgentTest, BuildRecoveryStats) {
  optimize::RequestTrace trace;
  trace.RetryEvents = {{.Type = "silent stop", .InputTokens = 100, .ThinkingTokens = 5, .TextTokens = 1},
                       {.Type = "silent stop", .InputTokens = 50}};
  trace.SubAgentResults = {{.TaskID = "a"}, {.TaskID = "b"}};
  OrchestrationStats stats;
  stats.Nudges.plan_stall = 1;
  stats.Nudges.web_citation = 2;
  stats.ReorientCalls = 1;

  // The count of 5 is reported as given, although the trace holds two retry events; with 0,
  // further down, the two events are counted instead.
  auto r = BuildRecoveryStats(&trace, &stats, 5);
  EXPECT_EQ(r.inference_retries, 5);
  // Sums input, thinking and text tokens over the events: 100 + 5 + 1 + 50 = 156.
  EXPECT_EQ(r.retry_tokens, 156);
  EXPECT_EQ(r.retries_by_type, (std::map<std::string, int64_t>{{"silent stop", 2}}));
  // SubAgentDispatched is not set yet, so the two recorded results are counted. Once it is 4,
  // further down, it wins over them.
  EXPECT_EQ(r.subagents_dispatched, 2);
  EXPECT_EQ(r.nudges.plan_stall, 1);
  EXPECT_EQ(r.nudges.web_citation, 2);
  EXPECT_EQ(r.reorient_calls, 1);
  EXPECT_EQ(r.relay_retry_frames, 0);
  EXPECT_EQ(BuildRecoveryStats(&trace, nullptr, 0).inference_retries, 2);

  trace.SubAgentDispatched = 4;
  EXPECT_EQ(BuildRecoveryStats(&trace, nullptr, 0).subagents_dispatched, 4);

  // Both pointers may be null; what remains is the count passed in.
  auto bare = BuildRecoveryStats(nullptr, nullptr, 3);
  EXPECT_EQ(bare.inference_retries, 3);
  EXPECT_TRUE(bare.retries_by_type.empty());
  // Zero fields are left out of the JSON, while nudges stays as an empty object.
  EXPECT_EQ(bare.ToJSON(), R"({"inference_retries":3,"nudges":{}})");
}

}  // namespace
}  // namespace vornami::engine
