/*
 * Exercises the sectioner on small prompts put together from sized chapters and on one generated
 * agent request, then the title table, the environment reader and the minimal prompt by
 * themselves. Chapter and Prompt build the text, and Section wraps it in a request, runs the stage
 * and hands back the context, the deferred map and the decoded system text. Filler sizes matter,
 * because the stage ignores prompts under 2000 bytes. Unless a test passes a larger limit,
 * chapters that are neither core nor deferrable are dropped.
 */
#include "optimize/sectioner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "optimize/internal/test_helpers.h"
#include "optimize/pipeline.h"
#include "testutil/agent_request.h"
#include "testutil/matchers.h"

namespace vornami::optimize {
namespace {

namespace json = base::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ContextOf;
using testing::Msg;
using testing::Names;

// A chapter "# <title>" with a body that brings it to about `bytes`.
std::string Chapter(std::string_view title, size_t bytes = 300) {
  // Whole lines of 26 bytes are added, so the result can pass `bytes` by up to 25 and, with the
  // default size, ends in a newline. The exact comparisons below rely on that newline.
  std::string text = fmt::format("# {}\n", title);
  while (text.size() < bytes) text += "- a rule of this chapter.\n";
  return text;
}

// The newline put before each chapter completes the "\n# " at which the sectioner cuts. With the
// default preamble, piece 0 is therefore "You are an agent.\n", and the blank line between
// chapters belongs to the separator.
std::string Prompt(const std::vector<std::string>& chapters, std::string_view preamble = "You are an agent.\n") {
  std::string text(preamble);
  for (const auto& c : chapters) text += "\n" + c;
  return text;
}

// Each run gets a fresh map of its own unless Section is handed a store, so topics do not leak
// from one test case into the next.
struct Sectioned {
  RequestContext ctx{};
  std::shared_ptr<DeferredSectionMap> deferred = std::make_shared<DeferredSectionMap>();
  std::string system{};  // the new system text
};

// Runs the sectioner over `system` with the given messages and settings.
Sectioned Section(const std::string& system, const std::vector<std::string>& user_texts = {"hello"},
            int64_t max_tokens = 0, std::shared_ptr<DeferredSectionMap> store = nullptr) {
  // Roles alternate by index, beginning with the user, so the second and fourth texts are sent as
  // assistant messages.
  std::string messages;
  for (size_t i = 0; i < user_texts.size(); ++i) {
    messages += fmt::format(R"({}{{"role":"{}","content":{}}})", i ? "," : "",
                            i % 2 ? "assistant" : "user", json::Quote(user_texts[i]));
  }
  Sectioned r{.ctx = ContextOf(fmt::format(R"({{"model":"m","system":{},"messages":[{}]}})",
                                     json::Quote(system), messages))};
  if (store) r.deferred = store;
  // A max_tokens of 0 gives a budget below the 30000 limit, which is why most tests see the other
  // chapters disappear.
  OptimizeConfig cfg;
  cfg.SystemPromptSectioning = true;
  cfg.ContextMaxTokens = max_tokens;
  // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile in
  // a function that returns one.
  EXPECT_THAT(SystemPromptSectioner(r.deferred).Apply(r.ctx, cfg), testutil::IsOk());
  // If the stage left something other than a JSON string, the placeholder makes the caller's
  // comparison fail with readable text instead of dereferencing an empty result.
  auto text = json::DecodeString(r.ctx.System.text());
  r.system = text ? *text : "(not a string)";
  return r;
}

TEST(SystemPromptSectioner, SizeAndChapterBoundaries) {
  // 1999 bytes stay whole; 2000 bytes with a chapter are cut.
  std::string small = Prompt({Chapter("Doing tasks"), Chapter("Code style")});
  // The dots fill the last chapter up to exactly 1999 bytes. The count is unsigned, so the two
  // chapters must together stay shorter than that.
  small += std::string(1999 - small.size(), '.');
  EXPECT_EQ(Section(small).system, small);
  // One byte more reaches the minimum, and the chapter that is neither core nor deferrable goes.
  std::string big = small + ".";
  EXPECT_THAT(Section(big).system, Not(HasSubstr("# Code style")));

  // A prompt that begins with a chapter has no preamble: the first chapter is
  // kept as it is, whatever its title.
  const std::string starts = Prompt({Chapter("Doing tasks"), Chapter("Code style", 2000)}, Chapter("Code style"));
  // "Code style" occurs twice: the first is part of piece 0 and survives, the second is classified
  // by its title and dropped.
  EXPECT_EQ(Section(starts).system, Chapter("Code style") + "\n" + Chapter("Doing tasks"));

  // "## " lines do not start chapters; other chapters go at a budget of
  // 30000 and stay above it.
  const std::string sub = Prompt({Chapter("Doing tasks") + "## Details\nmore\n", Chapter("Code style", 2000)});
  // The long second chapter brings the prompt over the minimum size. At 30000 it is dropped while
  // "## Details" stays inside its parent chapter; one token more returns the input byte for byte.
  EXPECT_EQ(Section(sub, {"hi"}, 30000).system, "You are an agent.\n\n" + Chapter("Doing tasks") + "## Details\nmore\n");
  EXPECT_EQ(Section(sub, {"hi"}, 30001).system, sub);
}

TEST(SystemPromptSectioner, DefersTopicsUnlessTheConversationNeedsThem) {
  // Three chapters of about 900 bytes pass the minimum size together, and every deferrable title
  // occurs once.
  const std::string prompt =
      Prompt({Chapter("System"), Chapter("Committing changes with git", 900),
              Chapter("Creating pull requests", 900), Chapter("Other common operations", 900)});
  Sectioned r = Section(prompt);
  // The topics appear in the order of the chapters in the prompt, not sorted. The note follows the
  // last kept chapter after its own newline and two more.
  EXPECT_EQ(r.system, "You are an agent.\n\n" + Chapter("System") +
                          "\n\n[Instructions available via Request_Instructions: git_commit, "
                          "pull_requests, common_operations]");
  // The stored text has its "# " back and equals the chapter as built, without the newline that
  // Prompt puts in front.
  EXPECT_EQ(r.deferred->at("git_commit"), Chapter("Committing changes with git", 900));
  EXPECT_EQ(r.deferred->at("common_operations"), Chapter("Other common operations", 900));
  // The request was built without tools, so the stage had to create the list, and its own tool is
  // the only entry.
  EXPECT_THAT(Names(*r.ctx.Tools), ElementsAre("Request_Instructions"));
  const auto& tool = r.ctx.Tools->front();
  EXPECT_EQ(tool.description,
            "Load detailed instructions. Topics: git_commit, pull_requests, common_operations");
  EXPECT_EQ(tool.input_schema.text(),
            R"({"type":"object","properties":{"topic":{"type":"string"}},"required":["topic"]})");
  const RequestTrace& t = *r.ctx.Trace;
  EXPECT_THAT(t.SectionsDeferred, ElementsAre("git_commit", "pull_requests", "common_operations"));
  // The two are the preamble and "System": the text before the first cut counts as a kept section.
  EXPECT_EQ(t.SectionsKept, 2);
  EXPECT_TRUE(t.RequestInstrInjected);
  EXPECT_EQ(t.SystemBytesAfterSection, static_cast<int64_t>(r.ctx.System.text().size()));

  // A pull request asked for in one of the last three messages keeps its
  // chapter; four messages back it does not count. "commit" keeps the git one.
  Sectioned pr = Section(prompt, {"Please Create A PR for this", "ok", "done", "next"});
  // With four messages the search begins at index 1, so the request at index 0 is not seen and all
  // three topics are deferred.
  EXPECT_THAT(pr.ctx.Trace->SectionsDeferred, ElementsAre("git_commit", "pull_requests", "common_operations"));
  // Now the same words stand at index 1, inside the window, and in an assistant message: the role
  // makes no difference. Upper case does not matter either, as "Create A PR" matches "create a
  // pr".
  pr = Section(prompt, {"x", "Please Create A PR for this", "ok", "next"});
  EXPECT_THAT(pr.ctx.Trace->SectionsDeferred, ElementsAre("git_commit", "common_operations"));
  EXPECT_THAT(pr.system, HasSubstr("\n# Creating pull requests\n"));
  // "commit" is searched as a plain substring, so the slash command counts. With only two messages
  // the search starts at the first.
  Sectioned commit = Section(prompt, {"x", "/commit please"});
  EXPECT_THAT(commit.ctx.Trace->SectionsDeferred, ElementsAre("pull_requests", "common_operations"));
  EXPECT_THAT(commit.system, HasSubstr("[Instructions available via Request_Instructions: pull_requests, common_operations]"));
}

// Also covers a system value sent as a block list and the two ways in which the stage is switched
// off.
TEST(SystemPromptSectioner, StoreOutlivesTheRequestAndBlocksBecomeOneString) {
  auto store = std::make_shared<DeferredSectionMap>();
  const std::string prompt = Prompt({Chapter("Doing tasks", 1000), Chapter("Creating pull requests", 1200)});
  // The result is ignored; the run is there only to put the pull request chapter into the shared
  // store.
  Section(prompt, {"hi"}, 0, store);
  // The next request talks about a pull request: the chapter stays in the
  // prompt, and the earlier topic can still be loaded.
  Sectioned next = Section(prompt, {"review the pull request"}, 0, store);
  // Nothing was deferred this time, so no tool is added and the tool list stays absent. The stage
  // only writes into the map and never clears it, so the entry of the first run is still there.
  EXPECT_THAT(next.ctx.Trace->SectionsDeferred, IsEmpty());
  EXPECT_FALSE(next.ctx.Tools.has_value());
  EXPECT_EQ(store->count("pull_requests"), 1u);

  // The texts of the two blocks are joined by a blank line before the cut, so "billing" becomes
  // part of piece 0 and is kept.
  auto ctx = ContextOf(fmt::format(
      R"({{"model":"m","system":[{{"type":"text","text":"billing"}},{{"type":"text","text":{},"cache_control":{{"type":"ephemeral"}}}}],"messages":[{{"role":"user","content":"hi"}}]}})",
      json::Quote(prompt)));
  OptimizeConfig cfg;
  cfg.SystemPromptSectioning = true;
  ASSERT_THAT(SystemPromptSectioner(store).Apply(ctx, cfg), testutil::IsOk());
  ASSERT_TRUE(ctx.System.IsString());
  EXPECT_THAT(*json::DecodeString(ctx.System.text()), ::testing::StartsWith("billing\n\nYou are an agent."));

  // Off, or without a store: nothing happens.
  cfg.SystemPromptSectioning = false;
  // This request has no messages, so a working stage would defer the pull request chapter. An
  // unchanged prompt therefore proves that nothing ran, and the same context can serve for the run
  // without a store.
  auto off = ContextOf(fmt::format(R"({{"model":"m","system":{}}})", json::Quote(prompt)));
  ASSERT_THAT(SystemPromptSectioner(store).Apply(off, cfg), testutil::IsOk());
  EXPECT_EQ(*json::DecodeString(off.System.text()), prompt);
  cfg.SystemPromptSectioning = true;
  ASSERT_THAT(SystemPromptSectioner(nullptr).Apply(off, cfg), testutil::IsOk());
  EXPECT_EQ(*json::DecodeString(off.System.text()), prompt);
}

TEST(SystemPromptSectioner, AgentSystemPrompt) {
  auto ctx = ContextOf(testutil::AgentRequest(32 * 1024));
  auto store = std::make_shared<DeferredSectionMap>();
  OptimizeConfig cfg;
  cfg.SystemPromptSectioning = true;
  // Below the limit of 30000, so chapters that are in neither table are dropped.
  cfg.ContextMaxTokens = 28000;
  ASSERT_THAT(SystemPromptSectioner(store).Apply(ctx, cfg), testutil::IsOk());
  const std::string system = *json::DecodeString(ctx.System.text());
  EXPECT_THAT(system, ::testing::StartsWith("x-anthropic-billing-header"));
  // The leading newline shows that each heading still begins a line after the pieces were joined
  // again.
  for (const char* kept : {"\n# Tone and style\n", "\n# Doing tasks\n", "\n# Environment\n"}) {
    EXPECT_THAT(system, HasSubstr(kept));
  }
  // The first two are dropped for good, the third is deferred; none of them may be left in the
  // prompt.
  for (const char* gone : {"# Proactiveness", "# Code References", "# Committing changes"}) {
    EXPECT_THAT(system, Not(HasSubstr(gone)));
  }
  EXPECT_THAT(ctx.Trace->SectionsDeferred, ElementsAre("git_commit", "pull_requests", "common_operations"));
  // The tool is appended, so it comes after the tools that the request brought along.
  EXPECT_EQ(ctx.Tools->back().name, "Request_Instructions");
  // Read from the shortened prompt, which shows that the environment chapter passed through with
  // its fields intact.
  EXPECT_EQ(extractEnvInfo(ctx.System),
            "Environment: cwd: /home/dev/src/vornami, platform: linux, shell: bash, git: true");
}

TEST(SectionKinds, ByExactTitle) {
  EXPECT_EQ(classifySection("System"), SectionKind::Core);
  EXPECT_EQ(classifySection("MCP tools available via Request_Tool"), SectionKind::Core);
  EXPECT_EQ(classifySection("Creating pull requests"), SectionKind::Deferrable);
  // One lower-case letter is enough to leave the table: such a chapter would be kept or dropped by
  // budget and never deferred.
  EXPECT_EQ(classifySection("creating pull requests"), SectionKind::Other);
  EXPECT_EQ(static_cast<int>(SectionKind::Deferrable), 3);
}

TEST(EnvInfo, FieldsOfTheEnvironmentSection) {
  struct Case {
    std::string name;
    std::string system;  // raw JSON
    std::string want;
  };
  // In the first case "Shell: zsh" lies after the next heading and is not reported. In the second
  // the general label comes first in the text, yet the primary one decides and its trailing spaces
  // are trimmed. "no section" shows that a label outside the chapter is not read.
  const std::vector<Case> cases = {
      {"chapter",
       json::Quote("x\n# Environment\n - working directory: /a\nPlatform: darwin\nIs a git repository: false\n# Next\nShell: zsh"),
       "Environment: cwd: /a, platform: darwin, git: false"},
      {"primary label wins",
       json::Quote("# Environment\n - working directory: /b\n - Primary working directory: /a  \n"),
       "Environment: cwd: /a"},
      {"plain line, stops at a sub-chapter",
       json::Quote("Some text\nEnvironment\nShell: fish\n## Other\nPlatform: linux"),
       "Environment: shell: fish"},
      {"block list", R"([{"type":"text","text":"# Environment\nPlatform: linux"}])", "Environment: platform: linux"},
      {"no section", json::Quote("Platform: linux"), ""},
      {"no fields", json::Quote("# Environment\nnothing here"), ""},
      {"null", "null", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // An empty string is not valid JSON and cannot be parsed, so the absent system value is built
    // directly.
    json::Raw raw = c.system.empty() ? json::Raw{} : *json::Raw::Parse(c.system);
    EXPECT_EQ(extractEnvInfo(raw), c.want) << c.name;
  }
}

TEST(MinimalSystemPrompt, ExactText) {
  // Spelled out in full so that a changed word in the prompt fails the test.
  const std::string base =
      "You are a helpful coding assistant. Always respond in English. Always respond to the user — "
      "never ignore a message.\n\nRules:\n- Always reply in English. Even for \"hi\" or \"hello\", "
      "respond with a friendly greeting.\n- For questions or conversation: answer directly with "
      "text.\n- For code tasks: use tools. Call one tool at a time and wait for results.\n- If a "
      "tool matches what the user asks for (e.g. kestrow, web search), call it.\n- Use Bash for "
      "shell commands, Read for files, Write to create, Edit to modify.\n- Use Glob to find files, "
      "Grep to search contents.\n- Be concise. Read files before modifying them.";
  const TaskBoardSettings board;
  // The default agent name is fixed here as a literal, while the project and column values follow
  // whatever the settings hold.
  const std::string hints = fmt::format(
      "\n\n[Tool Hints]\n- kestrow agent_name: \"vornami-claude\"\n- vornami-feedback project_id: "
      "\"{}\"\n- Column IDs: Todo=\"{}\", In Progress=\"{}\", Review=\"{}\", Done=\"{}\"",
      board.ProjectID, board.TodoColumnID, board.InProgressColumnID, board.ReviewColumnID,
      board.DoneColumnID);
  // Compares the encoded form, so the quoting of the result is checked along with its words.
  EXPECT_EQ(buildMinimalSystemPrompt("", "", "").text(), json::Quote(base + hints));
  // Fixes the order: rules, environment line, catalogue, tool hints, each set off by a blank line.
  EXPECT_EQ(*json::DecodeString(buildMinimalSystemPrompt("", "Environment: cwd: /a", "CAT").text()),
            base + "\n\nEnvironment: cwd: /a\n\nCAT" + hints);

  // A deployment's own board names.
  TaskBoardSettings own{.AgentName = "bot", .ProjectID = "p", .TodoColumnID = "1",
                        .InProgressColumnID = "2", .ReviewColumnID = "3", .DoneColumnID = "4"};
  // The language must change in both sentences, and four different column IDs make a mix-up in the
  // argument order visible.
  const std::string text = *json::DecodeString(buildMinimalSystemPrompt("French", "", "", own).text());
  EXPECT_THAT(text, HasSubstr("Always respond in French."));
  EXPECT_THAT(text, HasSubstr("Always reply in French."));
  EXPECT_THAT(text, ::testing::EndsWith(
                        "[Tool Hints]\n- kestrow agent_name: \"bot\"\n- vornami-feedback project_id: \"p\"\n"
                        "- Column IDs: Todo=\"1\", In Progress=\"2\", Review=\"3\", Done=\"4\""));
}

}  // namespace
}  // namespace vornami::optimize
