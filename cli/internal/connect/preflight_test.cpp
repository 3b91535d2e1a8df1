/*
 * These tests pin down two text formatters, the check that compares an agent's Edit calls with the
 * file they target, and the warnings added to a message stream. The edit tests build a small
 * project and a home folder on disk, hand tool calls to checkEditCalls, and then look at both the
 * returned guidance and the captured log lines. The conversation test adds stored read results,
 * which take precedence over the disk. The warning tests go through one helper that opens a
 * stream, emits the notes and closes it, so each case also proves that the stream stays well
 * formed.
 */
#include "connect/internal/preflight.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connect/internal/sse.h"
#include "httpserve/response.h"
#include "localagent/projectfs.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/stream_check.h"
#include "testutil/temp_dir.h"
#include "translate/request.h"

namespace vornami::connect {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The arguments must be valid JSON, because the parse result is dereferenced directly; a call with
// the wrong shape, such as a number for file_path, still parses and can be tested.
translate::OllamaToolCall Call(std::string name, std::string args) {
  return {.function = {.name = std::move(name), .arguments = *base::json::Raw::Parse(args)}};
}

// Going through the JSON writer escapes the quotes, tabs and newlines in old_string, so tests can
// pass source text as it stands in the file. The replacement text is fixed because no expectation
// here depends on it.
std::string EditArgs(std::string_view path, std::string_view old_string) {
  base::json::Writer w;
  w.BeginObject();
  w.Field("file_path", path);
  w.Field("old_string", old_string);
  w.Field("new_string", "replacement");
  w.EndObject();
  return w.str();
}

// The content is raw JSON rather than plain text, so a simple string has to bring its own quotes,
// as in "\"edit main\"".
translate::AnthropicMessage Message(std::string role, std::string content_json) {
  return {.role = std::move(role), .content = *base::json::Raw::Parse(content_json)};
}

TEST(FormatTokenCountTest, GroupsOfThree) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // 999 and 1000 sit on either side of the first comma. The negative case shows that the sign is
  // not counted as a digit: -12345 becomes -12,345.
  for (const Case& c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"},
                        Case{1234567, "1,234,567"}, Case{-12345, "-12,345"}}) {
    EXPECT_EQ(formatTokenCount(c.n), c.want);
  }
}

TEST(FormatDroppedToolsWarningTest, TenNamesThenACount) {
  // Twelve names go in, so ten are spelled out and the other 12 - 10 = 2 become the "+2 more"
  // suffix. The counts agree with the list, since 40 - 28 is also 12.
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("t" + std::to_string(i));
  EXPECT_EQ(formatDroppedToolsWarning(names, 40, 28),
            "Optimization dropped 12 of 40 tools to fit model capacity. Dropped: t1, t2, t3, t4, "
            "t5, t6, t7, t8, t9, t10 (+2 more). The model can still request these via "
            "Request_Tool if needed.");
  // With no more than ten names the suffix disappears altogether instead of reading "+0 more".
  EXPECT_EQ(formatDroppedToolsWarning({"a", "b"}, 5, 3),
            "Optimization dropped 2 of 5 tools to fit model capacity. Dropped: a, b. The model "
            "can still request these via Request_Tool if needed.");
}

// A project with a source file, and a secret outside it.
class EditPreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source and the secret below share the line "func main() {". A check that did read the
    // secret would therefore have a close match to quote, and the tests would notice it.
    testutil::WriteText(project_ / "src/main.go",
                        "package main\n\nfunc main() {\n\tfmt.Println(\"hello -- world\")\n}\n");
    testutil::WriteText(home_.path() / ".ssh/id_rsa", "-----BEGIN SECRET KEY-----\nfunc main() {\n");
  }

  // With the default null shadow and request there is no conversation to consult, so the disk is
  // the only source the check can use.
  std::vector<editCheckResult> Check(const std::vector<translate::OllamaToolCall>& calls,
                                     const optimize::ShadowStore* shadow = nullptr,
                                     const translate::AnthropicRequest* request = nullptr) {
    return checkEditCalls(calls, shadow, request, project_.path());
  }

  testutil::TempDir project_{"project"};
  testutil::TempHome home_;
};

TEST_F(EditPreflightTest, MissingOldTextGetsGuidanceWithTheClosestLines) {
  testutil::LogCapture log;
  // The first line of old_string exists in the file but the second says "bye" where the file has
  // "hello -- world", so the whole text is absent while a close line remains to suggest. The Read
  // call must add no result of its own.
  auto found = Check({Call("Edit", EditArgs("src/main.go", "func main() {\n\tfmt.Println(\"bye\")")),
                      Call("Read", R"({"file_path":"src/main.go"})")});
  // This has to be an ASSERT, because the lines after it index into found and would read past the
  // end of an empty vector.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].FilePath, "src/main.go");
  EXPECT_THAT(found[0].Guidance,
              ::testing::StartsWith(
                  "[GUIDANCE: Edit will fail — old_string not found in main.go. Did you mean:\n"));
  EXPECT_THAT(found[0].Guidance, HasSubstr("func main() {"));
  EXPECT_TRUE(found[0].Guidance.ends_with("]"));
  // The log and the guidance name the file by its last component, while FilePath keeps the path
  // exactly as the call gave it.
  EXPECT_THAT(log.LinesWith("[editcheck]"),
              ElementsAre("[editcheck] old_string not found in main.go (checked disk) — "
                          "injecting guidance"));

  // Absolute paths inside the project work too; no closest line: no "Did you mean".
  found = Check({Call("edit", EditArgs((project_ / "src/main.go").string(), "zzz unrelated"))});
  // The lower-case tool name "edit" counts as an Edit as well, otherwise this call would give no
  // result.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Guidance, "[GUIDANCE: Edit will fail — old_string not found in main.go.]");
}

TEST_F(EditPreflightTest, EditsThatWillApplyOrCannotBeCheckedGiveNoNote) {
  testutil::LogCapture log;
  auto found = Check({
      Call("Edit", EditArgs("src/main.go", "fmt.Println(\"hello -- world\")")),  // exact
      Call("Edit", EditArgs("src/main.go", "  fmt.Println(\"hello — world\")  ")),  // fuzzy
      Call("Edit", EditArgs("src/main.go", "")),           // the argument checks report it
      Call("Edit", EditArgs("src/missing.go", "x")),       // nothing to check against
      Call("Edit", R"({"file_path": 7})"),                 // unreadable arguments
      Call("Write", EditArgs("src/main.go", "zzz")),       // not an Edit
  });
  EXPECT_THAT(found, IsEmpty());
  auto lines = log.LinesWith("[editcheck]");
  // Of the six calls only the missing file leaves a log line. The empty old_string, the unreadable
  // arguments and the Write call drop out silently, and the exact and fuzzy matches have nothing
  // to report.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[editcheck] cannot read src/missing.go: "));
  EXPECT_THAT(lines[0], HasSubstr("(skipping pre-flight check)"));
}

// Paths the model chose must neither hang the check nor be quoted back.
TEST_F(EditPreflightTest, HostilePathsAreSkipped) {
  const fs::path secret = home_.path() / ".ssh/id_rsa";
  // Opening a FIFO for reading normally blocks until a writer appears, so a check that opened the
  // path before looking at its type would hang this test.
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  // Both links have names inside the project but lead outside it, one as the file itself and one
  // as a parent folder, so comparing the path text alone would not catch them.
  fs::create_symlink(secret, project_ / "src/link.go");
  fs::create_directory_symlink(home_.path() / ".ssh", project_ / "keys");
  // One byte over the limit is the smallest size that must be refused.
  testutil::WriteText(project_ / "big.go", std::string(localagent::kMaxProjectFileBytes + 1, 'a'));
  // The order matters, because the expectations below pick log lines by position: 0 is /dev/zero,
  // 1 is the pipe and 7 is big.go. The "../" entry climbs out of the project, goes back in and
  // climbs out again, so it ends at a sibling named x.
  const std::vector<std::string> paths = {
      "/dev/zero",     "pipe",          secret.string(), "~/.ssh/id_rsa", "src/link.go",
      "keys/id_rsa",   "../" + project_.path().filename().string() + "/../x", "big.go",
      "/etc/passwd",   (project_ / "src").string(),
  };
  std::vector<translate::OllamaToolCall> calls;
  // This old_string is absent from the secret but close to its "func main() {" line, so a file
  // that was read would yield guidance and break the empty result expected below.
  for (const auto& p : paths) calls.push_back(Call("Edit", EditArgs(p, "func main() { nope")));
  testutil::LogCapture log;
  EXPECT_THAT(Check(calls), IsEmpty());
  auto lines = log.LinesWith("[editcheck] cannot read");
  // Each refused path logs exactly one line, which is also what makes the indexes used below
  // valid.
  ASSERT_EQ(lines.size(), paths.size());
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET")));
  EXPECT_THAT(lines[0], HasSubstr("outside the project folder"));
  EXPECT_THAT(lines[1], HasSubstr("not a regular file"));
  EXPECT_THAT(lines[7], HasSubstr("larger than 2 MiB"));
}

// Run from the home folder, the project would hold the user's keys: the
// home folder's dot-folders stay out, its other files are read.
TEST_F(EditPreflightTest, AProjectAtHomeKeepsTheDotFoldersOut) {
  testutil::WriteText(home_.path() / "notes.go", "func main() {\n");
  testutil::LogCapture log;
  // Both calls carry the same old_string and both files hold the same near match, so only the
  // location of the file can explain why one is checked and the other refused.
  auto found = checkEditCalls({Call("Edit", EditArgs(".ssh/id_rsa", "func main() { nope")),
                               Call("Edit", EditArgs("notes.go", "func main() { nope"))},
                              nullptr, nullptr, home_.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].FilePath, "notes.go");
  EXPECT_THAT(log.LinesWith("[editcheck] cannot read"),
              ElementsAre(HasSubstr(".ssh/id_rsa: private file outside the project")));
}

TEST_F(EditPreflightTest, ConversationReadsWinOverTheDisk) {
  auto shadow = optimize::NewShadowStore(10);
  // The stored texts are keyed by tool call id. The ids r1 and r2 reappear in the messages below,
  // which is how a text gets linked to a file path.
  shadow->Store("r1", "Read", "old text of main", 1);
  shadow->Store("r2", "Read", "alpha\nbeta\ngamma\n", 3);
  translate::AnthropicRequest request;
  // Both r1 and r2 read src/main.go, so the later one has to win. The id "gone" has no stored
  // text, which keeps other.go out of the index. The tool_result content "x" must not be taken for
  // the file's text.
  request.messages = {
      Message("user", R"("edit main")"),
      Message("assistant",
              R"([{"type":"tool_use","id":"r1","name":"Read","input":{"file_path":"src/main.go"}}])"),
      Message("user", R"([{"type":"tool_result","tool_use_id":"r1","content":"x"}])"),
      Message("assistant", R"("a plain string is skipped")"),
      Message("assistant",
              R"([{"type":"text","text":"again"},{"type":"tool_use","id":"r2","name":"read","input":{"file_path":"src/main.go"}},{"type":"tool_use","id":"gone","name":"Read","input":{"file_path":"other.go"}}])"),
  };
  auto index = buildFileToShadowIndex(shadow.get(), &request);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index["src/main.go"], "alpha\nbeta\ngamma\n");
  // Without a store, or with a store that knows none of the ids, the index is empty rather than an
  // error.
  EXPECT_THAT(buildFileToShadowIndex(nullptr, &request), IsEmpty());
  EXPECT_THAT(buildFileToShadowIndex(optimize::NewShadowStore(10).get(), &request), IsEmpty());

  testutil::LogCapture log;
  // On disk the text is there, but the conversation's later read says otherwise.
  auto found = Check({Call("Edit", EditArgs("src/main.go", "package main"))}, shadow.get(),
                     &request);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(log.LinesWith("[editcheck]"), ElementsAre(HasSubstr("(checked shadow)")));
  // This is the reverse case: "beta" is not in the file on disk but is in the later read, so the
  // edit passes without a note.
  EXPECT_THAT(Check({Call("Edit", EditArgs("src/main.go", "beta"))}, shadow.get(), &request),
              IsEmpty());
}

// The warnings as the agent reads them: notes after a started message.
class WarningsTest : public ::testing::Test {
 protected:
  // Produces one complete stream. The start events come first because notes are content blocks and
  // need an open message. The block index goes in as 0 and is advanced by the call, so afterwards
  // it equals the number of notes, which notes_ keeps for the test. EnsureComplete must run before
  // the validity check, since an unfinished message would not pass.
  std::string Emit(const optimize::RequestTrace* trace, const engine::InferenceResult* result,
                   int64_t retries, int64_t ctx, bool quiet = false) {
    httpserve::RecordingResponse w;
    auto sse = initSSE(w);
    auto start = translate::SynthesizeStart("x", "m", 0);
    for (const auto& ev : *start) sse->WriteEvent(ev);
    int64_t next = 0;
    emitOptimizationWarnings(*sse, next, trace, result, retries, ctx, quiet);
    notes_ = next;
    sse->EnsureComplete();
    EXPECT_TRUE(testutil::IsValidMessagesStream(w.body()));
    return w.body();
  }
  int64_t notes_ = 0;
};

TEST_F(WarningsTest, DroppedToolsContextAndRetryCost) {
  optimize::RequestTrace trace;
  trace.DroppedToolNames = {"mcp__a", "mcp__b"};
  trace.ToolCountBefore = 9;
  trace.ToolCountAfter = 7;
  // The trace says 2 attempts while the retries argument below is 1. The expected note says 2, so
  // its figures come from the trace.
  trace.RetryAttempts = 2;
  trace.RetryTokensConsumed = 12345;
  engine::InferenceResult result;
  // 9501 of 10000 is 95.01%, just over the limit, though the note prints it rounded as 95%.
  result.PromptTokens = 9501;
  testutil::LogCapture log;
  std::string body = Emit(&trace, &result, 1, 10000);
  // The three notes are the dropped tools, the context pressure and the retry cost. They take
  // block indexes 0 to 2, hence the search for index 2.
  EXPECT_EQ(notes_, 3);
  EXPECT_THAT(body, HasSubstr("\"index\":2"));
  EXPECT_THAT(body, HasSubstr("[vornami] Optimization dropped 2 of 9 tools"));
  EXPECT_THAT(body, HasSubstr("[vornami] Context window nearly full: 9501/10000 tokens (95%). "
                              "Response quality may degrade."));
  EXPECT_THAT(body, HasSubstr("[vornami] Retries: 2 attempt(s), 12,345 extra tokens consumed."));
  EXPECT_THAT(log.LinesWith("[vornami]"),
              ElementsAre("[vornami] dropped 2 tools: mcp__a, mcp__b",
                          "[vornami] context pressure: 9501/10000 tokens (95%)"));

  // Exactly 95 %: no note; quiet: notes without log lines.
  log.Clear();
  result.PromptTokens = 9500;
  Emit(&trace, &result, 1, 10000, /*quiet=*/true);
  // The dropped tools and the retry cost remain; only the context note is gone.
  EXPECT_EQ(notes_, 2);
  EXPECT_THAT(log.LinesWith("[vornami]"), IsEmpty());

  // A null result suppresses every note, even though the trace still holds dropped tools and
  // retries.
  Emit(&trace, nullptr, 1, 10000);
  EXPECT_EQ(notes_, 0);
}

TEST_F(WarningsTest, NoUsableOutputAfterThreeRetries) {
  // The token counts choose the label: nothing at all, 40 of 40 tokens spent on thinking, very
  // little text, or a fair amount of text. The cases stay well away from the line between the last
  // two, so they do not fix where it lies.
  struct Case {
    int64_t completion, thinking, text;
    const char* kind;
  } cases[] = {
      {0, 0, 0, "truncated stream"},
      {40, 40, 0, "thinking-only output"},
      {5, 0, 2, "silent stop"},
      {60, 0, 30, "intent-without-action"},
  };
  optimize::RequestTrace trace;
  trace.RetryAttempts = 3;
  trace.RetryTokensConsumed = 2000;
  for (const Case& c : cases) {
    engine::InferenceResult result;
    result.CompletionTokens = c.completion;
    result.OutputStats.thinking_tokens = c.thinking;
    result.OutputStats.text_tokens = c.text;
    testutil::LogCapture log;
    // Three retries bring out the exhaustion note. The context size of 0 goes with a result that
    // has no prompt tokens set, and no context note may appear.
    std::string body = Emit(&trace, &result, 3, 0);
    EXPECT_EQ(notes_, 1) << c.kind;  // the cost goes into the suffix, not a note of its own
    EXPECT_THAT(body, HasSubstr(std::string("[vornami] Model produced no usable output after 3 "
                                            "retries (") +
                                c.kind +
                                ") (2,000 extra tokens consumed by retries). Consider trying"));
    EXPECT_THAT(log.LinesWith("[vornami]"),
                ElementsAre(std::string("[vornami] retry exhaustion: ") + c.kind +
                            " after 3 retries"));
  }
}

}  // namespace
}  // namespace vornami::connect
