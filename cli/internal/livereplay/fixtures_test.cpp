/*
 * Checks role fixtures from their JSON form through to the verdicts they produce. The first tests
 * parse fixtures, write them back and load them from a temporary directory, including input that
 * must fail. The later ones feed outputs and ideal fixtures to the evaluator and compare the
 * names, results and order of its checks. Most tests are tables of cases, so a new rule or input
 * form usually needs just another row.
 */
#include <gtest/gtest.h>

#include "livereplay/catalogue.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

TEST(RoleFixtures, BothFormsRoundTrip) {
  struct rtCase {
    const char* label;
    const char* in;
    const char* out;  // what MarshalJSON writes back
  };
  // The expected text is compared exactly, so key order matters as well as content. The last row
  // gives its keys in another order to show that the writer imposes its own, inside a provenance
  // entry too.
  const rtCase cases[] = {
      {"plain string stays a string", R"({"helper_task":"Task: look"})", R"({"helper_task":"Task: look"})"},
      {"object with rules stays an object",
       R"({"planner_prefill":{"text":"1. Read","acceptance":{"required_any":["read"],"min_chars":30}}})",
       R"({"planner_prefill":{"text":"1. Read","acceptance":{"required_any":["read"],"min_chars":30}}})"},
      {"object without rules becomes a string", R"({"agent_tool_result":{"text":"found it"}})",
       R"({"agent_tool_result":"found it"})"},
      {"rules without text keep no text key", R"({"planner_prefill":{"acceptance":{"max_steps":3}}})",
       R"({"planner_prefill":{"acceptance":{"max_steps":3}}})"},
      {"absent and null stay absent", R"({"helper_task":null})", R"({})"},
      {"other keys in order",
       R"({"provenance":{"helper_task":{"note":"n","source_model":"m"}},"producer_curated":true,"helper_agent_prompt":"p","helper_task":"t"})",
       R"({"helper_task":"t","helper_agent_prompt":"p","producer_curated":true,"provenance":{"helper_task":{"source_model":"m","note":"n"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RoleFixtures f;
    ASSERT_TRUE(f.UnmarshalJSON(c.in));
    auto out = f.MarshalJSON();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.out);
    RoleFixtures again;
    ASSERT_TRUE(again.UnmarshalJSON(*out));
    // Writing must be stable after the first pass: input may be normalised once, but reading the
    // result and writing it again must change nothing.
    EXPECT_EQ(again.MarshalJSON().value(), *out);
  }
}

TEST(RoleFixtures, BadFixtureValuesFail) {
  // In turn: a fixture that is a number, rules that are not an object, a top level that is not an
  // object, and JSON that does not parse.
  for (const char* in : {R"({"helper_task":42})", R"({"planner_prefill":{"acceptance":"x"}})", R"([1])", "{"}) {
    RoleFixtures f;
    EXPECT_FALSE(f.UnmarshalJSON(in)) << in;
  }
  // Fields parsed before the failing one keep their values.
  RoleFixtures f;
  // The planner fixture is read before the helper task, so it is already set when the array is
  // rejected.
  EXPECT_FALSE(f.UnmarshalJSON(R"({"planner_prefill":"kept","helper_task":[1]})"));
  EXPECT_EQ(f.plannerPrefillText(), "kept");
}

TEST(RoleFixtures, DefaultPathAndLoading) {
  struct pathCase {
    std::string frozen, want;
  };
  // Covers both separators, a path with nothing left once the suffix is gone, an empty path, and a
  // path that has no suffix to remove.
  for (const auto& c : std::vector<pathCase>{{"bug_diagnosis/frozen", "bug_diagnosis/fixtures/role_fixtures.json"},
                                             {"a\\frozen", "a/fixtures/role_fixtures.json"},
                                             {"/frozen", ""},
                                             {"", ""},
                                             {"snap", "snap/fixtures/role_fixtures.json"}}) {
    EXPECT_EQ(DefaultRoleFixturesPath(Scenario{.FrozenDir = c.frozen}), c.want) << c.frozen;
  }

  testutil::TempDir root("fix");
  testutil::WriteText(root / "good/fixtures/role_fixtures.json", R"({"helper_task":"Task: x"})");
  // Well-formed JSON with a value of the wrong kind, so that loading fails in the fixture parser
  // and not while reading the file.
  testutil::WriteText(root / "number/fixtures/role_fixtures.json", R"({"helper_task":7})");
  testutil::WriteText(root / "other.json", R"({"planner_prefill":"from the named file"})");
  const std::string r = root.path().string();
  EXPECT_EQ(LoadRoleFixtures(r, {.FrozenDir = "good/frozen"}).helperTaskText(), "Task: x");
  // Empty fixtures marshal to "{}", which makes this a short way to check that every written field
  // is unset. The rejected file and the missing one must look the same.
  EXPECT_EQ(LoadRoleFixtures(r, {.FrozenDir = "number/frozen"}).MarshalJSON().value(), "{}");
  EXPECT_EQ(LoadRoleFixtures(r, {.FrozenDir = "missing/frozen"}).MarshalJSON().value(), "{}");
  // The default file exists in this directory as well, so the result shows that the named file
  // takes precedence. Its path is taken from the root, not from the scenario's directory.
  EXPECT_EQ(LoadRoleFixtures(r, {.FrozenDir = "good/frozen", .RoleFixturesFile = "other.json"}).plannerPrefillText(),
            "from the named file");
}

// Packs the verdicts into one string, each name followed by + or - and a space, so that a single
// comparison covers names, results and order. Expected strings therefore end with a space.
std::string acceptanceVerdicts(const std::vector<CheckResult>& rs) {
  std::string out;
  for (const auto& r : rs) out += r.Name + (r.Passed ? "+" : "-") + " ";
  return out;
}

TEST(FixtureAcceptance, RulesJudgedInOrder) {
  struct accCase {
    const char* label;
    FixtureOutput ideal;
    std::string output;
    std::string want;
  };
  // The first two rows sit on the limits: 39 bytes miss a minimum of 40, and exactly 200 meet a
  // minimum of 200. In the synonym row the empty group leaves no verdict, while the group that
  // starts with a blank is named by that blank and shows as empty brackets. In the step row all
  // three lines count, "10." included, and 3 exceeds the limit of 2.
  const std::vector<accCase> cases = {
      {"text only, 30 bytes: minimum 40", {.Text = std::string(30, 'x')}, std::string(39, 'y'), "ProducerMinChars- "},
      {"text only, 900 bytes: minimum capped at 200", {.Text = std::string(900, 'x')}, std::string(200, 'y'),
       "ProducerMinChars+ "},
      {"nothing at all: non-empty", {}, " \n\t", "ProducerNonEmpty- "},
      {"nothing at all, some output", {}, "ok", "ProducerNonEmpty+ "},
      {"anchors ignore case, names keep it; blank anchors make no check",
       {.Acceptance = {.RequiredAll = {" Make Check ", "  ", "absent"}}}, "run MAKE CHECK first",
       "ProducerRequiredAll(Make Check)+ ProducerRequiredAll(absent)- "},
      {"synonym groups", {.Acceptance = {.RequiredAllAny = {{"stage", "git add"}, {}, {" ", "nope"}}}},
       "git add cli/x.go", "ProducerRequiredAllAny(stage)+ ProducerRequiredAllAny()- "},
      {"any: one hit is enough", {.Acceptance = {.RequiredAny = {"zzz", "Glob"}}}, "use glob", "ProducerRequiredAny+ "},
      {"any: a blank member counts as found", {.Acceptance = {.RequiredAny = {"zzz", " "}}}, "x",
       "ProducerRequiredAny+ "},
      {"sequence in order", {.Acceptance = {.RequiredSequence = {"Read", "Edit"}}}, "Read the file, then Edit it",
       "ProducerToolSequence+ "},
      {"sequence: the search resumes after the earlier item",
       {.Acceptance = {.RequiredSequence = {"Read", "Edit"}}}, "Edit after you Read", "ProducerToolSequence- "},
      {"max steps", {.Acceptance = {.MaxSteps = 2}}, "1. a\n2) b\n10. c\n", "ProducerMaxSteps- "},
      {"all rules in their order",
       {.Acceptance = {.RequiredAll = {"a"}, .RequiredAny = {"b"}, .RequiredAllAny = {{"c"}}, .MinChars = 1,
                       .RequiredSequence = {"a", "b"}, .MaxSteps = 5}},
       "a b c",
       "ProducerMinChars+ ProducerRequiredAll(a)+ ProducerRequiredAllAny(c)+ ProducerRequiredAny+ "
       "ProducerToolSequence+ ProducerMaxSteps+ "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptanceVerdicts(EvaluateFixtureAcceptance(c.output, c.ideal)), c.want) << c.label;
  }
  auto r = EvaluateFixtureAcceptance("1. x", {.Acceptance = {.MaxSteps = 3}});
  // Only the step rule is set, so neither a minimum length nor the non-empty fallback may appear
  // beside it.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Detail, "plan steps 1 ≤ 3");
  EXPECT_EQ(r[0].Severity, "required");
  auto g = EvaluateFixtureAcceptance("x", {.Acceptance = {.RequiredAllAny = {{"A ", "b"}}}});
  // The detail keeps the members exactly as written, hence the two spaces after A, although the
  // check's name uses the trimmed form.
  EXPECT_EQ(g[0].Detail, "synonym group: A  | b");
  auto s = EvaluateFixtureAcceptance("x", {.Acceptance = {.RequiredSequence = {"Read", "Edit"}}});
  EXPECT_EQ(s[0].Detail, "tools referenced in order: Read → Edit");
}

TEST(FixtureAcceptance, CountNumberedSteps) {
  struct stepCase {
    const char* text;
    int want;
  };
  // The rows separate what counts from what nearly does: a number needs its mark, must open the
  // line apart from blanks, and needs no text after it. The row with three steps has a blank line
  // and a plain line between them, which must not disturb the count.
  for (const auto& c : std::vector<stepCase>{{"1. a", 1},
                                             {"  12) b", 1},
                                             {"123.", 1},
                                             {"1 a", 0},
                                             {"- 1. a", 0},
                                             {"step 1. a", 0},
                                             {"42", 0},
                                             {"1.a\n\n2)b\nx\n3. c", 3},
                                             {"", 0}}) {
    EXPECT_EQ(countNumberedSteps(c.text), c.want) << c.text;
  }
}

TEST(FixtureAcceptance, HelperEnvelope) {
  // Only the task is trimmed; the blank line between the instructions and the task is part of the
  // expected text.
  EXPECT_EQ(FormatHelperSubAgentTask("  fix it \n", "general"),
            "You are a helpful coding assistant. Use the available tools to help with the task. Be concise.\n\n"
            "Task: fix it");
  const std::string explore =
      "You are a code exploration assistant. Search the codebase to answer the user's question. Use Read, Glob, and "
      "Grep to find relevant files and code. Be concise — report your findings in under 500 words.\n\nTask: find";
  EXPECT_EQ(FormatHelperSubAgentTask("find", "explore"), explore);
  // An empty type must give the same text as "explore", since everything but "general" takes that
  // branch.
  EXPECT_EQ(FormatHelperSubAgentTask("find", ""), explore);
}

}  // namespace
}  // namespace vornami::livereplay
