/*
 * Checks the fixtures the evaluation plays: the built-in tool lists and prompts, the ones read
 * from a captured request, and the choice of the newest capture. DefaultFixtures is the baseline.
 * LoadCapturedFixture is expected to replace only what the request body supplies in usable form
 * and to keep the defaults for the rest. Many expectations address tools by index, so reordering a
 * list or changing its length means updating the numbers here. The file-based tests write their
 * input into temporary folders first and then load it by path.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "eval/engine.h"
#include "testutil/temp_dir.h"

namespace vornami::eval {
namespace {

using ::testing::ElementsAre;

// Keeps list order and duplicates, so a matcher on the result checks the order and the number of
// tools as well as the names.
std::vector<std::string> fixtureToolNames(const std::vector<translate::AnthropicTool>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  return names;
}

// The core list must be a prefix of the standard list, and the standard list a prefix of the full
// one: 6, 14 and 47 tools.
TEST(DefaultFixtures, ToolSetsNestInOrder) {
  const Fixtures fx = DefaultFixtures();
  EXPECT_THAT(fixtureToolNames(fx.CoreTools), ElementsAre("Read", "Write", "Edit", "Bash", "Grep", "Glob"));
  // These two are fatal because the loops below index up to 13 and 46; a shorter list has to stop
  // the test here.
  ASSERT_EQ(fx.StandardTools.size(), 14u);
  ASSERT_EQ(fx.FullTools.size(), 47u);
  for (size_t i = 0; i < fx.StandardTools.size(); ++i) {
    // Comparing the serialized form catches a difference in any part that ToJSON writes, not only
    // in the name.
    EXPECT_EQ(fx.FullTools[i].ToJSON(), fx.StandardTools[i].ToJSON()) << i;
    // Indexes 6 to 13 exist only in the two larger lists.
    if (i < 6) {
      EXPECT_EQ(fx.StandardTools[i].ToJSON(), fx.CoreTools[i].ToJSON()) << i;
    }
  }
  // Index 13 is the last standard tool and index 20 the last one before the board tools, so these
  // two names mark the borders between the groups.
  EXPECT_EQ(fx.StandardTools[13].name, "Skill");
  EXPECT_EQ(fx.FullTools[20].name, "TaskStop");
  std::vector<std::string> seen;
  // Indexes 21 to 46 are the 26 board tools that close the full list.
  for (size_t i = 21; i < 47; ++i) {
    const auto& t = fx.FullTools[i];
    EXPECT_TRUE(t.name.starts_with("mcp__kestrow__")) << t.name;
    EXPECT_FALSE(t.description.empty()) << t.name;
    // Board tools describe no property; required lists name one to three.
    auto schema = nlohmann::json::parse(t.input_schema.text());
    for (const auto& [k, prop] : schema["properties"].items()) {
      EXPECT_FALSE(prop.contains("description")) << t.name << "." << k;
    }
    // The key is absent when a tool requires nothing, so the bounds apply only where it exists.
    if (schema.contains("required")) {
      EXPECT_GE(schema["required"].size(), 1u) << t.name;
      EXPECT_LE(schema["required"].size(), 3u) << t.name;
    }
    seen.push_back(t.name);
  }
  // std::unique only drops equal neighbours, so the names must be sorted first; it returns the end
  // iterator exactly when no name occurs twice.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "duplicate board tool";

  EXPECT_EQ(fx.MinimalSystemPrompt,
            "You are a coding assistant. Use tools to help the user with software engineering tasks.");
  // Exact byte lengths, so an edit to either prompt needs a new number here and in the captured
  // cases below that fall back to the defaults.
  EXPECT_EQ(fx.RealisticSystemPrompt.size(), 1138u);
  EXPECT_EQ(fx.FullSystemPrompt.size(), 2559u);
  for (const char* section : {"# Using your tools", "# Doing tasks", "# Committing changes with git",
                              "# Tone and style"}) {
    EXPECT_NE(fx.RealisticSystemPrompt.find(section), std::string::npos) << section;
    EXPECT_NE(fx.FullSystemPrompt.find(section), std::string::npos) << section;
  }
  EXPECT_NE(fx.FullSystemPrompt.find("# System"), std::string::npos);
}

// Compares raw schema text instead of parsed JSON, so key order and spacing count. Passing a
// schema through nlohmann::json, which sorts keys by default, would put "properties" before "type"
// and fail here.
TEST(DefaultFixtures, SchemasAreSentAsWritten) {
  const Fixtures fx = DefaultFixtures();
  // Index 2 is Edit. Its only optional property is "replace_all", which carries a default and is
  // left out of "required".
  EXPECT_EQ(fx.CoreTools[2].input_schema.text(),
            R"({"type":"object","properties":{)"
            R"("file_path":{"type":"string","description":"The absolute path to the file to modify"},)"
            R"("old_string":{"type":"string","description":"The text to replace"},)"
            R"("new_string":{"type":"string","description":"The text to replace it with"},)"
            R"("replace_all":{"type":"boolean","description":"Replace all occurrences","default":false}},)"
            R"("required":["file_path","old_string","new_string"]})");
  EXPECT_EQ(fx.CoreTools[4].input_schema.text(),
            R"({"type":"object","properties":{)"
            R"("pattern":{"type":"string","description":"The regular expression pattern to search for"},)"
            R"("path":{"type":"string","description":"File or directory to search in"},)"
            R"("glob":{"type":"string","description":"Glob pattern to filter files"},)"
            R"("output_mode":{"type":"string","enum":["content","files_with_matches","count"]}},)"
            R"("required":["pattern"]})");
  EXPECT_EQ(fx.CoreTools[5].description,
            "Fast file pattern matching tool that works with any codebase size. Supports glob "
            "patterns like \"**/*.js\".");
  // No properties, nothing required: no "required" key.
  EXPECT_EQ(fx.StandardTools[11].name, "TaskList");
  EXPECT_EQ(fx.StandardTools[11].input_schema.text(), R"({"type":"object","properties":{}})");
  // Indexes 17 and 18 lie past the 14 standard tools, so these schemas are reachable only through
  // the full list.
  EXPECT_EQ(fx.FullTools[17].input_schema.text(),
            R"({"type":"object","properties":{"questions":{"type":"array","items":{"type":"object"}}},)"
            R"("required":["questions"]})");
  // A property may exist while nothing is required; the "required" key is then left out instead of
  // being written as an empty list.
  EXPECT_EQ(fx.FullTools[18].input_schema.text(),
            R"({"type":"object","properties":{"name":{"type":"string"}}})");

  // Fresh lists every call.
  Fixtures a = DefaultFixtures();
  a.CoreTools.clear();
  EXPECT_EQ(DefaultFixtures().CoreTools.size(), 6u);
}

// Returns n minimal tools named t0 to t(n-1) as JSON text, ready to be spliced into a request
// body; n of 0 gives an empty list.
std::string toolsJSON(int n) {
  nlohmann::json tools = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    tools.push_back({{"name", "t" + std::to_string(i)},
                     {"description", "d"},
                     {"input_schema", {{"type", "object"}}}});
  }
  return tools.dump();
}

TEST(LoadCapturedFixture, TakesToolsAndPromptOfACapturedRequest) {
  testutil::TempDir dir("fixture");
  // Longer than the 3000 bytes expected for the realistic prompt, so the cut shows up in the
  // sizes.
  const std::string prompt(5000, 'p');
  const Fixtures defaults = DefaultFixtures();

  struct Case {
    std::string name;
    std::string body;
    // Expected tool counts: all captured tools in the full list, at most 14 in the standard one
    // and at most 6 in the core one.
    size_t full, standard, core;
    size_t full_prompt, realistic_prompt;
  };
  // Tools and prompt fall back separately: three tools without a system text give 3, 3, 3 tools
  // but the default prompt lengths 2559 and 1138. An empty or wrongly shaped member counts as
  // absent and does not make the load fail.
  const Case cases[] = {
      {"ten tools, long prompt",
       R"({"model":"m","tools":)" + toolsJSON(10) + R"(,"system":")" + prompt + R"("})", 10, 10, 6,
       5000, 3000},
      {"twenty tools, short prompt", R"({"tools":)" + toolsJSON(20) + R"(,"system":"short"})", 20, 14, 6,
       5, 5},
      {"three tools", R"({"tools":)" + toolsJSON(3) + "}", 3, 3, 3, 2559, 1138},
      {"neither", R"({"model":"m","messages":[]})", 47, 14, 6, 2559, 1138},
      {"empty tool list and prompt", R"({"tools":[],"system":""})", 47, 14, 6, 2559, 1138},
      {"tools not a list", R"({"tools":{"name":"x"}})", 47, 14, 6, 2559, 1138},
      {"tool without a schema-like shape", R"({"tools":[{"name":5}]})", 47, 14, 6, 2559, 1138},
      {"system as text blocks", R"({"system":[{"type":"text","text":"hi"}]})", 47, 14, 6, 2559, 1138},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is rewritten for each case, so every load has to read it afresh.
    const auto path = dir / "request.json";
    testutil::WriteText(path, c.body);
    auto fx = LoadCapturedFixture(path);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(fx.has_value());
    EXPECT_EQ(fx->FullTools.size(), c.full);
    EXPECT_EQ(fx->StandardTools.size(), c.standard);
    EXPECT_EQ(fx->CoreTools.size(), c.core);
    EXPECT_EQ(fx->FullSystemPrompt.size(), c.full_prompt);
    EXPECT_EQ(fx->RealisticSystemPrompt.size(), c.realistic_prompt);
    // The minimal prompt stays the built-in one even when the capture brings its own system text.
    EXPECT_EQ(fx->MinimalSystemPrompt, defaults.MinimalSystemPrompt);
  }
}

// A wrongly shaped member falls back to the defaults, but a wrong top level, unreadable JSON, a
// missing path or a folder gives no fixture at all.
TEST(LoadCapturedFixture, NothingForWhatIsNotAnObject) {
  testutil::TempDir dir("fixture");
  // The inner object would load on its own; the enclosing array is what rules it out.
  testutil::WriteText(dir / "array.json", R"([{"tools":[]}])");
  testutil::WriteText(dir / "text.json", "not json");
  std::filesystem::create_directories(dir / "folder");
  EXPECT_FALSE(LoadCapturedFixture(dir / "array.json").has_value());
  EXPECT_FALSE(LoadCapturedFixture(dir / "text.json").has_value());
  EXPECT_FALSE(LoadCapturedFixture(dir / "missing.json").has_value());
  EXPECT_FALSE(LoadCapturedFixture(dir / "folder").has_value());
}

TEST(FindLatestCapture, LastEntryInNameOrder) {
  testutil::TempHome home;
  EXPECT_EQ(FindLatestCapture(), std::filesystem::path());  // no capture folder

  const auto root = capture::CaptureRoot();
  std::filesystem::create_directories(root);
  EXPECT_EQ(FindLatestCapture(), std::filesystem::path());  // empty folder

  // The names begin with a zero-padded time, largest unit first, so text order is also time order,
  // and the suffix matters only between equal times.
  std::filesystem::create_directories(root / "2026-01-02T10-00-00_m_aaaaaaaa");
  // No call creates this folder beforehand, so the line relies on WriteText to make it.
  testutil::WriteText(root / "2026-01-01T09-00-00_m_bbbbbbbb" / "session.json", "{}");
  std::filesystem::create_directories(root / "2026-03-01T08-00-00_m_cccccccc");
  const auto latest = FindLatestCapture();
  EXPECT_EQ(latest, root / "2026-03-01T08-00-00_m_cccccccc");
  // Session captures are folders: they are no request to load.
  EXPECT_FALSE(LoadCapturedFixture(latest).has_value());
}

}  // namespace
}  // namespace vornami::eval
