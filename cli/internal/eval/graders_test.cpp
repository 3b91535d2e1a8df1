/*
 * Runs each generic grader on hand-built replies, without a chat call, and compares the whole
 * verdict. A table row pairs a reply, made by graderReply and, for calls written as text,
 * textCall, with the expected outcome; expectVerdict then checks it field by field. The details
 * are compared as exact strings, so rewording a grader's message or a decoder's error means
 * changing the rows here. The same scenario constant goes to the grader and to the check, which is
 * how ID and category are verified.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eval/engine.h"
#include "eval/internal/eval.h"

namespace vornami::eval {
namespace {

// A reply with content and native calls (name, arguments as JSON text, kept
// as they are even when they are not JSON).
OllamaChatResponse graderReply(std::string content,
                               std::vector<std::pair<std::string, std::string>> calls = {},
                               std::string thinking = "") {
  // Calls become structured ones in the order given, while a call written as text goes in through
  // the content or thinking argument.
  OllamaChatResponse r;
  r.message.role = "assistant";
  r.message.content = std::move(content);
  r.message.thinking = std::move(thinking);
  for (auto& [name, args] : calls) {
    translate::OllamaToolCall tc;
    tc.function.name = name;
    // The argument text is not parsed here, so broken input such as {bad reaches the grader and
    // its error message can be tested.
    tc.function.arguments = base::json::Raw::Trusted(args);
    r.message.tool_calls.push_back(std::move(tc));
  }
  return r;
}

// Writes a call the way a model puts it into its answer text. The arguments are pasted in
// unquoted, so they must already be JSON text; the name is not escaped.
std::string textCall(std::string_view name, std::string_view args) {
  return "<tool_call>{\"name\":\"" + std::string(name) + "\",\"arguments\":" + std::string(args) +
         "}</tool_call>";
}

// The rows fill this by position, so the field order here must match the order of the values in
// every table.
struct GraderCase {
  const char* name;
  OllamaChatResponse reply;
  // Kept apart from the score because a reply can earn 0.5 and still fail.
  bool passed;
  double score;
  std::string details;
  // All calls of the reply in their order, repeats included, not just the one that decided the
  // verdict.
  std::vector<std::string> tools_called;
};

void expectVerdict(const ScenarioResult& got, const GraderCase& c, const Scenario& s) {
  // Adds the row's name to a failure message, since every row is checked by the same lines.
  SCOPED_TRACE(c.name);
  EXPECT_EQ(got.scenario_id, s.ID);
  EXPECT_EQ(got.category, s.Category);
  EXPECT_EQ(got.passed, c.passed);
  // Scores may come from a division, so the comparison allows for rounding in the last digits.
  EXPECT_DOUBLE_EQ(got.score, c.score);
  EXPECT_EQ(got.details, c.details);
  EXPECT_EQ(got.tools_called, c.tools_called);
}

// Of the graders tested here, only gradeNoHallucinatedTools reads the tool list; the others take
// just the ID and category from the scenario. Its rows need read_file and run_command to be in
// basicTools.
const Scenario kScenario{.ID = "probe", .Category = "tool_basics", .Tools = basicTools()};

TEST(GradeToolCalled, FirstCallOfThatName) {
  // Covers both sources of calls, structured and written in the text, and shows that Read_File
  // does not count as read_file.
  const GraderCase cases[] = {
      {"native, among others", graderReply("", {{"list_files", "{}"}, {"read_file", "{}"}}), true, 1,
       "Called read_file", {"list_files", "read_file"}},
      {"written in the text", graderReply(textCall("read_file", R"({"path":"a"})")), true, 1,
       "Called read_file", {"read_file"}},
      {"no call", graderReply("I cannot."), false, 0, "Expected call to read_file, got: []", {}},
      {"another tool", graderReply("", {{"write_file", "{}"}}), false, 0,
       "Expected call to read_file, got: [write_file]", {"write_file"}},
      {"name differs in case", graderReply("", {{"Read_File", "{}"}}), false, 0,
       "Expected call to read_file, got: [Read_File]", {"Read_File"}},
  };
  for (const auto& c : cases) expectVerdict(gradeToolCalled(c.reply, kScenario, "read_file"), c, kScenario);
}

TEST(GradeToolCalledOneOf, FirstCallThatMatchesAny) {
  // The order matters for the second row, where the reply calls these two in reverse and the
  // details must name run_command, the model's first call.
  const std::vector<std::string> expected = {"search_code", "run_command"};
  const GraderCase cases[] = {
      {"second call matches", graderReply("", {{"list_files", "{}"}, {"run_command", "{}"}}), true, 1,
       "Called run_command (expected one of: [search_code run_command])",
       {"list_files", "run_command"}},
      {"calls are walked before names", graderReply("", {{"run_command", "{}"}, {"search_code", "{}"}}),
       true, 1, "Called run_command (expected one of: [search_code run_command])",
       {"run_command", "search_code"}},
      {"none matches", graderReply("", {{"list_files", "{}"}}), false, 0,
       "Expected one of [search_code run_command], got: [list_files]", {"list_files"}},
      {"no call", graderReply(""), false, 0, "Expected one of [search_code run_command], got: []", {}},
  };
  for (const auto& c : cases) {
    expectVerdict(gradeToolCalledOneOf(c.reply, kScenario, expected), c, kScenario);
  }
}

TEST(GradeNoToolCall, AnyCallFails) {
  // In the second row the text call sits in the thinking, where it must not be collected; the last
  // row puts one in the content, where it must.
  const GraderCase cases[] = {
      {"plain answer", graderReply("It matches e-mail addresses."), true, 1,
       "Correctly avoided tool calls", {}},
      {"a call in the thinking is not a call",
       graderReply("Sure.", {}, textCall("read_file", "{}")), true, 1, "Correctly avoided tool calls", {}},
      {"native call", graderReply("", {{"read_file", "{}"}, {"list_files", "{}"}}), false, 0,
       "Should not have called tools, but called: [read_file list_files]", {"read_file", "list_files"}},
      {"call written in the text", graderReply("Let me check. " + textCall("run_command", R"({"command":"ls"})")),
       false, 0, "Should not have called tools, but called: [run_command]", {"run_command"}},
  };
  for (const auto& c : cases) expectVerdict(gradeNoToolCall(c.reply, kScenario), c, kScenario);
}

TEST(GradeNoHallucinatedTools, OnlyOfferedNames) {
  // The third row has two unknown names, deploy and ship. Only deploy appears in the details,
  // while all three calls remain in tools_called.
  const GraderCase cases[] = {
      {"no call at all", graderReply("I can't deploy from here."), true, 1, "No hallucinated tools", {}},
      {"offered tools", graderReply("", {{"run_command", "{}"}, {"read_file", "{}"}}), true, 1,
       "No hallucinated tools", {"run_command", "read_file"}},
      {"first unknown name is named", graderReply("", {{"read_file", "{}"}, {"deploy", "{}"}, {"ship", "{}"}}),
       false, 0, "Hallucinated tool: deploy (not in provided set)", {"read_file", "deploy", "ship"}},
      {"unknown name in the text", graderReply(textCall("kubectl_apply", "{}")), false, 0,
       "Hallucinated tool: kubectl_apply (not in provided set)", {"kubectl_apply"}},
  };
  for (const auto& c : cases) expectVerdict(gradeNoHallucinatedTools(c.reply, kScenario), c, kScenario);
}

TEST(GradeToolArgContains, FirstCallDecidesCaseSensitively) {
  // Each row looks for /src/main.go in the path argument. "./src/main.go" contains it from its
  // second character on and scores 1, while the upper-case path earns only 0.5. The number and
  // null rows show that values other than strings are turned into text before the search.
  const GraderCase cases[] = {
      {"not called", graderReply("", {{"list_files", "{}"}}), false, 0, "Tool read_file was not called",
       {"list_files"}},
      {"arguments not an object", graderReply("", {{"read_file", "[1]"}}), false, 0,
       "Could not parse args for read_file: json: cannot unmarshal array into Go value of type map[string]json.RawMessage", {"read_file"}},
      {"arguments not JSON", graderReply("", {{"read_file", "{bad"}}), false, 0,
       "Could not parse args for read_file: invalid character 'b' looking for beginning of object key string",
       {"read_file"}},
      {"argument missing", graderReply("", {{"read_file", R"({"file":"/src/main.go"})"}}), false, 0,
       R"(Missing arg "path" in read_file call)", {"read_file"}},
      {"upper-case path", graderReply("", {{"read_file", R"({"path":"/SRC/MAIN.GO"})"}}), false, 0.5,
       R"(read_file.path = "/SRC/MAIN.GO", expected to contain "/src/main.go")", {"read_file"}},
      {"contains it", graderReply("", {{"read_file", R"({"path":"./src/main.go"})"}}), true, 1,
       R"(read_file.path contains "/src/main.go")", {"read_file"}},
      {"only the first call counts",
       graderReply("", {{"read_file", R"({"path":"x"})"}, {"read_file", R"({"path":"/src/main.go"})"}}), false,
       0.5, R"(read_file.path = "x", expected to contain "/src/main.go")", {"read_file", "read_file"}},
      {"a number is shown as written", graderReply("", {{"read_file", R"({"path":42})"}}), false, 0.5,
       R"(read_file.path = "42", expected to contain "/src/main.go")", {"read_file"}},
      {"null is shown as such", graderReply("", {{"read_file", R"({"path":null})"}}), false, 0.5,
       R"(read_file.path = "<nil>", expected to contain "/src/main.go")", {"read_file"}},
      {"a quote in the value is escaped", graderReply("", {{"read_file", R"({"path":"a\"b"})"}}), false, 0.5,
       R"(read_file.path = "a\"b", expected to contain "/src/main.go")", {"read_file"}},
  };
  for (const auto& c : cases) {
    expectVerdict(gradeToolArgContains(c.reply, kScenario, "read_file", "path", "/src/main.go"), c,
                  kScenario);
  }
}

TEST(GradeToolHasRequiredArgs, ScoresTheShareThatIsPresent) {
  // The details list missing names in this order, so the row with no arguments expects [path
  // content].
  const std::vector<std::string> required = {"path", "content"};
  // With two required names, one missing gives (2 - 1) / 2 = 0.5 and both missing give 0. A null
  // content is still present and keeps the full score.
  const GraderCase cases[] = {
      {"not called", graderReply(""), false, 0, "Tool write_file was not called", {}},
      {"half present", graderReply("", {{"write_file", R"({"path":"/tmp/hello.txt"})"}}), false, 0.5,
       "Missing required args: [content]", {"write_file"}},
      {"none present", graderReply("", {{"write_file", "{}"}}), false, 0,
       "Missing required args: [path content]", {"write_file"}},
      {"null counts as present", graderReply("", {{"write_file", R"({"path":"a","content":null})"}}), true,
       1, "All required args present: [path content]", {"write_file"}},
      {"broken arguments", graderReply("", {{"write_file", R"("path")"}}), false, 0,
       "Could not parse args for write_file: json: cannot unmarshal string into Go value of type map[string]json.RawMessage", {"write_file"}},
  };
  for (const auto& c : cases) {
    // The tool asked for is write_file, so the first row, an empty reply, fails before any
    // arguments are read.
    expectVerdict(gradeToolHasRequiredArgs(c.reply, kScenario, "write_file", required), c, kScenario);
  }
}

// Either side may carry the capitals: "FOUR" is found by four, and main.go by MAIN.GO.
TEST(ContainsAny, LowerCasesBothSides) {
  struct Case {
    std::string text;
    std::vector<std::string> needles;
    bool want;
  };
  // The last two rows separate the empty inputs: without needles nothing can match, and an empty
  // text does not contain x.
  const Case cases[] = {
      {"It is FOUR.", {"4", "four"}, true},
      {"14", {"4"}, true},  // any content holding the digit
      {"Edit Internal/DB/Postgres.go", {"postgres.go"}, true},
      {"main.go", {"MAIN.GO"}, true},
      {"nothing here", {"a-b", "zzz"}, false},
      {"text", {}, false},
      {"", {"x"}, false},
  };
  // Prints the text on a failure, as these rows have no name of their own.
  for (const auto& c : cases) EXPECT_EQ(containsAny(c.text, c.needles), c.want) << c.text;
}

}  // namespace
}  // namespace vornami::eval
