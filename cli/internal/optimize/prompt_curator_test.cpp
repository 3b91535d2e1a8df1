#include "optimize/prompt_curator.h"

#include <gtest/gtest.h>

#include "optimize/spotter.h"
#include "testutil/temp_dir.h"

namespace vornami::optimize {
namespace {

TEST(PromptCuratorTest, MCPMatchScore) {
  struct Case {
    const char* name;
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"mcp__github__create_issue", "please create an issue on github", 3},
      // Stop words and one-byte words never score.
      {"mcp__claude_ai__x_search", "claude ai x search", 1},
      // A plural word also matches its singular form.
      {"mcp__jira__list_tickets", "show the ticket", 1},
      // "bus" is too short to lose its "s".
      {"mcp__x__bus", "bu", 0},
      {"Read", "read the file", 0},
      {"mcp__only", "only", 0},
      // The same word in namespace and action counts twice.
      {"mcp__notes__notes", "notes", 2},
      // A fourth segment stays part of the action.
      {"mcp__a__b__c", "b c", 0},
      {"mcp__a__bb__cc", "bb cc", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(MCPMatchScore(c.name, c.text), c.want) << c.name;
}

TEST(PromptCuratorTest, ToolSignatureAndAnnouncement) {
  const char* schema =
      R"({"type":"object","properties":{"zeta":{"type":"string"},"count":{"type":"integer"},)"
      R"("mode":{"type":"string","enum":["a","b"]},"flag":{"type":"boolean"},"tags":{"type":"array"}},)"
      R"("required":["zeta","count"]})";
  EXPECT_EQ(mcpToolSignature("mcp__x__y", schema),
            R"(mcp__x__y(count=0, zeta="...", [flag=true], [mode="a"|"b"], [tags=[]]))");
  EXPECT_EQ(mcpToolSignature("T", "{}"), "T()");
  EXPECT_EQ(mcpToolSignature("T", "not json"), "T()");
  EXPECT_EQ(mcpToolSignature("T", R"({"properties":{"a":{"type":["string","null"]}}})"), "T()");

  EXPECT_EQ(RenderSuffixRecoverySchema("Lint", "Runs the linter",
                                       R"({"properties":{"path":{"type":"string"}}})"),
            "[vornami] The tool 'Lint' is now available for this conversation. It is NOT in your "
            "tools list — invoke it by writing the call exactly in this format on its own line:\n"
            "Lint([path=\"...\"])\nDescription: Runs the linter");
  EXPECT_EQ(RenderSuffixRecoverySchema("Lint", "", "{}"),
            "[vornami] The tool 'Lint' is now available for this conversation. It is NOT in your "
            "tools list — invoke it by writing the call exactly in this format on its own line:\n"
            "Lint()");
}

TEST(SpotterTest, Threshold) {
  testutil::ScopedEnv env;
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
