/*
 * Checks which findings validateToolArgs reports for Grep and Edit calls and which log lines are
 * made from them. A table feeds in one call at a time and compares the exact issue text, with
 * nullptr standing for no finding. A second test passes three calls together to pin the position
 * that each finding carries, then hands those findings to logToolValidations and reads the
 * captured log. Both tests build their input with Call, from a tool name and a JSON text.
 */
#include "connect/internal/toolargs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/log_capture.h"

namespace vornami::connect {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

translate::OllamaToolCall Call(std::string name, std::string_view args) {
  translate::OllamaToolCall c;
  c.function.name = std::move(name);
  c.function.arguments = base::json::Raw::Parse(args).value();
  return c;
}

// A null or missing pattern counts as empty, while a number, an array or a string that merely
// holds JSON text yields no finding. Blanks around old_string do not count towards its length, so
// an x between two spaces has length 1. Tool names match by case, so a lower-case edit with an
// empty old_string goes unreported.
TEST(ValidateToolArgsTest, Rules) {
  struct Case {
    const char* name;
    translate::OllamaToolCall call;
    const char* issue;  // nullptr: no finding
  } cases[] = {
      {"grep ok", Call("Grep", R"({"pattern":"a|b"})"), nullptr},
      {"grep empty", Call("Grep", R"({"pattern":""})"), "empty pattern"},
      {"grep missing", Call("Grep", R"({"path":"src"})"), "empty pattern"},
      {"grep null", Call("Grep", R"({"pattern":null})"), "empty pattern"},
      {"edit too short", Call("Edit", R"({"file_path":"a","old_string":" x ","new_string":"y"})"),
       "old_string too short (1 chars) — likely matches multiple locations"},
      {"edit blanks only", Call("Edit", R"({"file_path":"a","old_string":"   ","new_string":"y"})"),
       "old_string too short (0 chars) — likely matches multiple locations"},
      {"edit empty", Call("Edit", R"({"file_path":"a","old_string":"","new_string":"y"})"), "empty old_string"},
      {"edit line feed is long enough", Call("Edit", R"({"file_path":"a","old_string":"a\nb","new_string":"c"})"),
       nullptr},
      {"edit unchanged", Call("Edit", R"({"file_path":"a","old_string":"a\nb","new_string":"a\nb"})"),
       "old_string equals new_string — no change"},
      {"edit fine", Call("Edit", R"({"file_path":"a","old_string":"return x;","new_string":"return y;"})"),
       nullptr},
      {"lower-case name", Call("edit", R"({"old_string":""})"), nullptr},
      {"other tool", Call("Read", R"({"pattern":""})"), nullptr},
      {"string holding an object", Call("Grep", R"("{\"pattern\":\"\"}")"), nullptr},
      {"number as pattern", Call("Grep", R"({"pattern":5})"), nullptr},
      {"array", Call("Edit", R"([1])"), nullptr},
  };
  for (const auto& c : cases) {
    auto got = validateToolArgs({c.call});
    if (c.issue == nullptr) {
      EXPECT_THAT(got, ::testing::IsEmpty()) << c.name;
    } else {
      // ASSERT ends the test here, because got[0] below must not be read from an empty list.
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].Issue, c.issue) << c.name;
      EXPECT_EQ(got[0].ToolName, c.call.function.name) << c.name;
    }
  }
}

TEST(ValidateToolArgsTest, InvalidRegexCarriesTheCompilersMessage) {
  auto got = validateToolArgs({Call("Read", R"({"file_path":"x"})"), Call("Grep", R"({"pattern":"("})"),
                               Call("Edit", R"({"old_string":"","new_string":"x"})")});
  ASSERT_EQ(got.size(), 2u);
  // ToolIdx is the zero-based position in the input and counts calls without findings: Read at 0
  // is silent, so Grep reports 1 and Edit 2.
  EXPECT_EQ(got[0].ToolIdx, 1);
  EXPECT_THAT(got[0].Issue, StartsWith("invalid regex: "));
  // The prefix is 15 characters long; the rest is the regex compiler's own message, which the hint
  // must repeat unchanged.
  std::string error = got[0].Issue.substr(15);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(got[0].Hint, "The pattern \"(\" is not valid regex: " + error +
                             ". Escape special characters with backslash.");
  EXPECT_EQ(got[1].ToolIdx, 2);
  EXPECT_EQ(got[1].Hint,
            "Edit requires old_string to identify what to replace. Provide the exact text to find.");

  testutil::LogCapture log;
  EXPECT_TRUE(logToolValidations(got));
  EXPECT_FALSE(logToolValidations({}));
  EXPECT_THAT(log.Lines(), ElementsAre("[local] tool validation: Grep — " + got[0].Issue,
                                       "[local] tool validation: Edit — empty old_string"));
}

}  // namespace
}  // namespace vornami::connect
