/*
 * Checks the hints record as it goes round one conversation: a planner's answer is parsed into
 * steps, the plan is attached to the hints, tool calls from each answer update counters and
 * complete steps, and the result is written to the network record and read back. Plans are held by
 * shared pointer, so many checks compare addresses to tell a shared object from a copy. The last
 * tests cover the guidance message put into a request and the filter that refuses it. The tests
 * keep no state between them, but inside one test later checks often build on steps completed
 * earlier.
 */
#include "engine/hints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/orchestration.h"
#include "engine/testing.h"
#include "logx/logx.h"

namespace vornami::engine {
namespace {

using testing::Call;
using testing::Message;
using testing::TextMessage;

// Each call makes a separate plan object, which lets the pointer comparisons below tell one plan
// from another even when their contents agree. The raw text is non-empty so that its key appears
// in the plan's JSON.
std::shared_ptr<DecompositionPlan> Plan(std::vector<DecompositionStep> steps) {
  auto p = std::make_shared<DecompositionPlan>();
  p->RawText = "the plan";
  p->Steps = std::move(steps);
  return p;
}

// Gives every field a value other than its default. Empty values are left out of the JSON, so a
// field lost on the way would go unnoticed if it had been left at zero or false here.
TEST(HintsTest, ProtocolRoundTrip) {
  OrchestrationHints h;
  h.Plan = Plan({{.Number = 1, .ToolName = "Read", .Description = "Read a.go", .FilePath = "a.go"},
                 {.Number = 2, .ToolName = "Edit", .Description = "Edit a.go", .FilePath = "a.go"}});
  // Must agree with the completed list below, which holds step numbers: index 0 is step 1.
  h.Plan->Steps[0].Completed = true;
  h.CompletedSteps = {1};
  h.ConsecutiveExploreOnly = 2;
  h.TurnCount = 5;
  h.SpotScore = 4;
  h.ToolHistory = {"Read", "Grep", "Read"};
  h.BashForExploration = true;
  h.TurnsSinceLastStep = 3;
  h.ExploreNudgeInjected = true;
  h.PostEditNudgeInjected = true;
  h.DelegationNudgeInjected = true;
  h.SearchScopingNudged = true;
  h.WebCitationNudged = true;
  // Set to true because a fresh record starts with false; only then does the check after the round
  // trip show that the flag was dropped.
  h.PlanMode = true;

  protocol::Hints wire;
  wire.pressure_tier = "high";  // not ours: must survive
  HintsToProtocol(h, wire);
  // Through the wire record's JSON form, as the relay carries it.
  auto decoded = protocol::Hints::FromJSON(wire.ToJSON());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->pressure_tier, "high");
  // The plan travels as JSON text inside a string field, so it has to come out of the record's own
  // encoding character for character.
  EXPECT_EQ(decoded->decomposition_plan, h.Plan->ToJSON());

  auto back = HintsFromProtocol(&*decoded);
  ASSERT_NE(back, nullptr);
  // Comparing the JSON texts covers all written fields at once. PlanMode is not written, so it
  // needs its own check.
  EXPECT_EQ(back->ToJSON(), h.ToJSON());
  EXPECT_FALSE(back->PlanMode);  // never travels
  ASSERT_NE(back->Plan, nullptr);
  EXPECT_TRUE(back->Plan->Steps[0].Completed);
  EXPECT_FALSE(back->Plan->Steps[1].Completed);
}

TEST(HintsTest, FromProtocolEdges) {
  EXPECT_EQ(HintsFromProtocol(nullptr), nullptr);
  protocol::Hints only_tier;
  only_tier.pressure_tier = "critical";
  only_tier.context_budget = 9000;
  // A record that is present but carries only foreign fields gives null, the same as no record.
  EXPECT_EQ(HintsFromProtocol(&only_tier), nullptr);

  // The completed list wins over what the plan text says for listed steps.
  DecompositionPlan plan;
  plan.Steps = {{.Number = 1, .ToolName = "Read", .Completed = true},
                {.Number = 2, .ToolName = "Edit", .Completed = false},
                {.Number = 3, .ToolName = "Bash", .Completed = false}};
  protocol::Hints wire;
  wire.decomposition_plan = plan.ToJSON();
  // The list holds step numbers, so 2 marks index 1. It only adds completions: step 1 is not
  // listed yet stays done because the plan text says so, and step 3 is in neither and stays
  // pending.
  wire.completed_steps = {2};
  auto h = HintsFromProtocol(&wire);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->Plan, nullptr);
  EXPECT_TRUE(h->Plan->Steps[0].Completed);
  EXPECT_TRUE(h->Plan->Steps[1].Completed);
  EXPECT_FALSE(h->Plan->Steps[2].Completed);

  // A plan text that does not decode is dropped; the rest survives.
  protocol::Hints broken;
  broken.turn_count = 3;
  broken.decomposition_plan = "{not json";
  auto b = HintsFromProtocol(&broken);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->TurnCount, 3);
  EXPECT_EQ(b->Plan, nullptr);

  // Hints without a plan leave the record's plan text alone.
  protocol::Hints keep;
  keep.decomposition_plan = "kept";
  // The text already there is not valid JSON, so it can only survive by being left untouched, not
  // by being decoded and written again.
  HintsToProtocol(OrchestrationHints{.TurnCount = 1}, keep);
  EXPECT_EQ(keep.decomposition_plan, "kept");
  EXPECT_EQ(keep.turn_count, 1);
}

TEST(HintsTest, CarryDecompositionPlan) {
  auto plan = Plan({{.Number = 1}});
  EXPECT_EQ(CarryDecompositionPlan(nullptr, nullptr), nullptr);
  auto fresh = CarryDecompositionPlan(nullptr, plan);
  ASSERT_NE(fresh, nullptr);
  // The same plan object is held, not a copy, so steps completed through one holder are seen by
  // the other.
  EXPECT_EQ(fresh->Plan, plan);

  auto held = std::make_shared<OrchestrationHints>();
  held->Plan = Plan({{.Number = 7}});
  // Remembered before the call because the hints come back as the same object; afterwards there
  // would be nothing to compare with.
  auto old_plan = held->Plan;
  EXPECT_EQ(CarryDecompositionPlan(held, plan), held);
  EXPECT_EQ(held->Plan, old_plan);

  auto without = std::make_shared<OrchestrationHints>();
  EXPECT_EQ(CarryDecompositionPlan(without, nullptr), without);
  EXPECT_EQ(without->Plan, nullptr);
}

// An answer without tool calls returns the very pointer it was given, null included. With calls
// the result is a new record, and the streak, the shell flag, the history and the plan's progress
// follow from the calls.
TEST(HintsTest, PostInferenceHintUpdate) {
  InferenceResult none;
  auto given = std::make_shared<OrchestrationHints>();
  EXPECT_EQ(PostInferenceHintUpdate(none, given), given);
  EXPECT_EQ(PostInferenceHintUpdate(none, nullptr), nullptr);

  struct Case {
    const char* name;
    std::vector<translate::OllamaToolCall> calls;
    // The streak grows by one per answer, not per call: the first row has two exploring calls and
    // goes from 2 to 3. A single acting call resets it to 0, even beside a Read.
    int64_t want_explore;  // from a streak of 2
    bool want_bash_exploration;
  };
  // A shell command counts as exploring by the program it runs: ls after a leading cd, find, or
  // tree behind leading spaces. The name must match whole, so lsof does not pass as ls. Arguments
  // that are valid JSON but no object yield no command, and the call then counts as acting.
  const Case cases[] = {
      {"read and cd-then-ls",
       {Call("Read", R"({"file_path":"a.go"})"), Call("Bash", R"({"command":"cd src && ls -la"})")},
       3, true},
      {"bare ls", {Call("Bash", R"({"command":"ls"})")}, 3, true},
      {"lsof is no listing", {Call("Bash", R"({"command":"lsof -i"})")}, 0, false},
      {"find with arguments", {Call("Bash", R"({"command":"find . -name '*.go'"})")}, 3, true},
      {"tree", {Call("Bash", R"({"command":"  tree src"})")}, 3, true},
      {"edit acts", {Call("Read", "{}"), Call("Edit", "{}")}, 0, false},
      {"write acts", {Call("Write", "{}")}, 0, false},
      {"bash that builds", {Call("Bash", R"({"command":"go build ./..."})")}, 0, false},
      {"bash arguments unreadable", {Call("Bash", R"("oops")")}, 0, false},
  };
  for (const auto& c : cases) {
    auto h = std::make_shared<OrchestrationHints>();
    h->ConsecutiveExploreOnly = 2;
    h->TurnCount = 4;
    h->ToolHistory = {"Glob"};
    // Starts as true so that the rows expecting false show the flag being set anew for each answer
    // instead of sticking.
    h->BashForExploration = true;
    InferenceResult r;
    r.ToolCalls = c.calls;
    auto out = PostInferenceHintUpdate(r, h);
    ASSERT_NE(out, h) << c.name;
    EXPECT_EQ(out->TurnCount, 5) << c.name;
    EXPECT_EQ(out->ConsecutiveExploreOnly, c.want_explore) << c.name;
    EXPECT_EQ(out->BashForExploration, c.want_bash_exploration) << c.name;
    // One entry is appended per call, after the "Glob" already there.
    EXPECT_EQ(out->ToolHistory.size(), 1 + c.calls.size()) << c.name;
    // The given record is never changed.
    EXPECT_EQ(h->TurnCount, 4) << c.name;
    EXPECT_EQ(h->ToolHistory.size(), 1u) << c.name;
  }

  // With a plan: a matching call completes a step, which the copy shares.
  auto h = std::make_shared<OrchestrationHints>();
  h->Plan = Plan({{.Number = 1, .ToolName = "Read", .FilePath = "cli/main.go"},
                  {.Number = 2, .ToolName = "Edit", .FilePath = "cli/main.go"}});
  h->TurnsSinceLastStep = 2;
  InferenceResult r;
  // Matches step 1 although the tool name differs in case, the path comes under "path" instead of
  // "file_path", and it is absolute: "cli/main.go" occurs inside "/repo/cli/main.go". Step 2 names
  // the same file but another tool, so it stays pending.
  r.ToolCalls = {Call("read", R"({"path":"/repo/cli/main.go"})")};
  auto out = PostInferenceHintUpdate(r, h);
  EXPECT_EQ(out->TurnsSinceLastStep, 0);
  EXPECT_EQ(out->CompletedSteps, (std::vector<int64_t>{1}));
  // The plan is the one part not copied, so the completion also shows in the hints passed in,
  // while their counters stay as they were.
  EXPECT_EQ(out->Plan, h->Plan);
  EXPECT_TRUE(h->Plan->Steps[0].Completed);

  // Fits no step, so the counter goes from 0 to 1 and the completed list is carried over
  // unchanged.
  r.ToolCalls = {Call("Grep", R"({"pattern":"x"})")};
  out = PostInferenceHintUpdate(r, out);
  EXPECT_EQ(out->TurnsSinceLastStep, 1);
  EXPECT_EQ(out->CompletedSteps, (std::vector<int64_t>{1}));

  // Without hints a new record starts.
  auto created = PostInferenceHintUpdate(r, nullptr);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->TurnCount, 1);
  EXPECT_EQ(created->ConsecutiveExploreOnly, 1);
  EXPECT_EQ(created->ToolHistory, (std::vector<std::string>{"Grep"}));
}

TEST(HintsTest, ParseDecomposition) {
  EXPECT_EQ(ParseDecomposition(""), nullptr);
  EXPECT_EQ(ParseDecomposition("No steps here.\n- just a bullet"), nullptr);

  // A step is a line with a number, a dot and white space, indented or not. Numbers are kept as
  // written and steps in text order, so 10 may follow 5. The tool may stand anywhere in the line
  // and keeps its spelling. A file name is found bare or in quotes, while a directory such as
  // relay/ gives no path.
  const std::string text =
      "Here is the plan:\n"
      "1. Read the config in `cli/config.go` first\n"
      "  2.   grep for \"LoadConfig\" callers\n"
      "3. use Agent(Explore) to survey relay/\n"
      "4. Edit 'pkg/x_y.test.ts' and rerun\n"
      "5. Write docs/README.md.\n"
      "10. Done\n"
      "6.no space is no step\n";
  auto plan = ParseDecomposition(text);
  ASSERT_NE(plan, nullptr);
  // The whole answer is kept, with the opening line and the line that is no step.
  EXPECT_EQ(plan->RawText, text);
  struct Want {
    int64_t number;
    const char* tool;
    const char* description;
    const char* file;
  };
  // A step that names no tool is still kept, with an empty tool name, as number 10 shows.
  const Want want[] = {
      {1, "Read", "Read the config in `cli/config.go` first", "cli/config.go"},
      {2, "grep", "grep for \"LoadConfig\" callers", ""},
      {3, "Agent", "use Agent(Explore) to survey relay/", ""},
      {4, "Edit", "Edit 'pkg/x_y.test.ts' and rerun", "pkg/x_y.test.ts"},
      // A full stop after the name is no allowed ending.
      {5, "Write", "Write docs/README.md.", ""},
      {10, "", "Done", ""},
  };
  // Asserted, not just expected, because the loop indexes the steps by the size of this table.
  ASSERT_EQ(plan->Steps.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& s = plan->Steps[i];
    EXPECT_EQ(s.Number, want[i].number) << i;
    EXPECT_EQ(s.ToolName, want[i].tool) << i;
    EXPECT_EQ(s.Description, want[i].description) << i;
    EXPECT_EQ(s.FilePath, want[i].file) << i;
    EXPECT_FALSE(s.Completed) << i;
  }
  // A file name at the very end of the description counts.
  auto end = ParseDecomposition("1. Read main.go");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->Steps[0].FilePath, "main.go");
}

TEST(HintsTest, FormatProgress) {
  EXPECT_EQ(DecompositionPlan{}.FormatProgress(), "");
  const std::string long61(61, 'x');
  auto plan = Plan({{.Number = 1, .Description = "Read a.go", .Completed = true},
                    {.Number = 2, .Description = long61},
                    {.Number = 3, .Description = std::string(60, 'y')}});
  // A tick marks done steps, the arrow only the first pending one, and two spaces the later ones.
  // Descriptions may take 60 bytes: 61 are cut to 57 plus three dots, which makes 60 again, while
  // exactly 60 stay whole.
  EXPECT_EQ(plan->FormatProgress(),
            "Plan progress (1/3 steps done):\n"
            "✓ Step 1: Read a.go\n"
            "→ Step 2: " + std::string(57, 'x') + "...\n"
            "  Step 3: " + std::string(60, 'y'));
  // A cut never splits a character.
  auto accented = Plan({{.Number = 1, .Description = std::string(56, 'a') + "é" + "tail"}});
  // The accented letter takes two bytes, so the description has 56 + 2 + 4 = 62 and must be cut. A
  // cut at 57 would fall inside that letter, so it moves back to 56.
  EXPECT_EQ(accented->FormatProgress(),
            "Plan progress (0/1 steps done):\n→ Step 1: " + std::string(56, 'a') + "...");
}

TEST(HintsTest, MarkCompletedAndSteps) {
  auto plan = Plan({{.Number = 1, .ToolName = "Read", .FilePath = "b.go"},
                    {.Number = 2, .ToolName = "Read"},
                    {.Number = 3, .ToolName = "Read", .FilePath = "internal/a.go"}});
  // A step whose file the path does not hold is skipped; one call completes
  // at most one step.
  EXPECT_TRUE(plan->MarkCompleted("read", "/repo/internal/a.go"));
  // Steps are tried in order. Step 1 wants b.go, which the path lacks; step 2 names no file, so
  // the tool alone is enough and it is completed before step 3, whose file fits exactly. The same
  // call repeated then passes over step 2 as done and reaches step 3.
  EXPECT_FALSE(plan->Steps[0].Completed);
  EXPECT_TRUE(plan->Steps[1].Completed);
  EXPECT_FALSE(plan->Steps[2].Completed);
  EXPECT_TRUE(plan->MarkCompleted("READ", "/repo/internal/a.go"));
  EXPECT_TRUE(plan->Steps[2].Completed);
  // The file fits step 1, but the tool must match as well.
  EXPECT_FALSE(plan->MarkCompleted("Edit", "b.go"));
  // Without a given path any step of the tool matches.
  EXPECT_TRUE(plan->MarkCompleted("Read", ""));
  EXPECT_TRUE(plan->AllCompleted());
  EXPECT_EQ(plan->NextStep(), nullptr);
  // Completed steps never match again, so a finished plan reports false.
  EXPECT_FALSE(plan->MarkCompleted("Read", ""));

  struct Case {
    const char* description;
    const char* want;
  };
  // The kind is found inside the description in any case and returned in its fixed spelling.
  const Case cases[] = {
      {"use Agent(Plan) to design", "Plan"}, {"let a code sub-agent write it", "Code"},
      {"GENERAL research", "General"},       {"explore the tree", "Explore"},
      {"look around", "Explore"},            {"Explorer mode", "Explore"},
  };
  for (const auto& c : cases) {
    DecompositionStep s{.ToolName = "agent", .Description = c.description};
    EXPECT_EQ(s.AgentSubType(), c.want) << c.description;
    EXPECT_TRUE(s.IsAgentStep());
  }
  // The whole name is compared, not its beginning.
  EXPECT_FALSE(DecompositionStep{.ToolName = "Agents"}.IsAgentStep());
}

TEST(HintsTest, InjectPlanningGuidance) {
  // Builds a new request for each block, since a successful call changes the message list in
  // place. The assistant turn before the last user message makes the insertion point visible.
  auto request = [] {
    translate::AnthropicRequest r;
    r.messages = {TextMessage("user", "first"), TextMessage("assistant", "ok"),
                  TextMessage("user", "update the kanban board")};
    return r;
  };
  {
    auto r = request();
    optimize::RequestTrace trace;
    // Empty guidance is no refusal: nothing is inserted and the reason stays empty.
    EXPECT_EQ(InjectPlanningGuidance(r, "", {}, "x", "m", "p", 5, &trace),
              (std::pair<bool, std::string>{false, ""}));
    EXPECT_EQ(r.messages.size(), 3u);
  }
  {
    auto r = request();
    optimize::RequestTrace trace;
    auto got = InjectPlanningGuidance(r, "Read the file", {"version_comparison"}, "x", "guidance",
                                      "planner", 12, &trace);
    // The signal asks for the web but the guidance names no web tool. The trace still gets the
    // guidance and its time, so a refused plan can be looked at later.
    EXPECT_EQ(got, (std::pair<bool, std::string>{false, "web_conflict_filter"}));
    EXPECT_EQ(trace.PlanningError, "web_conflict_filter");
    EXPECT_EQ(trace.PlanningGuidanceMs, 12);
    EXPECT_EQ(trace.PlanningGuidance, "Read the file");
    EXPECT_FALSE(trace.PlanningFired);
  }
  {
    // Guidance naming WebSearch passes the web test even with both signals.
    auto r = request();
    auto got = InjectPlanningGuidance(r, "1. Call WebSearch", {"version_comparison", "web_tool_requested"},
                                      "is go 1.22 the latest", "guidance", "planner", 1, nullptr);
    EXPECT_TRUE(got.first);
  }
  {
    auto r = request();
    optimize::RequestTrace trace;
    auto got = InjectPlanningGuidance(r, "Use the Agent tool", {}, "fix the bug", "guidance",
                                      "planner", 3, &trace);
    // The caller and the trace get the same text: the filter's name, then what
    // CheckGuidanceRelevance returned.
    EXPECT_EQ(got, (std::pair<bool, std::string>{
                       false, "relevance_filter: mentions \"agent tool\" not in user request"}));
    EXPECT_EQ(trace.PlanningError, "relevance_filter: mentions \"agent tool\" not in user request");
  }
  {
    auto r = request();
    optimize::RequestTrace trace;
    auto got = InjectPlanningGuidance(r, "Move the Kanban card", {}, "update the kanban board",
                                      "guidance", "planner", 30, &trace);
    EXPECT_EQ(got, (std::pair<bool, std::string>{true, ""}));
    ASSERT_EQ(r.messages.size(), 4u);
    // The guidance goes in as an assistant message at index 2 and pushes the user's message to
    // index 3, so the request still ends with the user. Contents are compared as JSON text: a list
    // of blocks for the guidance, a quoted string for the user.
    EXPECT_EQ(r.messages[2].role, "assistant");
    EXPECT_EQ(r.messages[2].content.text(), R"([{"type":"text","text":"Move the Kanban card"}])");
    EXPECT_EQ(r.messages[3].content.text(), "\"update the kanban board\"");
    EXPECT_TRUE(trace.PlanningFired);
    EXPECT_EQ(trace.PlanningMode, "guidance");
    EXPECT_EQ(trace.PlanningModel, "planner");
    EXPECT_EQ(trace.PlanningGuidanceMs, 30);
    EXPECT_EQ(trace.PlanningGuidanceLen, 20);
    EXPECT_EQ(trace.PlanningGuidance, "Move the Kanban card");
  }
  {
    translate::AnthropicRequest r;
    r.messages = {TextMessage("assistant", "hi")};
    // With no user message to stand before, the guidance is appended at the end.
    EXPECT_TRUE(InjectPlanningGuidance(r, "g", {}, "", "", "", 0, nullptr).first);
    EXPECT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[1].role, "assistant");
  }
}

TEST(HintsTest, CheckGuidanceRelevance) {
  struct Case {
    const char* guidance;
    const char* user;
    const char* want;
  };
  // Names are compared without regard to case, and the reason gives them in lower case. Only a
  // name the user did not use is reported: with Linear and PostHog in the guidance and "posthog"
  // in the request, Linear remains. Ordinary file names raise nothing.
  const Case cases[] = {
      {"Open Todoist", "add a task", "mentions \"todoist\" not in user request"},
      {"Open Todoist", "sync my TODOIST list", ""},
      {"Check Linear and PostHog", "check posthog", "mentions \"linear\" not in user request"},
      {"Call TaskOutput", "the task runner", ""},
      {"Read main.go", "fix it", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckGuidanceRelevance(c.guidance, c.user), c.want) << c.guidance;
  }
}

}  // namespace
}  // namespace vornami::engine
