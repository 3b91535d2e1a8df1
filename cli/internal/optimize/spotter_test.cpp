/*
 * Feeds small hand-built conversations to the spotter and checks the exact list of signals, so
 * that a missing, an extra or a reordered signal fails a test. The fixture clears the threshold
 * variable, which lets the planning tests count on the default of 3. Many texts sit right at a
 * limit, such as 49 and 50 characters or 15 tools, and others are chosen to get past the earlier
 * vetoes. Changing the wording or length of a text can therefore change which rule it exercises.
 */
#include "optimize/spotter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "optimize/internal/test_helpers.h"
#include "testutil/agent_request.h"
#include "testutil/temp_dir.h"
#include "translate/content_memo.h"

namespace vornami::optimize {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Msg;

// Message content is raw JSON, so plain text has to be quoted first; messages with blocks pass
// their JSON array to Msg directly.
translate::AnthropicMessage User(std::string_view text) {
  return Msg("user", base::json::Quote(text));
}

// `n` characters of two bytes each: counts are in characters, not bytes.
std::string Wide(size_t n) {
  std::string s;
  // Wide(49) is 98 bytes long, so a count in bytes would wrongly let it past the limit of 50.
  for (size_t i = 0; i < n; ++i) s += "ä";
  return s;
}

// Over 200 characters, three sentence ends inside, none at the end.
const std::string kLongFirst =
    "We are moving the relay client to the new transport layer this week. I want the retry logic "
    "reviewed alongside it. The flaky test in the proxy package keeps failing on the build "
    "machines. Nobody has found out why it fails there";

class SpotPlanningTest : public ::testing::Test {
 protected:
  // A value from the shell would change ShouldPlan. A test that needs another threshold sets it
  // through env_.
  void SetUp() override { env_.Set("VORNAMI_PLANNING_THRESHOLD", std::nullopt); }
  testutil::ScopedEnv env_;
};

TEST_F(SpotPlanningTest, Vetoes) {
  // "continue please" has 15 bytes, not the more than 20 that would make it a question of its own,
  // so the result still counts as bare.
  const std::string result_only =
      R"([{"type":"tool_result","tool_use_id":"t","content":"ok"},{"type":"text","text":"continue please"}])";
  struct Case {
    std::string name;
    Messages messages;
    std::string want;
  };
  // The long first message in two of the cases switches off veto_short, which shows that the
  // confirmation and tool-result vetoes hold regardless. The single action (59 characters) and the
  // code search (77) are long enough to get past veto_short by themselves.
  const std::vector<Case> cases = {
      {"confirmation", {User("yes")}, "veto_confirmation"},
      {"confirmation with a stop", {User("Sounds good!")}, "veto_confirmation"},
      {"confirmation after a long first message",
       {User(kLongFirst), Msg("assistant", R"("Shall I?")"), User("go ahead.")},
       "veto_confirmation"},
      {"49 characters", {User(Wide(49))}, "veto_short"},
      {"tool result with a short note",
       {User(kLongFirst), Msg("assistant", R"([{"type":"tool_use","id":"t","name":"Read","input":{}}])"),
        Msg("user", result_only)},
       "veto_tool_result"},
      {"single action",
       {User("run the integration tests of the proxy package again please")},
       "veto_single_action"},
      {"code search",
       {User("where is the retry backoff for the relay client function defined in this repo")},
       "veto_code_search"},
  };
  translate::ContentMemo memo;  // messages read from decoded contents give the same
  for (const auto& c : cases) {
    for (translate::ContentMemo* m : {static_cast<translate::ContentMemo*>(nullptr), &memo}) {
      SpotResult r = SpotPlanning(c.messages, 3, m);
      EXPECT_FALSE(r.ShouldPlan) << c.name;
      EXPECT_EQ(r.Score, 0) << c.name;
      EXPECT_THAT(r.Signals, ElementsAre(c.want)) << c.name << (m != nullptr ? " (memo)" : "");
      // Compared with a run without a memo, so the second round also shows that the memo leaves
      // the text unchanged.
      EXPECT_EQ(r.UserText, SpotPlanning(c.messages, 3).UserText) << c.name;
    }
  }
  // 50 characters pass the length veto.
  EXPECT_THAT(SpotPlanning({User(Wide(50))}, 3).Signals, ElementsAre("first_turn"));
}

TEST_F(SpotPlanningTest, NoSpottingTextWithoutUserWords) {
  // The last user message holds only a tool result, so there is no text and SpotPlanning returns
  // before the vetoes. That is why neither veto_tool_result nor many_tools appears, in spite of 30
  // tools.
  Messages m = {User(kLongFirst), Msg("assistant", R"([{"type":"tool_use","id":"t","name":"Read","input":{}}])"),
                Msg("user", R"([{"type":"tool_result","tool_use_id":"t","content":"ok"}])")};
  SpotResult r = SpotPlanning(m, 30);
  EXPECT_FALSE(r.ShouldPlan);
  EXPECT_EQ(r.Score, 0);
  EXPECT_THAT(r.Signals, IsEmpty());
  EXPECT_EQ(r.UserText, "");
}

TEST_F(SpotPlanningTest, ShortFollowUpIsScoredWithALongFirstMessage) {
  // "fix it" alone would end at veto_short. Joined to the first message it is over 200 characters
  // with three sentence ends, 1 + 1 = 2 points, one below the threshold. The assistant turn rules
  // out first_turn.
  Messages m = {User(kLongFirst), Msg("assistant", R"("Which part first?")"), User("fix it")};
  SpotResult r = SpotPlanning(m, 3);
  EXPECT_THAT(r.Signals, ElementsAre("long_message", "multiple_sentences"));
  EXPECT_EQ(r.Score, 2);
  EXPECT_FALSE(r.ShouldPlan);
  EXPECT_EQ(r.UserText, "fix it");
}

TEST_F(SpotPlanningTest, WeightedSignals) {
  // 250 characters, four sentences, first … then, a project convention.
  std::string text =
      "First read the retry code in the proxy package. Then change the backoff so that it follows "
      "this project's conventions for time-outs. Keep the old behaviour behind a flag. Add a test "
      "that shows the flake is gone for good";
  // The padding adds length but no sentence end, as no white space follows the marks. The text
  // before it must not exceed 250 bytes, or the unsigned subtraction wraps round.
  text += std::string(250 - text.size(), '!');
  ASSERT_EQ(text.size(), 250u);
  SpotResult r = SpotPlanning({User(text)}, 3);
  EXPECT_THAT(r.Signals, ElementsAre("long_message", "multiple_sentences", "multi_step",
                                     "project_conventions", "first_turn"));
  // 1 + 1 + 2 + 2 + 1, in the order of the signals above.
  EXPECT_EQ(r.Score, 7);
  EXPECT_TRUE(r.ShouldPlan);

  // Three sentences, the last ending the text: two sentence ends only.
  SpotResult three = SpotPlanning(
      {User("Look at the proxy retry code today. It fails under load on the build hosts. Tell me why.")}, 3);
  EXPECT_THAT(three.Signals, ElementsAre("first_turn"));

  struct Case {
    std::string text;
    size_t tools;
    std::vector<std::string> want;
  };
  // The first pair differs in the number of list markers: two fire multi_step, one does not.
  // "Maybe" and "what do you think" are both ambiguity phrases yet give one signal. The last pair
  // shares its text, and 15 tools are not enough because the rule asks for more than 15.
  const std::vector<Case> cases = {
      {"We need two changes in the relay client: 1. retry and 2. logging of failures", 3,
       {"multi_step", "first_turn"}},
      {"We need one change in the relay client: 1. retry with logging of the failures", 3,
       {"first_turn"}},
      {"Maybe the relay client should retry differently, what do you think about it?", 3,
       {"ambiguity", "first_turn"}},
      {"How do I implement retries for the relay client in the proxy package today?", 3,
       {"question_plus_task", "first_turn"}},
      {"Is the relay client on the latest version of the transport library we use?", 3,
       {"version_comparison", "first_turn"}},
      {"Please search the web for the transport library changelog and summarise it", 3,
       {"web_tool_requested", "first_turn"}},
      {"Summarise what the relay client in this package does for the proxy road", 21,
       {"first_turn", "many_tools"}},
      {"Summarise what the relay client in this package does for the proxy road", 15,
       {"first_turn"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpotPlanning({User(c.text)}, c.tools).Signals, c.want) << c.text;
  }
}

TEST_F(SpotPlanningTest, ScoreMeetsTheThresholdOfTheEnvironment) {
  const auto text = User("Maybe the relay client should retry differently, what do you think about it?");
  SpotResult r = SpotPlanning({text}, 30);
  EXPECT_EQ(r.Score, 3);  // ambiguity, first turn, many tools
  // A score equal to the threshold is enough: 3 meets the default of 3.
  EXPECT_TRUE(r.ShouldPlan);
  // The variable is read on every call, so the same message is judged anew without any reset.
  env_.Set("VORNAMI_PLANNING_THRESHOLD", "6");
  EXPECT_FALSE(SpotPlanning({text}, 30).ShouldPlan);
}

TEST_F(SpotPlanningTest, RemindersAreNotTheUsersWords) {
  // The agent's request: two long reminders in front of a short request.
  auto body = testing::Body(testutil::AgentRequest(8 * 1024));
  auto messages = ParseRequestContext(body).Messages;
  ASSERT_TRUE(messages);
  // Cut to the opening message, so that it is also the last user message, the one textForSpotting
  // reads.
  Messages first_turn = {messages->front()};
  auto [text, had] = textForSpotting(first_turn);
  EXPECT_EQ(text, "Fix the flaky retry in the proxy and add a test.");
  EXPECT_TRUE(had);
  // The cleaned request has 48 characters. The long reminders do not lift it over the limit of 50,
  // and the veto comes before 16 tools could count.
  EXPECT_THAT(SpotPlanning(first_turn, 16).Signals, ElementsAre("veto_short"));
  // The reminder's blank and the one before it fold into a single blank, as do the line breaks
  // before "c".
  EXPECT_EQ(textForSpotting({User("a <system-reminder>x</system-reminder>b\n\n c")}).first, "a b c");
  EXPECT_EQ(textForSpotting({}).first, "");
}

TEST_F(SpotPlanningTest, WarmContinuation) {
  const auto call = Msg("assistant", R"([{"type":"tool_use","id":"t","name":"Read","input":{}}])");
  const auto result = Msg("user", R"([{"type":"tool_result","tool_use_id":"t","content":"ok"}])");
  EXPECT_TRUE(WarmReactiveContinuation({User("go"), call, result}));
  // Only the last user message counts, so the earlier result is ignored. The word in the new text
  // has no quotes directly around it.
  EXPECT_FALSE(WarmReactiveContinuation({User("go"), call, result, User("now the tool_result")}));
  EXPECT_FALSE(WarmReactiveContinuation({result}));  // no assistant turn yet
  EXPECT_FALSE(WarmReactiveContinuation({}));
}

TEST(SpotterTest, Threshold) {
  testutil::ScopedEnv env;
  // "0" and "-2" parse but are below 1, "abc" and "7x" do not parse as a whole, and the plus of
  // "+4" is dropped before parsing.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 3}, {"0", 3}, {"-2", 3}, {"abc", 3}, {"6", 6}, {"+4", 4}, {"7x", 3},
  };
  for (const auto& [value, want] : cases) {
    env.Set("VORNAMI_PLANNING_THRESHOLD", value);
    EXPECT_EQ(SpotThreshold(), want) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vornami::optimize
