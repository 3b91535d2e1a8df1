/*
 * Tests the path checks against a real temporary tree, with a repository and a separate home
 * folder beside it. The relay tests build the buffered events of one call, pass them through
 * correctBufferedToolCall and join the resulting deltas again, as the agent would. The local test
 * does the same with an InferenceResult, where the tool calls and the events must agree
 * afterwards. Further tests call the hint, chunking and rewriting functions directly, among them
 * the rule that folders outside the repository are not listed.
 */
#include "connect/internal/toolpaths.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"

namespace vornami::connect {
namespace {

namespace fs = std::filesystem;
using translatevornami::AccumulatedToolCall;
using translatevornami::AnthropicSSEEvent;
using ::testing::HasSubstr;

AnthropicSSEEvent Ev(std::string name, std::string data, std::string comment = "") {
  return {std::move(name), base::json::Raw::Trusted(std::move(data)), std::move(comment)};
}

// The buffered events of one tool call at block 2, arguments in two deltas.
relayEvents ToolEvents(std::string_view name, std::string_view args) {
  // Each text is dumped as a JSON string, so the quotes inside the arguments are escaped and the
  // halves can sit within the event's own JSON.
  std::string enc = nlohmann::json(std::string(name)).dump();
  std::string a = nlohmann::json(std::string(args.substr(0, args.size() / 2))).dump();
  std::string b = nlohmann::json(std::string(args.substr(args.size() / 2))).dump();
  // The comment-only event between the two deltas shows whether a rewrite keeps events that do not
  // belong to the arguments.
  return {
      Ev("content_block_start",
         R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":)" + enc +
             R"(,"input":{}}})"),
      Ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":)" + a + "}}"),
      Ev("", "", "status note"),
      Ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":)" + b + "}}"),
      Ev("content_block_stop", R"({"type":"content_block_stop","index":2})"),
  };
}

// The arguments the agent will assemble from the events.
std::string Assembled(const relayEvents& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.event != "content_block_delta") continue;
    // This parse throws on malformed data, so a badly built delta fails the test.
    auto d = nlohmann::json::parse(e.data.text());
    out += d["delta"]["partial_json"].get<std::string>();
  }
  return out;
}

// Each test gets its own fresh tree. The key file lies beside the repository and not in it, which
// gives the listing tests a real folder that must stay out of the hints.
class ToolPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteText(repo / "internal" / "app.ts", "x");
    testutil::WriteText(repo / "internal" / "util" / "a.go", "x");
    testutil::WriteText(outside / ".ssh" / "id_ed25519", "PRIVATE");
    view = RepoView{.RepoRoot = repo.string(), .ToDisk = {}};
  }

  // Must stay ahead of repo and outside, since members are initialised in declaration order and
  // both are built from dir.
  testutil::TempDir dir{"paths"};
  fs::path repo = dir / "repo";
  fs::path outside = dir / "home";
  // Optional because correctBufferedToolCall takes it in that form; the functions that need a
  // plain RepoView get it dereferenced.
  std::optional<RepoView> view;
};

// The foreign path shares only its tail, internal/app.ts, with the repository, and that is enough
// for the fuzzy match to find the file.
TEST_F(ToolPathsTest, ForeignPathIsCorrectedInTheEvents) {
  const std::string args = R"({"file_path":"/Users/someone/src/proj/internal/app.ts","path":"/x"})";
  auto [events, note] = correctBufferedToolCall(ToolEvents("Read", args), {"Read", "toolu_1", args}, view);
  const std::string want = (repo / "internal" / "app.ts").string();
  EXPECT_EQ(note, "[path corrected] Read: /Users/someone/src/proj/internal/app.ts → " + want);
  auto got = nlohmann::json::parse(Assembled(events));
  EXPECT_EQ(got["file_path"], want);
  EXPECT_EQ(got["path"], "/x");  // only the first path key
  // Start, the comment, new deltas, stop: the comment keeps its place.
  ASSERT_GE(events.size(), 4u);
  // The new deltas take the place of the first old one, so the status note now follows them and
  // the stop event remains last.
  EXPECT_EQ(events[0].event, "content_block_start");
  EXPECT_EQ(events.back().event, "content_block_stop");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.comment == "status note"; }), 1);
}

// Three ways out without a change: the file exists, the tool is not a checked one, or a checked
// tool has no path argument. The arguments and the number of events must both come back the same.
TEST_F(ToolPathsTest, CallsLeftAlone) {
  const std::string exists = R"({"file_path":")" + (repo / "internal" / "app.ts").string() + R"("})";
  struct Case {
    std::string name, tool, args;
  };
  for (const Case& c : std::vector<Case>{{"existing file", "Read", exists},
                                         {"bash", "Bash", R"({"command":"cat /nope/x"})"},
                                         {"no path", "Grep", R"({"pattern":"x"})"}}) {
    SCOPED_TRACE(c.name);
    auto in = ToolEvents(c.tool, c.args);
    auto [events, note] = correctBufferedToolCall(in, {c.tool, "toolu_1", c.args}, view);
    EXPECT_EQ(note, "");
    EXPECT_EQ(Assembled(events), c.args);
    EXPECT_EQ(events.size(), in.size());
  }
  // Without a view nothing is looked at.
  auto [events, note] = correctBufferedToolCall(ToolEvents("Read", "{}"), {"Read", "t", R"({"file_path":"/a"})"},
                                                std::nullopt);
  EXPECT_EQ(note, "");
}

// The file exists, so the path needs no correction; the rename alone must reach the events, and it
// leaves the note empty.
TEST_F(ToolPathsTest, AliasGetsTheProperName) {
  const std::string exists = R"({"file_path":")" + (repo / "internal" / "app.ts").string() + R"("})";
  auto [events, note] = correctBufferedToolCall(ToolEvents("cat", exists), {"cat", "toolu_1", exists}, view);
  EXPECT_EQ(note, "");
  EXPECT_THAT(events[0].data.text(), HasSubstr(R"("name":"Read")"));
}

// The folder internal exists, so it is listed without climbing. Entries are sorted and folders end
// in a slash, which gives app.ts before util/.
TEST_F(ToolPathsTest, MissingFileGetsTheNearestFolderOfTheRepository) {
  const std::string args = R"({"file_path":")" + (repo / "internal" / "nope.ts").string() + R"("})";
  auto [events, note] = correctBufferedToolCall(ToolEvents("Read", args), {"Read", "toolu_1", args}, view);
  EXPECT_EQ(note, "[GUIDANCE: file not found: nope.ts\nNearest directory: " + (repo / "internal").string() +
                      "\nContents:\n  app.ts\n  util/\nUse these paths with Read/Glob to find the correct file.]");
  // A hint does not alter the call itself.
  EXPECT_EQ(Assembled(events), args);
}

// A remote model must not get folders outside the repository listed.
TEST_F(ToolPathsTest, NoHintOutsideTheRepository) {
  // The first two folders exist on disk, the second reached through "..", so it is the containment
  // test and not a missing folder that must suppress the hint.
  for (std::string path : {(outside / ".ssh" / "missing").string(), (repo / ".." / "home" / ".ssh" / "x").string(),
                           std::string("/etc/vornami-missing/x")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fileNotFoundHint(path, *view), "");
    EXPECT_FALSE(checkSinglePath("Read", path, *view));
  }
  // A link inside the repository that points out of it is not followed.
  fs::create_directory_symlink(outside / ".ssh", repo / "keys");
  // By its text the path lies in the repository; only resolving the link shows that keys leads
  // elsewhere.
  EXPECT_EQ(fileNotFoundHint((repo / "keys" / "missing").string(), *view), "");
}

// 150 bytes split into 64, 64 and 22. In the second input the two-byte character spans bytes 63
// and 64, so the first piece stops at 63 bytes and the character moves whole into the next.
TEST_F(ToolPathsTest, ArgumentPiecesKeepCharactersWhole) {
  auto pieces = chunkArgs(std::string(150, 'a'));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 64u);
  EXPECT_EQ(pieces[1].size(), 64u);
  EXPECT_EQ(pieces[2].size(), 22u);
  pieces = chunkArgs(std::string(63, 'a') + "é" + "b");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(63, 'a'));
  EXPECT_EQ(pieces[1], "éb");
  auto [args, found] = rewritePathInArgs(R"({"z":1,"path":"a","file_path":"b"})", "/new");
  EXPECT_TRUE(found);
  // Of the two path keys only file_path changes, and the dump sorts the members, so z moves to the
  // end.
  EXPECT_EQ(args, R"({"file_path":"/new","path":"a","z":1})");
  EXPECT_FALSE(rewritePathInArgs(R"({"pattern":"x"})", "/new").second);
}

// Two calls in one result: the rewrite of the second must find block 1 and leave the events of
// block 0 alone.
TEST_F(ToolPathsTest, LocalRoadRewritesTheResult) {
  engine::InferenceResult r;
  translate::OllamaToolCall bash, read;
  bash.function.name = "Bash";
  bash.function.arguments = base::json::Raw::Trusted(R"({"command":"ls"})");
  read.function.name = "cat";
  read.function.arguments = base::json::Raw::Trusted(R"({"file_path":"/Users/x/src/proj/internal/app.ts"})");
  r.ToolCalls = {bash, read};
  r.Events = {
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"Bash","input":{}}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"ls\"}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name": "cat","input":{}}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
  };
  auto findings = checkAndRewriteToolPaths(r, *view);
  ASSERT_EQ(findings.size(), 1u);
  const std::string want = (repo / "internal" / "app.ts").string();
  EXPECT_EQ(findings[0].ToolName, "Read");
  EXPECT_EQ(findings[0].NewPath, want);
  EXPECT_EQ(r.ToolCalls[1].function.name, "Read");
  EXPECT_EQ(r.ToolCalls[1].function.arguments.text(), R"({"file_path":")" + want + R"("})");
  // Position 3 still holds the second block's start, because the events before it are neither
  // dropped nor added to.
  EXPECT_THAT(r.Events[3].data, HasSubstr(R"("name": "Read")"));
  EXPECT_EQ(r.Events[1].data, R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"ls\"}"}})");
  std::string assembled;
  for (const auto& e : r.Events) {
    if (e.event != "content_block_delta") continue;
    auto d = nlohmann::json::parse(e.data);
    if (d["index"] == 1) assembled += d["delta"]["partial_json"].get<std::string>();
  }
  // The old delta held only an empty object, so equality shows that the new pieces come from the
  // corrected arguments in ToolCalls.
  EXPECT_EQ(assembled, r.ToolCalls[1].function.arguments.text());
  // An empty root turns the check off before any call is looked at.
  EXPECT_TRUE(checkAndRewriteToolPaths(r, RepoView{}).empty());
}

}  // namespace
}  // namespace vornami::connect
