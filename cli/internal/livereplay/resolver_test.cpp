/*
 * Checks the resolver's answers as whole texts, since the wording is what a replayed model gets to
 * see. The fixture writes a small source tree to a temporary directory for each test, and the
 * resolver built on it shows those files under the fake repository root. Most tests feed a table
 * of tool calls through one resolver in order, so calls in a table share its read history and
 * current turn. Turn changes are made explicitly between calls, and the last test makes them while
 * four threads are reading.
 */
#include "livereplay/resolver.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "livereplay/canned_web.h"
#include "livereplay/records.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

// Each line ends in a line feed, so a file of n lines reads back as n + 1 numbered lines, the last
// one empty.
std::string lines(int n, std::string_view prefix = "line") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("{} {}\n", prefix, i);
  return s;
}

// GoogleTest builds a new fixture object for each test, so every test starts from its own
// directory with these same six files.
class ResolverTest : public ::testing::Test {
 protected:
  // The exact bytes matter to the expectations below: line counts, the tab before "return nil" in
  // util.go, and the capital R of Retry there against the small r in app.js all decide an answer.
  // A change here means recounting the tables.
  void SetUp() override {
    testutil::WriteText(dir_ / "README.md", "# Demo\n");
    testutil::WriteText(dir_ / "src/app.js", "const a = 1;\nfunction retry() {}\n");
    testutil::WriteText(dir_ / "src/lib/util.go", "package lib\n\nfunc Retry() error {\n\treturn nil\n}\n");
    testutil::WriteText(dir_ / "src/big.go", lines(600));
    testutil::WriteText(dir_ / "src/mid.go", lines(300));
    testutil::WriteText(dir_ / "docs/guide.md", "error handling guide\nuse fallback\n");
  }

  // ToolResolver holds a mutex, so it can be neither copied nor moved. Returning the temporary
  // directly builds it in the caller's variable; giving it a local name first would not compile.
  ToolResolver make(std::map<std::string, std::string> git = {}, std::map<std::string, std::string> mcp = {}) {
    return ToolResolver(FrozenFS{.Root = dir_.path().string(), .RepoRoot = std::string(kFakeRepoRoot)},
                        std::move(git), std::move(mcp));
  }

  testutil::TempDir dir_{"resolver"};
};

// Listings hold one name per line, with a slash after directories. The order is by byte value,
// which puts the capital R ahead of the small d.
constexpr std::string_view kRootListing = "README.md\ndocs/\nsrc/\n";

// One tool call; want is the complete answer, not a part of it.
struct Call {
  std::string name, input, want;
};

// Takes the resolver by reference because the calls change its read history. A mismatch does not
// stop the loop, so one run reports every wrong row together with its tool name and input.
void expectAll(ToolResolver& r, const std::vector<Call>& calls) {
  for (const auto& c : calls) EXPECT_EQ(r.Resolve(c.name, c.input), c.want) << c.name << " " << c.input;
}

// Covers how a tool name reaches its handler and what the handlers say to missing, mistyped or
// malformed arguments.
TEST_F(ResolverTest, DispatchAndFixedTexts) {
  auto r = make();
  // The file has two line feeds and so counts as three lines: the empty rest after the last one
  // gets number 3 and is included in the footer's total.
  const std::string app = "     1\tconst a = 1;\n     2\tfunction retry() {}\n     3\t\n\n[End of file \u2014 3 lines total]";
  const std::string unknown_tail =
      ". To use an MCP tool that isn't directly listed, call Request_Tool(tool_name='mcp__<namespace>__<action>'). "
      "Core tools available directly: Read, Glob, Grep, Edit, Write, Bash.";
  // Both reads of app.js get the full text because the turn stays at 0 between them. A bare "*.md"
  // matches at any depth, hence docs/guide.md. Write counts one line more than there are line
  // feeds, so "a\nb" gives 2, and it names just the last path component. Type errors name the
  // field and the wanted type, while Agent gives the same answer to broken JSON as to a missing
  // prompt.
  expectAll(r, {
      {"Skill", "{}", "Tool not found. No matching tools available."},
      {"ToolSearch", "{}", "Tool not found. No matching tools available."},
      {"Request_Context", "{}",
       "Context recovery failed: no prior context found. Proceed with available information."},
      {"Request_Instructions", "{}",
       "Context recovery failed: no prior context found. Proceed with available information."},
      {"Task", "{}", "Unknown tool \"Task\"" + unknown_tail},
      {"read", R"({"file_path":"src/app.js"})", app},  // not exact: reached by substring
      {"get_file_contents", R"({"path":"/home/vornami/project/src/app.js"})", app},
      {"find_files", R"({"pattern":"*.md"})", "/home/vornami/project/README.md\n/home/vornami/project/docs/guide.md"},
      {"search_code", R"({"pattern":"fallback"})", "/home/vornami/project/docs/guide.md\n"},
      {"web_search", R"({"query":"redis"})", webSearchResults("redis")},
      {"WebSearch", R"({"query":"redis","allowed_domains":["redis.io"]})", webSearchResults("redis")},
      {"WebSearch", R"({"query":""})", "Error: query is required"},
      {"WebSearch", R"({"query":"x","allowed_domains":"redis.io"})",
       "Error parsing WebSearch input: json: cannot unmarshal string into field \"allowed_domains\" of type "
       "[]string"},
      {"web_fetch", R"({"url":"https://example.com","prompt":"who"})", webFetchContent("https://example.com", "who")},
      {"WebFetch", "{}", "Error: url is required"},
      {"Request_Tool", R"({"tool_name":"mcp__a__b"})",
       "Tool \"mcp__a__b\" is available. Call it directly instead of using Request_Tool."},
      {"Request_Tool", "{}", "Tool \"\" is available. Call it directly instead of using Request_Tool."},
      {"Request_Tool", "not json", "The requested tool is already available. Use it directly."},
      {"Write", R"({"file_path":"src/new.go","content":"a\nb"})", "Wrote 2 lines to new.go"},
      {"CreateFile", R"({"file_path":"x.txt","content":"a"})", "Wrote 1 lines to x.txt"},
      {"NotebookEdit", R"({"file_path":"x.txt"})", "Error: content is required"},
      {"Write", R"({"content":"a"})", "Error: file_path is required"},
      {"Write", R"({"file_path":3})",
       "Error parsing Write input: json: cannot unmarshal number into field \"file_path\" of type string"},
      {"Read", "{", "Error parsing Read input: invalid character in JSON input"},
      {"Read", "{}", "Error: file_path is required"},
      {"Glob", "[1]", "Error parsing Glob input: json: cannot unmarshal array into an object of arguments"},
      {"Grep", R"({"pattern":""})", "Error: pattern is required"},
      {"Grep", R"({"pattern":"x","context":1.5})",
       "Error parsing Grep input: json: cannot unmarshal number into field \"context\" of type int"},
      {"ls", R"({"path":5})", "Error parsing ls input: json: cannot unmarshal number into field \"path\" of type string"},
      {"Bash", "", "Error parsing Bash input: unexpected end of JSON input"},
      {"Edit", R"({"file_path":"src/app.js"})", "Error: Edit requires file_path, old_string, and new_string"},
      {"Agent", R"({"description":"x"})", "Agent error: missing or invalid prompt argument."},
      {"Agent", "oops", "Agent error: missing or invalid prompt argument."},
  });
  // Nothing was written: the new file is still missing.
  EXPECT_TRUE(r.Resolve("Read", R"({"file_path":"/home/vornami/project/src/new.go"})")
                  .starts_with("Error: file not found: /home/vornami/project/src/new.go\n"));
}

// Covers the notice that replaces a repeated read on a later turn, and the lenient handling of
// offset, limit and base_path.
TEST_F(ResolverTest, ReadHistoryAndArguments) {
  auto r = make();
  const std::string full = R"({"file_path":"/home/vornami/project/src/app.js"})";
  r.SetTurn(1);
  std::string first = r.Resolve("Read", full);
  // Stops the test here on a bad first read, since the later expectations compare against it.
  ASSERT_TRUE(first.starts_with("     1\tconst a = 1;")) << first;
  EXPECT_EQ(r.Resolve("Read", full), first);  // the same turn reads again
  // Skipping turn 2 shows that the notice names the turn of the recorded read, not simply the
  // previous one.
  r.SetTurn(3);
  // The 4 counts line feeds in the recorded answer, not lines of the file: three numbered lines
  // plus the blank line before the footer, which itself has no line feed.
  EXPECT_EQ(r.Resolve("Read", full),
            "[Already read on turn 1 \u2014 4 lines. Use Edit to modify this content, or Read a different section. "
            "If you need to review, use Grep to find specific lines.]");
  // Another offset is another key.
  EXPECT_EQ(r.Resolve("Read", R"({"file_path":"/home/vornami/project/src/app.js","offset":1})"),
            "     2\tfunction retry() {}\n     3\t\n");

  expectAll(r, {
      {"Read", R"({"file_path":"src/mid.go","offset":"  40xyz","limit":null})",
       [] {
         std::string s;
         for (int i = 41; i <= 301; ++i) s += fmt::format("{:>6}\t{}\n", i, i <= 300 ? fmt::format("line {}", i) : "");
         return s;
       }()},
      {"Read", R"({"file_path":"src/mid.go","offset":12.5,"limit":"2"})", "     1\tline 1\n     2\tline 2\n"},
      {"Read", R"({"file_path":"src/mid.go","offset":{},"limit":[1]})", r.Resolve("Read", R"({"file_path":"src/mid.go"})")},
      {"Read", R"({"file_path":"lib/util.go","base_path":"/home/vornami/project/src","limit":1})",
       "     1\tpackage lib\n"},
      {"Read", R"({"path":"README.md","base_path":"/elsewhere"})", "Error: file not found: /elsewhere/README.md\n\n"
       "The repository root is: /home/vornami/project\nAvailable at root:\nREADME.md\ndocs/\nsrc/\n\nTry: "
       "Glob(pattern=\"**/*.html\") or Read(file_path=\"/home/vornami/project/<dir>/<file>\")"},
      {"Read", R"({"file_path":"/README.md","base_path":"/home/vornami/project/src","limit":1})", "     1\t# Demo\n"},
  });
}

// Covers paths that don't exist as given: first those that can be corrected to a real file, then
// those answered with a hint about where to look.
TEST_F(ResolverTest, ReadCorrectionAndNotFoundHints) {
  auto r = make();
  // A foreign checkout's path whose relative part resolves in the snapshot.
  const std::string foreign = R"({"file_path":"/Users/dev/github/demo/src/lib/utl.go","limit":1})";
  // The file name is off as well: utl.go is answered with the content of util.go, so both the
  // foreign prefix and the misspelling are overcome.
  EXPECT_EQ(r.Resolve("Read", foreign), "     1\tpackage lib\n");
  r.SetTurn(1);
  // A corrected read is remembered too. No turn was set before the first one, so it was recorded
  // on turn 0, and its single line feed gives the count of 1.
  EXPECT_TRUE(r.Resolve("Read", foreign).starts_with("[Already read on turn 0 \u2014 1 lines."));

  // The general hint, for paths that give no directory inside the repository to list instead.
  const std::string root_hint =
      "Available at root:\nREADME.md\ndocs/\nsrc/\n\nTry: Glob(pattern=\"**/*.html\") or "
      "Read(file_path=\"/home/vornami/project/<dir>/<file>\")";
  // Under the repository root the hint lists the nearest existing parent: deep/ is missing, so
  // src/lib is shown. Paths elsewhere, and relative ones with an unknown directory, get the root
  // hint. The path with three ".." steps starts with the root but climbs to /etc/hostname, so it
  // counts as outside and the host's file is not read. A directory given to Read is answered with
  // its listing.
  expectAll(r, {
      {"Read", R"({"file_path":"/home/vornami/project/src/lib/deep/none.go"})",
       "Error: file not found: /home/vornami/project/src/lib/deep/none.go\n\nThe repository root is: "
       "/home/vornami/project\nContents of /home/vornami/project/src/lib:\nutil.go\n\nUse the paths above with "
       "Read(file_path=\"/home/vornami/project/src/lib/<file>\")"},
      {"Read", R"({"file_path":"/home/vornami/project/zzz.go"})",
       "Error: file not found: /home/vornami/project/zzz.go\n\nThe repository root is: /home/vornami/project\n"
       "Contents of /home/vornami/project:\n" + std::string(kRootListing) +
           "\nUse the paths above with Read(file_path=\"/home/vornami/project/<file>\")"},
      {"Read", R"({"file_path":"/opt/other/zzz.go"})",
       "Error: file not found: /opt/other/zzz.go\n\nThe repository root is: /home/vornami/project\n" + root_hint},
      {"Read", R"({"file_path":"nosuch/zzz.go"})",
       "Error: file not found: nosuch/zzz.go\n\nThe repository root is: /home/vornami/project\n" + root_hint},
      {"Read", R"({"file_path":"/home/vornami/project/src/lib"})", "util.go\n"},
      {"Read", R"({"file_path":"/home/vornami/project/../../../etc/hostname"})",
       "Error: file not found: /home/vornami/project/../../../etc/hostname\n\nThe repository root is: "
       "/home/vornami/project\n" + root_hint},
  });

  // With nothing at the root to list, the answer ends after the repository root line, without an
  // empty listing or a suggestion to try.
  testutil::TempDir empty("empty-snapshot");
  ToolResolver bare(FrozenFS{.Root = empty.path().string(), .RepoRoot = std::string(kFakeRepoRoot)}, {}, {});
  EXPECT_EQ(bare.Resolve("Read", R"({"file_path":"a.go"})"),
            "Error: file not found: a.go\n\nThe repository root is: /home/vornami/project\n");
}

// Covers Glob, Grep and ls, including their different wordings for an empty result and for a
// missing path.
TEST_F(ResolverTest, SearchAndListing) {
  auto r = make();
  expectAll(r, {
      {"Glob", R"({"pattern":"**/*.go","path":"/home/vornami/project/src/lib"})",
       "/home/vornami/project/src/lib/util.go"},
      {"Glob", R"({"base_path":"docs"})", "/home/vornami/project/docs/guide.md"},
      {"Glob", R"({"pattern":"*.rs"})", "No files found"},
      {"Grep", R"({"pattern":"Retry","output_mode":"content","-C":1,"path":"src/lib"})",
       "/home/vornami/project/src/lib/util.go:2:\n/home/vornami/project/src/lib/util.go:3:func Retry() error {\n"
       "/home/vornami/project/src/lib/util.go:4:\treturn nil\n"},
      {"Grep", R"({"pattern":"Retry","output_mode":"content","context":0,"-C":0,"-A":3,"path":"src/lib"})",
       "/home/vornami/project/src/lib/util.go:3:func Retry() error {\n"},
      {"Grep", R"({"pattern":"retry","output_mode":"count","glob":"*.js"})", "/home/vornami/project/src/app.js:1\n"},
      {"Grep", R"({"pattern":"nothing here"})", "No matches found"},
      {"Grep", R"({"pattern":"(","path":"src"})",
       "Error: invalid regex: missing ): ("},
      {"Grep", R"({"pattern":"x","path":"gone"})", "grep: gone: No such file or directory\n"},
      {"ls", "{}", std::string(kRootListing)},
      {"ls", R"({"path":"src/lib"})", "util.go\n"},
      {"ls", R"({"path":"nowhere"})", "Error: directory not found: nowhere"},
  });
}

// Runs each command against a resolver with git stubs and one without, to separate stub matching
// from the built-in ls and the command-not-found answer.
TEST_F(ResolverTest, Bash) {
  // "git status" is also a prefix of "git status -s", so the table can show that the longest
  // matching stub wins.
  auto stubbed = make({{"git status", "plain status"}, {"git status -s", "short status"}, {"git log", "log"}});
  auto bare = make();
  struct Case {
    std::string command;
    std::string stubbed, bare;
  };
  // A leading cd is dropped for stub matching, whether joined by "&&" or ";", but the not-found
  // text names the first word of the command as typed, hence cd and not git. A cd with nothing
  // after it matches no stub. Options to ls are skipped to find its path, and lsof must not be
  // taken for ls.
  const std::vector<Case> cases = {
      {"cd /home/vornami/project && git status --porcelain", "plain status", "bash: cd: command not found"},
      {"  git status -s src", "short status", "bash: git: command not found"},
      {"cd /x; git log -3", "log", "bash: cd: command not found"},
      {"cd /home/vornami/project", "bash: cd: command not found", "bash: cd: command not found"},
      {"npm\ttest", "bash: npm: command not found", "bash: npm: command not found"},
      {"ls -la src", "app.js\nbig.go\nlib/\nmid.go\n", "app.js\nbig.go\nlib/\nmid.go\n"},
      {"ls", std::string(kRootListing), std::string(kRootListing)},
      {"ls -l -a /home/vornami/project/src/lib", "util.go\n", "util.go\n"},
      {"ls missing", "Error: directory not found: missing", "Error: directory not found: missing"},
      {"lsof -i", "bash: lsof: command not found", "bash: lsof: command not found"},
  };
  for (const auto& c : cases) {
    // Quote adds the quotation marks and escapes the tab in the npm command, which would be
    // invalid inside a JSON string if left raw. The doubled braces are literal braces to fmt.
    std::string input = fmt::format(R"({{"command":{}}})", base::json::Quote(c.command));
    EXPECT_EQ(stubbed.Resolve("Bash", input), c.stubbed) << c.command;
    EXPECT_EQ(bare.Resolve("Bash", input), c.bare) << c.command;
  }
}

// Covers the built-in answers for MCP tools and the order in which stubs take precedence over
// them.
TEST_F(ResolverTest, MCPStubsAndTaskBoard) {
  auto bare = make();
  // list_cards is stubbed under both its full name and its bare action, so the table can tell
  // which of the two is preferred.
  auto stubbed = make({}, {{"move_card", "moved by stub"}, {"mcp__kestrow__list_cards", "full-name stub"},
                           {"list_cards", "action stub"}});
  // Each X marks the place for the one field that differs between the two board answers. No other
  // capital X may appear in this text.
  const std::string cols =
      R"([{"name":"Todo","id":"b4594ec5-88e7-4f8f-af51-80099396e619",X},)"
      R"({"name":"In Progress","id":"457943e6-8a45-42fb-90bc-492a6eac36d1",X},)"
      R"({"name":"Review","id":"c7a43a0f-43b7-4bce-afa6-6e82b3adcfd6",X},)"
      R"({"name":"Done","id":"c7375e4e-563c-48a9-8558-a8dd615182ce",X}])";
  auto with = [&](std::string_view x) {
    std::string s = cols;
    // The search resumes at the start of the inserted text, so x must not contain a capital X
    // itself or the loop would not end.
    for (size_t at = s.find('X'); at != std::string::npos; at = s.find('X', at)) s.replace(at, 1, x);
    return s;
  };
  // The action is everything after the second double underscore, so add__comment stays whole; a
  // name without that part is used in full. Moving a card is refused, while an action with no
  // answer of its own gets the generic success text.
  expectAll(bare, {
      {"mcp__kestrow__move_card", "{}",
       R"({"error":"permission denied: write operations require board admin access","code":"FORBIDDEN"})"},
      {"mcp__kestrow__check_in", "{}",
       R"({"status":"ok","agent":"vornami-claude","checked_in":true,"board_summary":{"project":"vornami-feedback",)"
       R"("columns":)" + with(R"("card_count":0)") + R"(,"urgent_tasks":[],"my_tasks":[],"unread_comments":[]}})"},
      {"mcp__kestrow__list_all_columns", "{}", R"({"columns":)" + with(R"("cards":[])") + "}"},
      {"mcp__kestrow__list_projects", "{}",
       R"({"projects":[{"id":"a77ad310-2ab7-47cb-bb97-89053a6cbb58","name":"vornami-feedback"}]})"},
      {"mcp__kestrow__register_agent", "{}",
       R"({"status":"ok","agent_id":"vornami-claude","session_id":"sess_abc123def456","message":"Agent registered )"
       R"(successfully. Use check_in to see board status."})"},
      {"mcp__kestrow__get_my_tasks", "{}", R"({"tasks":[],"message":"No tasks currently assigned to you."})"},
      {"mcp__kestrow__list_active_agents", "{}", R"({"agents":[]})"},
      {"mcp__kestrow__list_notifications", "{}", R"({"notifications":[]})"},
      {"mcp__kestrow__add__comment", "{}",
       R"({"status":"ok","action":"add__comment","message":"Operation completed."})"},
      {"mcp__solo", "{}", R"({"status":"ok","action":"mcp__solo","message":"Operation completed."})"},
  });
  // A stub replaces even the built-in refusal, a full-name stub beats an action stub, and an
  // action stub serves any namespace. Without a stub, archive_card is still refused.
  expectAll(stubbed, {
      {"mcp__kestrow__move_card", "{}", "moved by stub"},
      {"mcp__kestrow__list_cards", "{}", "full-name stub"},
      {"mcp__other__list_cards", "{}", "action stub"},
      {"mcp__kestrow__archive_card", "{}",
       R"({"error":"permission denied: write operations require board admin access","code":"FORBIDDEN"})"},
  });
}

// Covers exact and whitespace-tolerant matching and the different failure texts. A success text is
// given although no file changes.
TEST_F(ResolverTest, Edit) {
  auto r = make();
  const std::string tip =
      "\nTIP: For large files, consider using Write(file_path=..., content=...) to rewrite the file with your "
      "changes included, instead of Edit.";
  // The count is the length of old_string as sent, not of the text it matched: the util.go request
  // has 33 characters with its two spaces, where the file's tab would make 32. On failure, an
  // old_string whose first line occurs in the file brings back the numbered surroundings; when
  // nothing is close, mid.go gets the tip instead.
  expectAll(r, {
      {"Edit", R"({"file_path":"src/mid.go","old_string":"line 300\n","new_string":""})",
       "Edit applied: replaced 9 chars in mid.go"},
      {"Edit", R"({"file_path":"src/lib/util.go","old_string":"func Retry() error {\n  return nil","new_string":"x"})",
       "Edit applied: replaced 33 chars in util.go"},  // other indentation still matches
      {"Edit", R"({"file_path":"src/big.go","old_string":"line 300\n","new_string":"x"})",
       "Edit failed: old_string not found in big.go"},  // only the first 100 lines are seen
      {"Edit", R"({"file_path":"src/mid.go","old_string":"nowhere","new_string":"x"})",
       "Edit failed: old_string not found in mid.go" + tip},
      {"Edit", R"({"file_path":"src/lib/util.go","old_string":"func Retry() error {\n\treturn err","new_string":"x"})",
       "Edit failed: old_string not found in util.go. Closest match found:\n     1\tpackage lib\n     2\t\n"
       "     3\tfunc Retry() error {\n     4\t\treturn nil\n     5\t}\n     6\t"},
      {"Edit", R"({"file_path":"src/none.go","old_string":"a","new_string":"b"})",
       "Edit failed: file not found: src/none.go"},
  });
  // The snapshot is unchanged.
  EXPECT_EQ(r.Resolve("Read", R"({"file_path":"src/mid.go","offset":299,"limit":1})"), "   300\tline 300\n");
}

// Covers the canned replies that stand for the user, and the JSON they are wrapped in.
TEST_F(ResolverTest, AskUserQuestion) {
  auto r = make();
  expectAll(r, {
      {"AskUserQuestion", R"({"questions":[]})", "Error: at least one question is required"},
      {"AskUserQuestion", "{}", "Error: at least one question is required"},
      {"AskUserQuestion", R"({"questions":"which?"})",
       "Error parsing AskUserQuestion input: json: cannot unmarshal string into field \"questions\" of type "
       "[]question"},
      {"AskUserQuestion",
       R"({"questions":[{"question":"Which <file> & why?","options":[{"label":"a"},{"label":"b"}]},)"
       R"({"question":"Anything else?"},{"question":"Which <file> & why?","options":[{"label":"c"}]}]})",
       "{\"answers\":{\"Anything else?\":\"(no options provided \u2014 user typed: just list what you found, I'll "
       "decide later)\",\"Which \\u003cfile\\u003e \\u0026 why?\":\"Thanks for listing the options. I see 1 "
       "choices. Just summarize what each one does \u2014 I'll decide which to update later.\"}}"},
  });
}

// Tests the helper functions alone first, then the whole path from prompt to search terms to
// combined results.
TEST_F(ResolverTest, AgentSearchesTheSnapshot) {
  EXPECT_EQ(extractSearchTerms("Explain the error handling in the proxy"),
            (std::vector<std::string>{"explain", "error", "handling"}));
  // A prompt about error handling gains two related terms, placed after its own so that its own
  // are searched first.
  EXPECT_EQ(appendAgentSearchTerms("Explain the error handling in the proxy",
                                   extractSearchTerms("Explain the error handling in the proxy")),
            (std::vector<std::string>{"explain", "error", "handling", "retry", "fallback"}));
  // Words are lowercased and stripped of backquotes, brackets and commas before duplicates are
  // dropped, so both spellings of Config.Load become one term. The exclamation mark is kept.
  EXPECT_EQ(extractSearchTerms("Find `Config.Load()` and (config.Load), ALL files!"),
            (std::vector<std::string>{"config.load", "files!"}));
  // The final line feed leaves an empty fourth piece, so after two shown lines two remain. Text
  // exactly at the limit, as in the next check, is returned without a marker.
  EXPECT_EQ(truncateLines("a\nb\nc\n", 2), "a\nb\n... (2 more lines)");
  EXPECT_EQ(truncateLines("a\nb", 2), "a\nb");

  auto r = make();
  const std::string g = "/home/vornami/project/";
  // The count is of terms with matches, not of matching lines: five terms are searched, "explain"
  // finds nothing, and 4 is reported although "error" alone has two lines. Without a subagent_type
  // the answer is labelled General. The unclosed bracket in the last prompt leads to the no-match
  // answer, not to a regular expression error.
  expectAll(r, {
      {"Agent", R"({"prompt":"Explain the error handling in the proxy","subagent_type":"Explore"})",
       "[Explore sub-agent] Found 4 relevant result(s):\n\n"
       "Search for \"error\":\n" + g + "docs/guide.md:1:error handling guide\n" + g +
           "src/lib/util.go:3:func Retry() error {\n\n\n"
           "Search for \"handling\":\n" + g + "docs/guide.md:1:error handling guide\n\n\n"
           "Search for \"retry\":\n" + g + "src/app.js:2:function retry() {}\n\n\n"
           "Search for \"fallback\":\n" + g + "docs/guide.md:2:use fallback\n"},
      {"Agent", R"({"prompt":"what is it?"})",
       "[General sub-agent] No actionable search terms found in prompt. Try using Glob, Read, or Grep directly."},
      {"Agent", R"({"prompt":"quantum teleport(ation"})",
       "[General sub-agent] Searched for [quantum teleport(ation] but found no relevant matches in the codebase."},
  });
  // Long answers are cut to 20 lines.
  auto many = r.Resolve("Agent", R"({"prompt":"line"})");
  // The 600 and 300 lines of the long files all contain "line", far more than is kept. Just the
  // presence of the cut marker is checked, not the number it reports.
  EXPECT_TRUE(many.find("\n... (") != std::string::npos) << many.substr(0, 300);
}

// Sub-agents reach the resolver on their own threads while the turn loop
// moves on; run under ThreadSanitizer.
TEST_F(ResolverTest, ParallelCallsShareTheReadHistorySafely) {
  auto r = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The resolver is shared by reference, but t must be copied because the loop changes it while
    // the threads run.
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 50; ++i) {
        // The remainder by 7 leaves offsets 0 to 6, so the four threads keep meeting on the same
        // seven history entries instead of each using its own.
        auto [out, handled] = r.ResolveSubAgentFS(
            "Read", fmt::format(R"({{"file_path":"src/mid.go","offset":{},"limit":2}})", (t * 50 + i) % 7));
        EXPECT_TRUE(handled);
        // Whether a read gets the lines or the already-read notice depends on how the threads
        // interleave with the turn changes, so no exact text can be expected.
        EXPECT_FALSE(out.empty());
        (void)r.ResolveSubAgentFS("Grep", R"({"pattern":"retry"})");
      }
    });
  }
  // Runs while the readers are active, so writes to the current turn compete with their reads of
  // it.
  for (int turn = 0; turn < 20; ++turn) r.SetTurn(turn);
  // All threads must be joined before r goes out of scope, and destroying a thread that is still
  // joinable would end the program.
  for (auto& th : threads) th.join();
  // A tool outside the sub-agent set comes back as not handled with an empty text, even though
  // Resolve itself would answer this ls.
  auto [out, handled] = r.ResolveSubAgentFS("Bash", R"({"command":"ls"})");
  EXPECT_FALSE(handled);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vornami::livereplay
