/*
 * Checks that pretty-printed JSON results shrink and that the large inputs of failed calls become
 * one-line notes. The cases sit on both sides of each size limit and compare whole notes, byte
 * counts included. Every conversation is edited in place through a History, and the tests then
 * read the input, the result and the error flag back from the messages. The store matters only for
 * the wording of a note: the reference appears when the store already holds the failed result.
 */
#include <gtest/gtest.h>

#include "optimize/internal/curator_passes.h"
#include "optimize/internal/test_conversation.h"
#include "optimize/shadow.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

std::string CompactedNote(const Messages& m, std::string_view id) {
  return Member(InputOf(m, id), "_compacted");
}

std::string CommandInput(size_t bytes) {
  // {"command":"..."} is 14 bytes around the command.
  return R"({"command":")" + std::string(bytes - 14, 'x') + R"("})";
}

TEST(TryCompactJSON, CompactsOnlyValidLongerJSON) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"{\n  \"a\": [1, 2],\n  \"b\": \"x y\"\n}", R"({"a":[1,2],"b":"x y"})"},
      {"  \n [ 1,\n 2 ]\n", "[1,2]"},
      {R"({"a":1})", std::nullopt},            // already compact
      {"{ not json }", std::nullopt},
      {"plain text", std::nullopt},
      {"   ", std::nullopt},
      {"\"a string\"  ", std::nullopt},         // begins with neither { nor [
  };
  for (const auto& c : cases) EXPECT_EQ(tryCompactJSON(c.in), c.want) << c.in;
}

TEST(CompactToolResultJSON, StringsAndTextParts) {
  Messages m = {
      Assistant({Call("a", "Bash"), Call("b", "Bash"), Call("c", "Bash")}),
      User({Result("a", "{\n  \"ok\": true\n}"), Result("b", "not json"),
            ResultParts("c", {"[\n 1,\n 2\n]", "plain"})}),
  };
  History h(m);
  // Counts results, not parts: a and c changed. In c only the first part is JSON, and the plain
  // one passes through as it was.
  EXPECT_EQ(compactToolResultJSON(h), 2);
  EXPECT_EQ(ResultOf(m, "a"), R"({"ok":true})");
  EXPECT_EQ(ResultOf(m, "b"), "not json");
  EXPECT_EQ(FindBlock(m, "tool_result", "c").content.text(),
            R"([{"text":"[1,2]","type":"text"},{"text":"plain","type":"text"}])");
}

TEST(CompactErrorResults, ThresholdsAndNotes) {
  struct Case {
    std::string name;
    std::string tool;
    std::string input;
    std::string what;  // what the note says failed; empty: not compacted
  };
  const std::string long_cmd = std::string(120, 'c');
  // A path case has 16 bytes around the path, so 84 letters make 100 and 85 make 101. The limit
  // looks at the whole input, the preview only at the command: the 120-letter command is far below
  // 500 bytes, but its long timeout brings the input to 545, and the note then shows the first 80
  // letters.
  const Case cases[] = {
      {"shell at 500 bytes stays", "Bash", CommandInput(500), ""},
      {"shell at 501 bytes", "Bash", CommandInput(501), std::string(80, 'x') + "... failed"},
      {"long command shows 80 bytes", "bash",
       R"({"command":")" + long_cmd + R"(","timeout":)" + std::string(400, '1') + "}",
       long_cmd.substr(0, 80) + "... failed"},
      {"no command", "Bash", R"({"description":")" + std::string(600, 'd') + R"("})",
       "bash command failed"},
      {"edit at 100 bytes stays", "Edit", R"({"file_path":")" + std::string(84, 'p') + R"("})", ""},
      {"edit at 101 bytes: the note would be longer", "Edit",
       R"({"file_path":")" + std::string(85, 'p') + R"("})", ""},
      {"edit at 200 bytes", "Edit", R"({"file_path":")" + std::string(184, 'p') + R"("})",
       "edit to file failed"},
      {"write", "Write", R"({"content":")" + std::string(200, 'w') + R"("})", "write to file failed"},
      {"other tool", "mcp__db__query", R"({"sql":")" + std::string(600, 's') + R"("})",
       "mcp__db__query call failed"},
  };
  for (const auto& c : cases) {
    Messages m;
    AddCall(m, "t", c.tool, c.input, "Error: it broke", /*is_error=*/true);
    // The store holds the failed result, so the note may name it.
    ShadowStore store(1);
    // Stored before the pass runs, since the pass takes the store as const and cannot add the
    // result itself.
    store.Store("t", c.tool, "Error: it broke", 1);
    History h(m);
    compactErrorResults(h, &store);
    if (c.what.empty()) {
      EXPECT_EQ(InputOf(m, "t"), c.input) << c.name;
    } else {
      EXPECT_EQ(CompactedNote(m, "t"), "<shadow ref=\"t\">" + c.what + " — input: " +
                                           std::to_string(c.input.size()) + " bytes</shadow>")
          << c.name;
    }
    EXPECT_EQ(ResultOf(m, "t"), "Error: it broke") << c.name;
    // Message 1, block 0 is the answer. It is read through a new History so that the check sees
    // the edited messages.
    EXPECT_TRUE(History(m).IsError(1, 0)) << c.name << ": the result still reads as a failure";
    EXPECT_EQ(store.Lookup("t")->Original, "Error: it broke")
        << c.name << ": an input never takes the result's place";
  }
}

TEST(CompactErrorResults, SuccessesStayAndNoStoreMeansNoReference) {
  Messages m;
  AddCall(m, "ok", "Bash", CommandInput(900), "done");
  m.push_back(Assistant({Call("bad", "Bash", CommandInput(600))}));
  // Written as raw JSON so that the flag is present and false. Such a result counts as a success,
  // however its text reads, and the large input of its call stays.
  m.push_back({.role = "user",
               .content = json::Raw::Parse(R"([{"type":"tool_result","tool_use_id":"bad",)"
                                           R"("content":"no","is_error":false}])")
                              .value()});
  AddCall(m, "fail", "Bash", R"({"command":"make)" + std::string(600, ' ') + R"("})", "Error", true);
  History h(m);
  EXPECT_EQ(compactErrorResults(h, nullptr), 1);
  EXPECT_EQ(InputOf(m, "ok"), CommandInput(900));
  EXPECT_EQ(InputOf(m, "bad"), CommandInput(600));
  // The preview is cut at 80 bytes without trimming: 4 for the word and 76 blanks. The size is
  // that of the original input, 14 bytes around a command of 604.
  EXPECT_EQ(CompactedNote(m, "fail"),
            "make" + std::string(76, ' ') + "... failed — input: 618 bytes");

  // A store that holds nothing under the id gets no reference to it either.
  Messages again;
  AddCall(again, "fail", "Bash", CommandInput(600), "Error", true);
  ShadowStore empty(1);
  History h2(again);
  EXPECT_EQ(compactErrorResults(h2, &empty), 1);
  EXPECT_EQ(CompactedNote(again, "fail").find("<shadow"), std::string::npos);
}

}  // namespace
}  // namespace vornami::optimize
