#include "engine/prepare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/testing.h"
#include "requesttool/failure.h"
#include "testutil/temp_dir.h"
#include "testutil/log_capture.h"

namespace vornami::engine {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Message;
using testing::TextMessage;

constexpr std::string_view kReminder =
    "<system-reminder>Plan mode is active. Do not edit.</system-reminder>";

std::string Thinking(std::string_view text) {
  return requesttool::BuildThinkingMessage(text).content.text();
}

std::string ToolUse(std::string_view id, std::string_view name, std::string_view input) {
  return fmt::format(R"([{{"type":"tool_use","id":"{}","name":"{}","input":{}}}])", id, name, input);
}
std::string ToolResult(std::string_view id) {
  return fmt::format(R"([{{"type":"tool_result","tool_use_id":"{}","content":"x"}}])", id);
}

TEST(PrepareTest, IsPlanMode) {
  struct Case {
    const char* name;
    std::string system;
    std::vector<translate::AnthropicMessage> messages;
    bool want;
  };
  const std::string reminder(kReminder);
  const std::vector<Case> cases = {
      {"reminder in a user message", "", {TextMessage("user", reminder)}, true},
      {"marker without a reminder", "", {TextMessage("user", "Plan mode is active")}, false},
      {"system message needs no reminder", "", {TextMessage("system", "Plan mode still active")}, true},
      {"in the system field", json::Quote(reminder), {TextMessage("user", "hi")}, true},
      {"left later, any case, no reminder needed", "",
       {TextMessage("user", reminder), TextMessage("user", "User has EXITED PLAN MODE")}, false},
      {"re-entered after leaving", "",
       {TextMessage("user", "exited plan mode"), TextMessage("user", reminder)}, true},
      {"assistant messages do not count", "", {TextMessage("assistant", reminder)}, false},
  };
  for (const auto& c : cases) {
    translate::AnthropicRequest r;
    if (!c.system.empty()) r.system = json::Raw::Parse(c.system).value();
    r.messages = c.messages;
    EXPECT_EQ(IsPlanMode(r), c.want) << c.name;
  }
}

// Texts are first searched for "lan mode" 16 bytes at a time: a phrase must
// be found (or not) wherever it falls, in any case, up to the text's end.
TEST(PrepareTest, PlanModePhrasesAtEveryOffset) {
  struct Case {
    std::string_view phrase;
    bool after_reminder;  // the reading after a reminder that turned it on
    bool alone;           // the reading from this text alone, in a reminder
  };
  const Case cases[] = {
      {"Exited Plan Mode", false, false},
      {"EXITED plan MODE", false, false},
      {"ex\xC4\xB0ted plan mode", false, false},  // İ lowers to i
      {"exited plan\nmode", true, false},
      {"exited plan mod", true, false},
      {"exitedplan mode", true, false},
      {"Plan mode is active", true, true},
      {"Plan mode still active", true, true},
      {"plan mode is active", true, false},
      {"Plan  mode is active", true, false},
      {"Exited Plan Mode \xE2\x84\xAA", false, false},  // the Kelvin sign lowers to k
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at < 40; ++at) {
      for (size_t tail : {0, 1, 7, 17}) {
        const std::string text = std::string(at, 'l') + std::string(c.phrase) + std::string(tail, 'm');
        PlanModeScan after;
        after.Message("user", kReminder);
        after.Message("user", text);
        EXPECT_EQ(after.On(), c.after_reminder) << text;
        PlanModeScan alone;
        alone.Message("user", "<system-reminder>" + text);
        EXPECT_EQ(alone.On(), c.alone) << text;
      }
    }
  }
}

TEST(PrepareTest, SignalNudges) {
  testutil::LogCapture log;
  translate::AnthropicRequest r;
  r.messages = {TextMessage("user", "first"), TextMessage("assistant", "ok"),
                TextMessage("user", "is our go version the latest release? fetch https://go.dev")};
  auto plan = ApplyPreInferenceSignalNudges(
      r, {"version_comparison", "web_tool_requested"}, "is our go version the latest release? fetch https://go.dev",
      "Plan:\n1. Read go.mod for the version\n2. WebSearch the latest Go release");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->Steps.size(), 2u);
  ASSERT_EQ(r.messages.size(), 6u);
  // The first-step directive goes before the last user message.
  EXPECT_EQ(r.messages[2].content.text(),
            Thinking("My first step is: Read go.mod for the version. I'll do this now."));
  EXPECT_EQ(r.messages[3].content.text(), "\"is our go version the latest release? fetch https://go.dev\"");
  EXPECT_THAT(r.messages[4].content.text(), HasSubstr("This question is about version currency"));
  EXPECT_EQ(r.messages[5].content.text(),
            Thinking("The user is asking me to fetch a URL. I must call WebFetch with the URL — I "
                     "cannot answer this from memory. I'll call WebFetch now."));
  EXPECT_THAT(log.LinesWith("[nudge]"),
              ElementsAre("[nudge] freshness nudge injected (version_comparison signal)",
                          "[nudge] web tool nudge injected (web_tool_requested signal)",
                          "[nudge] first-step directive: Read"));

  translate::AnthropicRequest s;
  s.messages = {TextMessage("user", "search for news")};
  EXPECT_EQ(ApplyPreInferenceSignalNudges(s, {"web_tool_requested"}, "search for news", "no steps"), nullptr);
  EXPECT_EQ(s.messages.back().content.text(),
            Thinking("The user is asking me to search the web. I must call WebSearch with a query "
                     "— I cannot answer this from training data. I'll call WebSearch now."));
  // A first step without a tool gives no directive.
  translate::AnthropicRequest t;
  t.messages = {TextMessage("user", "x")};
  EXPECT_NE(ApplyPreInferenceSignalNudges(t, {}, "x", "1. Think hard\n2. Edit a.go"), nullptr);
  EXPECT_EQ(t.messages.size(), 1u);
}

TEST(PrepareTest, StallRollback) {
  const std::string read = ToolUse("t1", "Grep", R"({"pattern":"Lex","path":"src"})");
  const std::string again = ToolUse("t2", "Grep", R"({"pattern":"Lex","path":"src"})");
  const std::string reordered = ToolUse("t2", "Grep", R"({"path":"src","pattern":"Lex"})");
  {
    testutil::LogCapture log;
    translate::AnthropicRequest r;
    r.messages = {TextMessage("user", "fix a.go"), Message("assistant", read), Message("user", ToolResult("t1")),
                  Message("assistant", again), Message("user", ToolResult("t2")),
                  requesttool::BuildThinkingMessage("a signal nudge")};
    EXPECT_TRUE(ApplyStallMitigations(r));
    // The later call and everything after it go, the nudge included.
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[3].content.text(),
              Thinking("I just called Grep with the exact same arguments as my previous turn and "
                       "got the same results. Repeating won't help. I need to try a completely "
                       "different approach: different search terms, different files, or start "
                       "implementing with what I already know."));
    EXPECT_THAT(log.LinesWith("[engine] stall rollback"),
                ElementsAre("[engine] stall rollback: identical tool calls (Grep) in assistant "
                            "messages at index 1 and 3 — removing 3 messages"));
  }
  {
    // Keys in another order are another call.
    translate::AnthropicRequest r;
    r.messages = {TextMessage("user", "fix a.go"), Message("assistant", read), Message("user", ToolResult("t1")),
                  Message("assistant", reordered), Message("user", ToolResult("t2"))};
    EXPECT_FALSE(ApplyStallMitigations(r));
    EXPECT_EQ(r.messages.size(), 5u);
  }
  {
    // A newer user prompt after the repeat is never cut away.
    translate::AnthropicRequest r;
    r.messages = {TextMessage("user", "fix a.go"), Message("assistant", read), Message("user", ToolResult("t1")),
                  Message("assistant", again), Message("user", ToolResult("t2")),
                  TextMessage("assistant", "a.go looks fine."), TextMessage("user", "now update b.go")};
    EXPECT_FALSE(ApplyStallMitigations(r));
    EXPECT_EQ(r.messages.size(), 7u);
    EXPECT_EQ(r.messages.back().content.text(), "\"now update b.go\"");
  }
}

TEST(PrepareTest, RepeatedReads) {
  testutil::LogCapture log;
  translate::AnthropicRequest r;
  r.messages = {TextMessage("user", "go")};
  // The path is the input's last "file_path", when that is a non-empty
  // string; other tools and other inputs do not count.
  const std::pair<const char*, const char*> reads[] = {
      {"Read", R"({"file_path":"b.go"})"},
      {"read", R"({"file_path":"a.go"})"},
      {"Read", R"({"file_path":"b.go"})"},
      {"Read", R"({"file_path":"a.go"})"},
      {"Read", R"({"file_path":"b.go"})"},
      {"Read", R"({"file_path":"c.go"})"},
      {"Read", R"({"limit":5,"file_path":"b\u002ego"})"},
      {"Read", R"({"file_path":"x.go","file_path":"a.go"})"},
      {"Read", R"({"file_path":""})"},
      {"Read", R"({"file_path":7})"},
      {"Read", R"({"path":"c.go"})"},
      {"Grep", R"({"file_path":"c.go"})"},
  };
  int n = 0;
  for (const auto& [tool, input] : reads) {
    std::string id = "t" + std::to_string(n++);
    r.messages.push_back(Message("assistant", ToolUse(id, tool, input)));
    r.messages.push_back(Message("user", ToolResult(id)));
  }
  EXPECT_TRUE(ApplyStallMitigations(r));
  EXPECT_EQ(r.messages.back().content.text(),
            Thinking("I've already read these files multiple times: a.go (3x), b.go (4x). "
                     "Re-reading them won't give me new information — the content hasn't "
                     "changed. I should either act on what I've already learned or explore "
                     "different files I haven't read yet."));
  EXPECT_THAT(log.LinesWith("[engine] repeated"),
              ElementsAre("[engine] repeated reads detected: a.go (3x), b.go (4x)"));
}

// The optimizer's memo of the contents (holding the decoded messages, and
// the texts the rollback then writes) changes nothing the stall mitigations
// do: each conversation ends as it does when every list is decoded afresh.
TEST(PrepareTest, StallMitigationsReadTheOptimizersContents) {
  const std::string grep = ToolUse("t1", "Grep", R"({"pattern":"Lex"})");
  const std::string read = ToolUse("t2", "Read", R"({"file_path":"a.go"})");
  const std::vector<std::vector<translate::AnthropicMessage>> conversations = {
      {TextMessage("user", "fix a.go"), Message("assistant", grep), Message("user", ToolResult("t1")),
       Message("assistant", grep), Message("user", ToolResult("t1"))},
      {TextMessage("user", "fix a.go"), Message("assistant", read), Message("user", ToolResult("t2")),
       Message("assistant", read), Message("user", ToolResult("t2")), TextMessage("user", "and b.go")},
      {TextMessage("user", "go"), Message("assistant", read), Message("user", ToolResult("t2")),
       Message("assistant", "[1,2]"), Message("assistant", read), Message("user", ToolResult("t2"))},
  };
  for (size_t i = 0; i < conversations.size(); ++i) {
    translate::AnthropicRequest fresh, kept;
    fresh.messages = kept.messages = conversations[i];
    translate::ContentMemo memo;
    for (const auto& m : kept.messages) (void)memo.Blocks(m.content);
    const bool want = ApplyStallMitigations(fresh);
    EXPECT_EQ(ApplyStallMitigations(kept, &memo), want) << i;
    ASSERT_EQ(kept.messages.size(), fresh.messages.size()) << i;
    for (size_t k = 0; k < kept.messages.size(); ++k) {
      EXPECT_EQ(kept.messages[k].content.text(), fresh.messages[k].content.text()) << i << "/" << k;
    }
  }
}

// Hints as the road carries them into the next turn.
std::shared_ptr<OrchestrationHints> Hints(int64_t turn, int64_t explore, std::vector<std::string> history) {
  auto h = std::make_shared<OrchestrationHints>();
  h->TurnCount = turn;
  h->ConsecutiveExploreOnly = explore;
  h->ToolHistory = std::move(history);
  return h;
}

std::shared_ptr<DecompositionPlan> TwoStepPlan(std::string first_tool = "Read") {
  auto p = std::make_shared<DecompositionPlan>();
  p->Steps = {{.Number = 1, .ToolName = first_tool, .Description = "Use the Agent tool (Explore) to survey lexer/ for token code"},
              {.Number = 2, .ToolName = "Edit", .Description = "Edit lexer.go"}};
  if (first_tool == "Read") p->Steps[0].Description = "Read lexer.go";
  return p;
}

// The thinking texts a nudge pass appended.
std::vector<std::string> Nudges(const translate::AnthropicRequest& r, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < r.messages.size(); ++i) {
    auto v = nlohmann::json::parse(r.messages[i].content.text());
    out.push_back(v[0]["thinking"].get<std::string>());
  }
  return out;
}

translate::AnthropicRequest UserRequest(std::string text = "Refactor the lexer to drop the trailing token") {
  translate::AnthropicRequest r;
  r.messages = {TextMessage("user", text)};
  return r;
}

TEST(PrepareTest, ProgressNudges) {
  OrchestrationStats stats;
  base::Context ctx = base::Context::Background();
  {
    // Turn 3 without a plan: the generic progress check.
    auto r = UserRequest();
    auto h = Hints(3, 2, {"Read", "Grep", "Read"});
    EXPECT_FALSE(ApplyPreInferenceNudges(ctx, r, h.get(), nullptr, "Refactor the lexer", {}, stats));
    auto n = Nudges(r, 1);
    ASSERT_GE(n.size(), 1u);
    EXPECT_EQ(n[0],
              "Progress check — turn 3, tools used so far: Grep, Read (2x). I've been exploring "
              "without acting — time to call Edit, Write, or Bash.");
    EXPECT_EQ(stats.Nudges.progress_injection, 1);
  }
  {
    // Plan mode and analysis requests get their own endings.
    auto r = UserRequest();
    auto h = Hints(3, 2, {"Read"});
    h->PlanMode = true;
    ApplyPreInferenceNudges(ctx, r, h.get(), nullptr, "x", {}, stats);
    EXPECT_THAT(Nudges(r, 1)[0], HasSubstr("present the plan with ExitPlanMode"));
    auto a = UserRequest();
    ApplyPreInferenceNudges(ctx, a, Hints(6, 2, {"Read"}).get(), nullptr,
                            "Explain how the lexer works", {}, stats);
    EXPECT_THAT(Nudges(a, 1)[0], HasSubstr("I should synthesize my findings"));
  }
  {
    // Turn 2 with a plan: the plan's progress; turn 3 with a plan: none.
    auto r = UserRequest();
    auto h = Hints(2, 0, {"Read"});
    h->Plan = TwoStepPlan();
    h->Plan->Steps[0].Completed = true;
    ApplyPreInferenceNudges(ctx, r, h.get(), nullptr, "x", {}, stats);
    EXPECT_THAT(Nudges(r, 1), ElementsAre("Plan progress (1/2 steps done):\n✓ Step 1: Read lexer.go\n→ Step 2: Edit lexer.go"));
    auto three = UserRequest();
    h->TurnCount = 3;
    ApplyPreInferenceNudges(ctx, three, h.get(), nullptr, "x", {}, stats);
    EXPECT_EQ(three.messages.size(), 1u);
  }
  {
    // Progress pointing at an Agent step carries the delegation instruction.
    auto r = UserRequest();
    auto h = Hints(4, 0, {"Read"});
    h->Plan = TwoStepPlan("Agent");
    ApplyPreInferenceNudges(ctx, r, h.get(), nullptr, "x", {}, stats);
    EXPECT_THAT(Nudges(r, 1)[0],
                HasSubstr("\n\nI must delegate this — call Agent(subagent_type=\"Explore\", "
                          "prompt=\"survey lexer/ for token code\") now."));
  }
  // No turn-based nudge before the first answer with tool calls.
  auto r = UserRequest();
  EXPECT_FALSE(ApplyPreInferenceNudges(ctx, r, Hints(0, 9, {"Read"}).get(), nullptr, "x", {}, stats));
  EXPECT_FALSE(ApplyPreInferenceNudges(ctx, r, nullptr, nullptr, "x", {}, stats));
  EXPECT_EQ(r.messages.size(), 1u);
}

TEST(PrepareTest, StallNudgesShareTheirFlag) {
  testutil::LogCapture log;
  OrchestrationStats stats;
  base::Context ctx = base::Context::Background();
  // A plan without progress for three turns.
  auto h = Hints(5, 1, {"Grep"});
  h->Plan = TwoStepPlan();
  h->TurnsSinceLastStep = 3;
  auto r = UserRequest();
  ApplyPreInferenceNudges(ctx, r, h.get(), nullptr, "x", {}, stats);
  EXPECT_THAT(Nudges(r, 1), ElementsAre("I've spent 3 turns without making progress on my plan. "
                                        "My next step is: Read lexer.go. I should do this now."));
  EXPECT_TRUE(h->ExploreNudgeInjected);
  EXPECT_EQ(stats.Nudges.plan_stall, 1);
  EXPECT_THAT(log.LinesWith("[engine] plan stall"),
              ElementsAre("[engine] plan stall nudge: 3 turns without step completion, pointing "
                          "to step 1 (agent=false)"));

  // Once given, neither stall nudge fires again for the conversation.
  h->Plan = nullptr;
  h->ConsecutiveExploreOnly = 6;
  auto again = UserRequest();
  EXPECT_FALSE(ApplyPreInferenceNudges(ctx, again, h.get(), nullptr, "x", {}, stats));
  EXPECT_EQ(stats.Nudges.explore_reorient, 0);
}

TEST(PrepareTest, ExplorationStallAsksForReorientation) {
  base::Context ctx = base::Context::Background();
  auto reorient = std::make_shared<testing::ScriptedReorient>();
  reorient->answer = "Edit lexer.go now: drop the final token check.";
  {
    testutil::LogCapture log;
    OrchestrationStats stats;
    auto h = Hints(4, 4, {"Read", "Glob", "Read", "Grep"});
    auto r = UserRequest();
    EXPECT_TRUE(ApplyPreInferenceNudges(ctx, r, h.get(), reorient.get(), "Refactor the lexer",
                                        {"Read", "Edit"}, stats));
    EXPECT_EQ(Nudges(r, 1)[0], "Edit lexer.go now: drop the final token check.");
    ASSERT_EQ(reorient->Calls().size(), 1u);
    EXPECT_EQ(reorient->Calls()[0].tool_summary, "Glob (1x), Grep (1x), Read (2x)");
    EXPECT_THAT(reorient->Calls()[0].tool_names, ElementsAre("Read", "Edit"));
    EXPECT_EQ(stats.ReorientCalls, 1);
    EXPECT_EQ(stats.Nudges.explore_reorient, 1);
    EXPECT_THAT(log.LinesWith("[engine] reorient"), ElementsAre("[engine] reorient guidance: 46 chars"));
  }
  {
    // A failed call falls back to the static text.
    testutil::LogCapture log;
    auto failing = std::make_shared<testing::ScriptedReorient>();
    failing->error = base::Error("planning: timeout");
    OrchestrationStats stats;
    auto r = UserRequest();
    EXPECT_TRUE(ApplyPreInferenceNudges(ctx, r, Hints(4, 4, {"Read"}).get(), failing.get(), "Refactor the lexer", {}, stats));
    EXPECT_EQ(Nudges(r, 1)[0],
              "I've been exploring for several turns without making changes. I have enough "
              "context now — I need to call Edit, Write, or Bash to make progress instead of "
              "reading more files.");
    EXPECT_EQ(stats.ReorientCalls, 0);
    EXPECT_THAT(log.LinesWith("[engine] reorient"),
                ElementsAre("[engine] reorient call failed: planning: timeout (using static nudge)"));
  }
  {
    // Read-only requests and plan mode get no planning call.
    OrchestrationStats stats;
    auto asked = std::make_shared<testing::ScriptedReorient>();
    auto r = UserRequest();
    ApplyPreInferenceNudges(ctx, r, Hints(4, 4, {"Read"}).get(), asked.get(), "Explain how the lexer works", {}, stats);
    EXPECT_THAT(Nudges(r, 1)[0], HasSubstr("on a read-only request"));
    auto h = Hints(4, 4, {"Read"});
    h->PlanMode = true;
    auto p = UserRequest();
    ApplyPreInferenceNudges(ctx, p, h.get(), asked.get(), "Refactor the lexer", {}, stats);
    EXPECT_THAT(Nudges(p, 1)[0], HasSubstr("in plan mode"));
    EXPECT_TRUE(asked->Calls().empty());
  }
}

TEST(PrepareTest, OnceOnlyNudges) {
  base::Context ctx = base::Context::Background();
  OrchestrationStats stats;
  // Bash used to find files, early on.
  auto bash = Hints(2, 0, {"Bash"});
  bash->BashForExploration = true;
  auto r = UserRequest();
  ApplyPreInferenceNudges(ctx, r, bash.get(), nullptr, "x", {}, stats);
  EXPECT_THAT(Nudges(r, 1)[0], HasSubstr("Glob(pattern=\"**/*.ext\")"));
  EXPECT_EQ(stats.Nudges.bash_for_exploration, 1);

  // Delegation and search scoping, each once.
  auto h = Hints(5, 3, {"Glob", "grep", "Read"});
  auto d = UserRequest();
  ApplyPreInferenceNudges(ctx, d, h.get(), nullptr, "Refactor", {}, stats);
  auto n = Nudges(d, 1);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_THAT(n[0], HasSubstr("Agent(subagent_type=\"Explore\", prompt=\"search query\")"));
  EXPECT_THAT(n[1], HasSubstr("I should scope my Grep and Glob calls"));
  EXPECT_TRUE(h->DelegationNudgeInjected);
  EXPECT_TRUE(h->SearchScopingNudged);
  auto d2 = UserRequest();
  ApplyPreInferenceNudges(ctx, d2, h.get(), nullptr, "Refactor", {}, stats);
  EXPECT_EQ(d2.messages.size(), 1u);

  // Web citations after a web tool.
  auto w = Hints(1, 0, {"web_fetch"});
  auto wr = UserRequest();
  ApplyPreInferenceNudges(ctx, wr, w.get(), nullptr, "x", {}, stats);
  EXPECT_THAT(Nudges(wr, 1), ElementsAre(HasSubstr("I'm researching on the web.")));
  EXPECT_TRUE(w->WebCitationNudged);
  EXPECT_EQ(stats.Nudges.web_citation, 1);
}

TEST(PrepareTest, PostEditReexploration) {
  struct Case {
    std::vector<std::string> history;
    bool fires;
  };
  const Case cases[] = {
      {{"Edit", "Read", "Grep"}, true},
      {{"Bash", "Write", "Glob", "read", "ToolSearch"}, true},
      {{"Edit", "Read"}, false},
      {{"Bash", "Read", "Read"}, false},
      {{"Edit", "Read", "Bash"}, false},
      {{"Read", "Read", "Read"}, false},
  };
  for (const auto& c : cases) {
    OrchestrationStats stats;
    auto h = Hints(5, 2, c.history);
    h->SearchScopingNudged = true;  // keep to the nudge under test
    auto r = UserRequest();
    ApplyPreInferenceNudges(base::Context::Background(), r, h.get(), nullptr, "Refactor", {}, stats);
    EXPECT_EQ(h->PostEditNudgeInjected, c.fires) << ::testing::PrintToString(c.history);
    EXPECT_EQ(stats.Nudges.post_edit_reexplore, c.fires ? 1 : 0);
  }
}

TEST(PrepareTest, PrepareOrchestration) {
  testutil::ScopedEnv env;
  env.Set("VORNAMI_LEGACY_TOOL_RECOVERY", "1");
  auto trace = std::make_shared<optimize::RequestTrace>();
  auto valid = std::make_shared<requesttool::ToolNames>(std::vector<std::string>{"Read"});
  OrchestrationInput in;
  in.SpotResult = {.ShouldPlan = true, .Score = 6, .Signals = {"version_comparison"}, .UserText = "is go current"};
  in.PlanGuidance = "1. Read go.mod";
  in.MaxRetries = 5;
  in.MaxInferenceRetries = 3;
  in.Model = "qwen3:8b";
  in.NumCtx = 16384;
  in.NumKeep = 100;
  in.KeepAlive = "5m";
  in.AllowThinkingWithTools = true;
  in.AllTools = {{.name = "Read"}, {.name = "Edit"}};
  in.ValidToolNames = valid;
  in.Trace = trace;
  in.RequestID = "req-1";
  in.DisableRecovery = true;

  // Plan mode without hints: new hints that say so.
  translate::AnthropicRequest r;
  r.messages = {TextMessage("user", std::string(kReminder) + " is go current")};
  auto p = PrepareOrchestration(base::Context::Background(), r, in);
  ASSERT_NE(p.Hints, nullptr);
  EXPECT_TRUE(p.Hints->PlanMode);
  ASSERT_NE(p.Plan, nullptr);
  EXPECT_EQ(p.Plan->Steps.size(), 1u);
  EXPECT_EQ(r.messages.size(), 3u);  // directive + freshness nudge
  const OrchestrationConfig& c = p.Config;
  EXPECT_EQ(c.MaxRetries, 5);
  EXPECT_EQ(c.MaxInferenceRetries, 3);
  EXPECT_EQ(c.Model, "qwen3:8b");
  EXPECT_EQ(c.NumCtx, 16384);
  EXPECT_EQ(c.NumKeep, 100);
  EXPECT_EQ(c.KeepAlive, "5m");
  EXPECT_TRUE(c.AllowThinkingWithTools);
  EXPECT_EQ(c.AllTools.size(), 2u);
  EXPECT_EQ(c.ValidToolNames, valid);
  EXPECT_EQ(c.Trace, trace);
  EXPECT_EQ(c.Hints, p.Hints);
  EXPECT_EQ(c.Stats, p.Stats);
  EXPECT_EQ(c.SpotScore, 6);
  EXPECT_THAT(c.SpotSignals, ElementsAre("version_comparison"));
  EXPECT_EQ(c.UserText, "is go current");
  EXPECT_EQ(c.RequestID, "req-1");
  EXPECT_TRUE(c.DisableRecovery);
  EXPECT_TRUE(c.LegacyToolRecovery);
  EXPECT_FALSE(c.RequireToolUse);

  // No plan mode, no hints: none made. Skipping nudges keeps the signal
  // nudges but no stall mitigation.
  env.Set("VORNAMI_LEGACY_TOOL_RECOVERY", "true");
  in.SkipNudges = true;
  in.Hints = Hints(3, 5, {"Read"});
  const std::string read = ToolUse("t1", "Read", R"({"file_path":"a.go"})");
  translate::AnthropicRequest s;
  s.messages = {TextMessage("user", "go"), Message("assistant", read), Message("user", ToolResult("t1")),
                Message("assistant", read), Message("user", ToolResult("t1"))};
  auto q = PrepareOrchestration(base::Context::Background(), s, in);
  EXPECT_EQ(q.Hints, in.Hints);
  EXPECT_FALSE(q.Hints->PlanMode);
  EXPECT_FALSE(q.Config.LegacyToolRecovery);
  EXPECT_EQ(s.messages.size(), 7u);  // directive and freshness only
  EXPECT_EQ(q.Stats->Nudges.progress_injection, 0);

  in.Hints = nullptr;
  in.SkipNudges = false;
  translate::AnthropicRequest t;
  t.messages = {TextMessage("user", "go")};
  EXPECT_EQ(PrepareOrchestration(base::Context::Background(), t, in).Hints, nullptr);
}

TEST(PrepareTest, CancelledReorientCallReturnsPromptly) {
  auto reorient = std::make_shared<testing::ScriptedReorient>();
  reorient->wait_for_cancel = true;
  OrchestrationInput in;
  in.Hints = Hints(4, 4, {"Read"});
  in.ReorientRunner = reorient;
  in.SpotResult.UserText = "Refactor the lexer";
  translate::AnthropicRequest r = UserRequest();
  base::Context ctx = base::Context::Background().WithCancel();
  auto done = std::async(std::launch::async, [&] { return PrepareOrchestration(ctx, r, in); });
  ASSERT_TRUE(reorient->WaitForCalls(1));
  const auto t0 = std::chrono::steady_clock::now();
  ctx.Cancel();
  auto p = done.get();
  // Unheard, the cancel would leave the call waiting an hour; the bound is
  // loose so that a loaded machine never fails it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The static nudge stands in; the loop then sees the cancelled context.
  EXPECT_THAT(Nudges(r, 1).back(), HasSubstr("I've been exploring for several turns"));
}

}  // namespace
}  // namespace vornami::engine
