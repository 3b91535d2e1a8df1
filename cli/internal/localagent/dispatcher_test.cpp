/*
 * Checks the sub-agent's tool definitions, the three file resolvers, the pre-read, the user
 * message and the turn cap. The resolvers run on real temporary folders, and most Grep tests start
 * the system's grep; one uses a fake runner to look at the arguments alone. The pre-read and
 * interceptor tests pass in their own resolve function, so they touch no files. Dispatch itself is
 * not called here.
 */
#include "localagent/localagent.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "localagent/projectfs.h"
#include "engine/subagent.h"
#include "testutil/fake_runner.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace vornami::localagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string NumberedLines(int n, bool final_newline) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "line " + std::to_string(i);
    if (i < n || final_newline) out += '\n';
  }
  return out;
}

// The first check compares the whole JSON text, so a change in key order, parameter order or
// wording fails it.
TEST(SubAgentToolsTest, DefinitionsByAllowList) {
  EXPECT_EQ(subAgentTools({"Read"}),
            R"([{"name":"Read","description":"Read a file","input_schema":{"type":"object",)"
            R"("properties":{"file_path":{"type":"string","description":"Absolute path to file"},)"
            R"("limit":{"type":"integer","description":"Number of lines"},)"
            R"js("offset":{"type":"integer","description":"Start line (0-based)"}},)js"
            R"("required":["file_path"]}}])");
  EXPECT_THAT(parseToolNames(subAgentTools({})), ElementsAre("Read", "Glob", "Grep"));
  // The order comes from the built-in tool list, not from the allowlist.
  EXPECT_THAT(parseToolNames(subAgentTools({"Grep", "Read"})), ElementsAre("Read", "Grep"));
  // An allowlist without any known name gives null, which the next check reads back as no tools.
  EXPECT_EQ(subAgentTools({"Bash"}), "null");
  EXPECT_THAT(parseToolNames("null"), IsEmpty());
  auto tools = parseAnthropicTools(subAgentTools({"Glob"}));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "Glob");
  // Pins the prompt's length in bytes, so any edit that changes its length has to be repeated
  // here; the dash in it takes three bytes in UTF-8.
  EXPECT_EQ(reportFromContentPrompt().size(), 403u);
  EXPECT_THAT(subAgentSystemPrompt("Plan"), StartsWith("You are a planning assistant."));
  // Types are case-sensitive, so a lower-case "explore" falls through to the general prompt.
  EXPECT_THAT(subAgentSystemPrompt("explore"), StartsWith("You are a helpful coding assistant."));
}

TEST(CapResultTest, CutsAtTheLimit) {
  // The marker is added after the 8192 kept bytes and does not count towards them.
  EXPECT_EQ(capResult(std::string(10000, 'x'), 8192), std::string(8192, 'x') + "\n[truncated]");
  EXPECT_EQ(capResult("short", 8192), "short");
}

// Gives each test a small project and a second folder beside it. The second one holds a file that
// the tools must not reveal.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same twelve lines with and without a final line feed, which must be counted alike.
    testutil::WriteText(root_ / "twelve.txt", NumberedLines(12, true));
    testutil::WriteText(root_ / "twelve_open.txt", NumberedLines(12, false));
    // Longer than the default limit of 200 lines, so that a plain Read is cut.
    testutil::WriteText(root_ / "long.md", NumberedLines(250, true));
    // The second line gives the Grep test a text that looks like an option.
    testutil::WriteText(root_ / "src/a.go", "package a\n// -v flag\nfunc A() {}\n");
    testutil::WriteText(root_ / "src/b.go", "package b\n");
    testutil::WriteText(root_ / "src/c.py", "def a(): pass\n");
    testutil::WriteText(outside_ / "secret.go", "package secret // TOKEN\n");
  }
  std::string Read(std::string_view input) { return resolveReadFS(root_.path(), input); }
  std::string Glob(std::string_view input) { return resolveGlobFS(root_.path(), input); }
  // Passes no runner, so the default one starts the real grep.
  std::string Grep(std::string_view input) { return resolveGrepFS(root_.path(), input); }

  testutil::TempDir root_{"project"};
  testutil::TempDir outside_{"outside"};
};

TEST_F(FileToolsTest, ReadNumbersLinesFromAnOffset) {
  for (const char* file : {"twelve.txt", "twelve_open.txt"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Read(fmt::format(R"({{"file_path":"{}","offset":10,"limit":5}})", file)),
              "11\tline 11\n12\tline 12\n");
    // Twelve lines have offsets 0 to 11, so 12 is the first one past the end.
    EXPECT_EQ(Read(fmt::format(R"({{"file_path":"{}","offset":12}})", file)),
              "File has 12 lines, offset 12 is past end");
  }
  // The negative offset is raised to 0. The blank line arises because the printed line ends in a
  // line feed and the note starts with one.
  EXPECT_EQ(Read(R"({"file_path":"twelve.txt","offset":-3,"limit":1})"), "1\tline 1\n\n... (11 more lines)");
  std::string whole = Read(R"({"file_path":"long.md"})");  // 200 lines by default
  EXPECT_THAT(whole, StartsWith("1\tline 1\n"));
  EXPECT_THAT(whole, HasSubstr("200\tline 200\n\n... (50 more lines)"));
  // An absolute path is accepted as long as it lies inside the project.
  EXPECT_EQ(Read((root_ / "src/b.go").string().insert(0, R"({"file_path":")") + "\"}"),
            "1\tpackage b\n");

  EXPECT_EQ(Read("{}"), "Error: missing file_path parameter");
  // Input that is not JSON gets the same answer as a missing parameter.
  EXPECT_EQ(Read("not json"), "Error: missing file_path parameter");
  EXPECT_EQ(Read(R"({"file_path":"nope.txt"})"),
            "Error reading file: open nope.txt: No such file or directory");
}

TEST_F(FileToolsTest, ReadStaysInsideTheProject) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that does not
  // rule it out could hang this test.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // The link lies inside the project but its target does not, so checking the name alone would let
  // it through.
  fs::create_symlink(outside_ / "secret.go", root_ / "link.go");
  const std::string secret = (outside_ / "secret.go").string();
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {secret, "outside the project folder"},
      {"link.go", "outside the project folder"},
      {"../" + outside_.path().filename().string() + "/secret.go", "outside the project folder"},
      {"/dev/zero", "outside the project folder"},
      {"fifo", "not a regular file"},
      {"src", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got = Read(R"({"file_path":")" + c.path + "\"}");
    EXPECT_THAT(got, StartsWith("Error reading file: "));
    EXPECT_THAT(got, HasSubstr(c.why));
    // Besides the right reason, the answer must not contain any of the file's text.
    EXPECT_THAT(got, ::testing::Not(HasSubstr("TOKEN")));
  }
}

TEST_F(FileToolsTest, GlobMatchesInsideTheProject) {
  // The path and the pattern are joined, and the matches are shown relative to the project's root.
  EXPECT_EQ(Glob(R"({"pattern":"*.go","path":"src"})"), "src/a.go\nsrc/b.go");
  EXPECT_EQ(Glob(R"({"pattern":"src/*"})"), "src/a.go\nsrc/b.go\nsrc/c.py");
  EXPECT_EQ(Glob(R"({"pattern":"*.rs"})"), "No files matched the pattern.");
  EXPECT_EQ(Glob(R"({"path":"src"})"), "Error: missing pattern parameter");
  // Matches outside the project, or behind a link that leads out, are left out.
  fs::create_symlink(outside_ / "secret.go", root_ / "src/z.go");
  EXPECT_EQ(Glob(R"({"pattern":"*.go","path":"src"})"), "src/a.go\nsrc/b.go");
  // The pattern climbs out of the project and could match the file in the second folder; filtering
  // the matches leaves nothing, which reads like an ordinary miss.
  EXPECT_EQ(Glob(R"({"pattern":"../*/secret.go"})"), "No files matched the pattern.");
  EXPECT_EQ(Glob(R"({"pattern":")" + (outside_ / "*").string() + "\"}"),
            "No files matched the pattern.");

  // Two-digit numbers keep the sorted order equal to the numeric order, so the cut after 50
  // matches falls right after f49.
  for (int i = 0; i < 53; ++i) testutil::WriteText(root_ / fmt::format("many/f{:02}.txt", i), "");
  std::string many = Glob(R"({"pattern":"many/*.txt"})");
  EXPECT_THAT(many, StartsWith("many/f00.txt\nmany/f01.txt\n"));
  EXPECT_THAT(many, HasSubstr("many/f49.txt\n... (3 more matches)"));
}

TEST_F(FileToolsTest, GrepRunsTheSystemGrep) {
  // Compares only the length, because a recursive grep does not promise the order in which it
  // visits the files.
  EXPECT_EQ(Grep(R"({"pattern":"package","path":"src"})").size(),
            std::string("src/a.go:1:package a\nsrc/b.go:1:package b\n").size());
  EXPECT_THAT(Grep(R"({"pattern":"package","path":"src"})"), HasSubstr("src/a.go:1:package a\n"));
  // A pattern that begins with a dash is searched for, not read as an option.
  EXPECT_EQ(Grep(R"({"pattern":"-v flag"})"), "./src/a.go:2:// -v flag\n");
  // The given filter replaces the default extensions, and files_with_matches prints names without
  // lines. The "./" comes from the default path ".".
  EXPECT_EQ(Grep(R"({"pattern":"def","glob":"*.py","output_mode":"files_with_matches"})"),
            "./src/c.py\n");
  testutil::WriteText(root_ / "notes.txt", "needle\n");
  EXPECT_EQ(Grep(R"({"pattern":"needle"})"), "No matches found.");  // *.txt is not searched by default
  // The same search finds the file once the filter names its extension.
  EXPECT_EQ(Grep(R"({"pattern":"needle","glob":"*.txt"})"), "./notes.txt:1:needle\n");
  EXPECT_EQ(Grep(R"({"pattern":""})"), "Error: missing pattern parameter");
  // The path is refused before grep is started, so the message is about opening it and not about
  // an exit status.
  EXPECT_THAT(Grep(R"({"pattern":"TOKEN","path":")" + outside_.path().string() + "\"}"),
              StartsWith("Grep error: open "));
  // After JSON decoding the pattern is a\( which opens a group in grep's basic syntax and never
  // closes it; grep reports that with exit status 2.
  EXPECT_THAT(Grep(R"({"pattern":"a\\(","path":"src"})"), StartsWith("Grep error: exit status 2"));

  // Exactly 100 matching lines sit at the cap and must come back without a note; the three added
  // next make 103.
  testutil::WriteText(root_ / "hundred/a.md", NumberedLines(100, true));
  EXPECT_EQ(Grep(R"({"pattern":"line","path":"hundred"})").find("more lines"), std::string::npos);
  testutil::WriteText(root_ / "hundred/b.md", NumberedLines(3, true));
  std::string cut = Grep(R"({"pattern":"line","path":"hundred"})");
  EXPECT_TRUE(cut.ends_with("\n... (3 more lines)")) << cut;
}

// The recorded arguments are what is checked here; nothing is searched.
TEST(GrepArgvTest, PatternAndPathAreNeverOptions) {
  testutil::TempDir root("project");
  fs::create_directory(root / "-rf");
  testutil::FakeRunner runner;
  (void)resolveGrepFS(root.path(), R"({"pattern":"--help","path":"-rf","glob":"*.c"})", runner);
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The pattern follows "-e" and the path follows "--", so neither can act as an option even
  // though both begin with a dash. The caller's filter is the only --include.
  EXPECT_THAT(calls[0].argv, ElementsAre("grep", "-rn", "-D", "skip", "--include=*.c", "-e",
                                         "--help", "--", "-rf"));
  EXPECT_GT(calls[0].timeout.count(), 0);
}

TEST(PrereadTest, NamedFilesOnceEach) {
  std::vector<std::string> asked;
  // Gives the three kinds of answer the pre-read must tell apart: a long text, an error text, and
  // a tool that was not handled.
  FSResolveFunc resolve = [&](std::string_view tool, std::string_view input) {
    asked.push_back(std::string(tool) + " " + std::string(input));
    if (input.find("README.md") != std::string_view::npos) {
      return std::pair<std::string, bool>(std::string(9000, 'r'), true);
    }
    if (input.find("bad.txt") != std::string_view::npos) return std::pair<std::string, bool>("Error reading file: x", true);
    return std::pair<std::string, bool>("", false);
  };
  auto files = prereadNamedFiles("Compare README.md with docs/setup.txt, bad.txt and README.md.", resolve);
  // README.md appears twice in the prompt, the second time with a full stop, yet it is asked for
  // once. Names are asked for in the order they appear.
  EXPECT_THAT(asked, ElementsAre(R"(Read {"file_path":"README.md"})",
                                 R"(Read {"file_path":"docs/setup.txt"})",
                                 R"(Read {"file_path":"bad.txt"})"));
  // The error text and the unhandled answer are dropped, which leaves README.md, cut from 9000 to
  // 8192 bytes.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Path, "README.md");
  EXPECT_EQ(files[0].Content.size(), 8192u);

  optimize::CulledShadowItem item;
  item.ToolName = "Read";
  // Differs from the content's length of 250 on purpose, to show that the message prints this
  // field.
  item.Size = 300;
  item.Content = std::string(250, 'c');
  auto msgs = buildSubAgentUserContent("Find it.", {{.Path = "a.md", .Content = "hello"}}, {item});
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].role, "user");
  auto blocks = nlohmann::json::parse(msgs[0].content.text());
  EXPECT_EQ(blocks[0]["type"], "text");
  // The item is cut to 200 bytes plus "...", the task follows its label, and the file comes last
  // under its heading.
  EXPECT_EQ(blocks[0]["text"], "Context from the parent conversation:\n- Read (300 bytes): " +
                                   std::string(200, 'c') + "...\n\nTask: Find it.\n\n## a.md\nhello");
  // Without context items there is no "Task: " label either.
  EXPECT_EQ(nlohmann::json::parse(buildSubAgentUserContent("Only.", {}, {})[0].content.text())[0]["text"],
            "Only.");
}

TEST(FilesystemToolInterceptorTest, AnswersUpToTheTurnCap) {
  FSResolveFunc resolve = [](std::string_view tool, std::string_view) {
    if (tool == "Bash") return std::pair<std::string, bool>("", false);
    return std::pair<std::string, bool>(std::string(10000, 'x'), true);
  };
  auto intercept = filesystemToolInterceptor(std::make_shared<int64_t>(0), 3, resolve);
  auto ctx = base::Context::Background();
  translate::AnthropicRequest req;
  engine::InferenceResult none;
  // A result without tool calls is declined before the counter moves, so the three turns below are
  // all still available.
  EXPECT_FALSE(intercept(ctx, none, req));

  engine::InferenceResult calls;
  // Bash is unknown to this resolver, so each turn has two calls to answer and one to pass over.
  calls.ToolCalls = {
      {.function = {.name = "Read", .arguments = *base::json::Raw::Parse(R"({"file_path": "a"})")}},
      {.function = {.name = "Bash", .arguments = *base::json::Raw::Parse(R"({"command":"ls"})")}},
      {.function = {.name = "Read", .arguments = *base::json::Raw::Parse(R"({"file_path":"b"})")}},
  };
  for (int turn = 1; turn <= 3; ++turn) EXPECT_TRUE(intercept(ctx, calls, req)) << turn;
  ASSERT_EQ(req.messages.size(), 12u);  // two answered calls per turn, two messages each
  auto use = nlohmann::json::parse(req.messages[0].content.text());
  EXPECT_EQ(use, nlohmann::json::parse(
                     R"([{"type":"tool_use","id":"toolu_sa_Read_1","name":"Read","input":{"file_path":"a"}}])"));
  // Message 2 belongs to the second Read, which shows that Bash between them added nothing.
  EXPECT_EQ(nlohmann::json::parse(req.messages[2].content.text())[0]["id"], "toolu_sa_Read_1");
  auto result = nlohmann::json::parse(req.messages[1].content.text());
  EXPECT_EQ(result[0]["content"], std::string(8192, 'x') + "\n[truncated]");
  // Each turn adds four messages, so index 8 is the first of turn 3, and the id carries that
  // number.
  EXPECT_EQ(nlohmann::json::parse(req.messages[8].content.text())[0]["id"], "toolu_sa_Read_3");

  // The fourth round exceeds the cap of 3: it is declined, logged once, and leaves the request
  // unchanged.
  testutil::LogCapture log;
  EXPECT_FALSE(intercept(ctx, calls, req));
  EXPECT_EQ(req.messages.size(), 12u);
  EXPECT_THAT(log.LinesWith("[subagent-tools]"),
              ElementsAre("[subagent-tools] turn cap reached (3), stopping tool loop"));
}

}  // namespace
}  // namespace vornami::localagent
