// The runner's conversation tools: steering texts, raw message edits, log
// shortening, large-read distillation through a real proxy, live planning.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connect/proxy.h"
#include "livereplay/internal/runner_parts.h"
#include "optimize/config.h"
#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::FakeReply;

// Checks the text and message tools of the replay runner, then its two parts that talk to a model
// server. The pure helpers are called directly on hand-written records and JSON strings. The
// Distillation tests send large read results through a started proxy to a fake Ollama that answers
// from a script, then look at the rewritten result, the number of chat requests and the log. This
// logger keeps each line it is given, so a test can count the lines that hold a given piece of
// text.
struct convLog : replayLogger {
  std::vector<std::string> lines;
  void Log(std::string_view line) override { lines.emplace_back(line); }
  int Count(std::string_view part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

// Distinct words, so no repetition guard of the proxy takes the text for a loop.
std::string wordsOfSize(size_t n, int seed) {
  // Words look like "w1x0 w1x1 ", and the seed keeps two texts of one test apart. n must be at
  // least 1, since back() on an empty string is undefined. The last byte is overwritten so that
  // the text never ends in a blank, which trimming would remove and so shift an exact size: n=12
  // and seed 1 give "w1x0 w1x1 wz". There is no line feed in it, so the text counts as one line.
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += fmt::format("w{}x{} ", seed, i);
  s.resize(n);
  s.back() = 'z';
  return s;
}

// The limit applies to the escaped text, and the three dots come on top of it. "a\nb" is three
// bytes but four once the line feed is written as a backslash and an n, so a limit of 3 cuts it
// and a limit of 4 does not.
TEST(Truncate, ShortensBytesWithLineFeedsShown) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::string(150, 'a'), 100, std::string(100, 'a') + "..."},
      {std::string(100, 'a'), 100, std::string(100, 'a')},
      {"a\nb", 3, "a\\n..."},
      {"a\nb", 4, "a\\nb"},
      // A two-byte character across the cut is left out whole.
      {"ab\xC3\xA9z", 3, "ab..."},
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9..."},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in, c.n), c.want) << c.n;
}

// The file name runs from after "not found in " up to a period followed by a blank, a line feed or
// the end of the output. The period inside "b.md" must not end it. The tool name is compared with
// its case, so a failed "edit" yields no text, and neither does an Edit that succeeded.
TEST(EditFailureRedirect, NamesTheFileOfTheFailedEdit) {
  const auto redirect = [](std::string file) {
    return "My Edit failed because the old_string I used doesn't match what's actually in " + file +
           ". The content I remember is stale — it was from a truncated or summarized read. I need to re-read the "
           "exact section I want to modify using Read(file_path=..., offset=..., limit=...), copy the EXACT text "
           "from that Read result, and use it as old_string in my Edit call. Let me Read the specific lines now.";
  };
  struct Case {
    std::string name;
    std::vector<ToolCallRecord> records;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"period and blank end it",
       {{.Name = "Edit",
         .Output = "Edit failed: old_string not found in /home/vornami/project/a/b.md. Closest match: x"}},
       redirect("/home/vornami/project/a/b.md")},
      {"path at the end",
       {{.Name = "Edit", .Output = "Edit failed: old_string not found in /home/vornami/project/a/b.md"}},
       redirect("/home/vornami/project/a/b.md")},
      {"line feed ends it", {{.Name = "Edit", .Output = "old_string not found in x.go\nmore"}}, redirect("x.go")},
      {"no file named", {{.Name = "Edit", .Output = "Edit failed: old_string not found"}}, redirect("the file")},
      {"other tools and successes", {{.Name = "edit", .Output = "old_string not found in a"}, {.Name = "Edit", .Output = "Edit applied: a"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(buildEditFailureRedirect(c.records), c.want) << c.name;
}

// Only lines of a Read's output that carry a Read command are taken. They are trimmed and indented
// by two blanks, whatever their indentation was, and a matching line from Grep is ignored. A plain
// read without such lines gives an empty string.
TEST(SectionNavigationHint, ListsTheSectionReads) {
  const std::vector<ToolCallRecord> records = {
      {.Name = "Grep", .Output = "→ Read(file_path=\"x\")"},
      {.Name = "Read",
       .Output = "Overview of big.go\n   func A  → Read(file_path=\"big.go\", offset=1, limit=50)\nother\n"
                 "func B → Read(file_path=\"big.go\", offset=51, limit=50)  "},
  };
  EXPECT_EQ(buildSectionNavigationHint(records),
            "The file is too large to read at once. I can see the section map — I should use the Read commands to "
            "jump to the section I need to modify:\n"
            "  func A  → Read(file_path=\"big.go\", offset=1, limit=50)\n"
            "  func B → Read(file_path=\"big.go\", offset=51, limit=50)\n"
            "I'll read the relevant section first, then Edit using the exact text I read.");
  EXPECT_EQ(buildSectionNavigationHint({{.Name = "Read", .Output = "1\tpackage main"}}), "");
}

// Blocks must come as thinking, text, then calls in their recorded order. Call input that is not
// JSON becomes an empty object, so the message stays parseable, and an empty turn gives "[]"
// rather than an empty string.
TEST(AssistantContent, ThinkingTextAndCallsInOrder) {
  TurnResult r{.ThinkingText = "hmm",
               .ResponseText = "Reading.",
               .ToolCalls = {{"t1", "Read", R"({"file_path":"a"})"}, {"t2", "Glob", "not json"}}};
  EXPECT_EQ(json::parse(buildAssistantContent(r)),
            json::parse(R"([{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Reading."},
              {"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a"}},
              {"type":"tool_use","id":"t2","name":"Glob","input":{}}])"));
  EXPECT_EQ(buildAssistantContent(TurnResult{}), "[]");
}

// The new message goes before the last message that can be read as a user message. In the second
// case the broken entry is passed over, so u1 is the last one found and x lands in front of it.
// With no user message at all, x is appended.
TEST(RawMessages, InsertBeforeTheLastUserMessage) {
  const std::string u1 = R"({"role":"user","content":"a"})", a1 = R"({"role":"assistant","content":"b"})",
                    u2 = R"({"role":"user","content":"c"})", x = R"({"role":"assistant","content":"x"})";
  EXPECT_EQ(insertRawBeforeLastUser({u1, a1, u2}, x), (std::vector<std::string>{u1, a1, x, u2}));
  EXPECT_EQ(insertRawBeforeLastUser({u1, a1, "{broken"}, x), (std::vector<std::string>{x, u1, a1, "{broken"}));
  EXPECT_EQ(insertRawBeforeLastUser({a1}, x), (std::vector<std::string>{a1, x}));
}

TEST(RawMessages, CollapseKeepsAConversationAndRefusesBrokenOnes) {
  auto empty = collapseReplayMessages({});
  ASSERT_THAT(empty, testutil::IsOk());
  EXPECT_TRUE(empty->empty());
  const std::vector<std::string> conv = {R"({"role":"user","content":[{"type":"text","text":"hi"}]})",
                                         R"({"role":"assistant","content":[{"type":"text","text":"hello"}]})"};
  auto kept = collapseReplayMessages(conv);
  ASSERT_THAT(kept, testutil::IsOk());
  ASSERT_EQ(kept->size(), 2u);
  // Compared as parsed JSON, because the collapsed message may be written with another key order
  // or spacing than the input.
  EXPECT_EQ(json::parse((*kept)[1]), json::parse(conv[1]));
  // A role that is a number fails to parse as a message, and the error must keep the prefix that
  // names the failing step.
  auto bad = collapseReplayMessages({R"({"role":5,"content":"x"})"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("unmarshal message: ")) << bad.error().message();
}

// Large reads against a real proxy whose Ollama answers each distillation
// request from the script.
class Distillation : public ::testing::Test {
 protected:
  // The environment is set before the proxy starts, so that the proxy sees it from its first read.
  // The fake server must exist first as well, because its URL goes into the proxy's options. A
  // failed start ends SetUp with a fatal failure, and googletest then skips the test body, so rp
  // is never dereferenced while empty.
  void SetUp() override {
    env.Set("OLLAMA_MODEL", "qwen3:8b");
    // The proxy's own planning call would take a scripted answer.
    env.Set("VORNAMI_PLANNING", "0");
    ollama.AddModel("qwen3:8b");
    auto started = startProxy({.OllamaURL = ollama.url(), .Model = "qwen3:8b", .Quiet = true},
                              {.ready = 3000ms, .pollEvery = 5ms, .shutdown = 500ms});
    ASSERT_THAT(started, testutil::IsOk());
    rp.emplace(std::move(*started));
  }

  // Builds one tool_result block with a single text part. The id must equal the ID of a
  // ToolCallRecord, since that is how a result is matched to the call that names its tool and
  // file.
  static std::string readResult(std::string_view id, const std::string& text, bool isError = false) {
    json b = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
    if (isError) b["is_error"] = true;
    return b.dump();
  }
  static std::string textOf(const std::string& block) { return json::parse(block)["content"][0]["text"]; }
  size_t chatCalls() const { return ollama.Requests("/api/chat").size(); }

  // Members are destroyed in reverse order, so the proxy goes before the fake server it talks to,
  // and the environment is put back last. Keep rp below ollama and env. Each test gets its own
  // fixture, so the log and the cache start empty.
  testutil::ScopedEnv env;
  testutil::FakeOllama ollama;
  std::optional<runningProxy> rp;
  convLog log;
  distillCache cache;
};

// The replies are used in the order they are scripted, so the 9,000-byte answer must meet the
// first distillation and the 8,999-byte one the second. Results are rebuilt before each call
// because the function rewrites them in place.
TEST_F(Distillation, SizeBoundariesAndTheCache) {
  const std::string big = wordsOfSize(12000, 1);
  const std::string justUnder = wordsOfSize(11999, 2);
  const std::string notSmaller = wordsOfSize(9000, 3);
  const std::string smaller = wordsOfSize(8999, 4);
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({notSmaller}, {.eval_count = 50}));
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({smaller}, {.eval_count = 50}));

  const ToolCallRecord read{.ID = "r", .Name = "Read", .Input = R"({"file_path":"/home/vornami/project/big.go"})"};
  // 11,999 bytes: never distilled, no model call.
  std::vector<std::string> results = {readResult("r", justUnder)};
  EXPECT_EQ(extractContextForLargeReads(log, rp->addr, results, {read}, "task", cache), 0);
  EXPECT_EQ(chatCalls(), 0u);
  EXPECT_TRUE(textOf(results[0]) == justUnder);

  // 12,000 bytes and an answer of three quarters: kept.
  results = {readResult("r", big)};
  // Three quarters of 12,000 is 9,000, and an answer must be strictly smaller than that to replace
  // the read. The rejected answer is not cached either: the next call on the same read asks the
  // model again and gets the second reply.
  EXPECT_EQ(extractContextForLargeReads(log, rp->addr, results, {read}, "task", cache), 0);
  EXPECT_TRUE(textOf(results[0]) == big);
  EXPECT_EQ(log.Count("Distilled version not much smaller (9000 vs 12000)"), 1);

  // One byte less: replaced with the header and cached.
  results = {readResult("r", big)};
  EXPECT_EQ(extractContextForLargeReads(log, rp->addr, results, {read}, "task", cache), 1);
  const std::string header =
      "[Context extraction — showing relevant sections of /home/vornami/project/big.go (1 lines, 12000 bytes "
      "total). Use Read with offset/limit for other sections.]\n\n";
  // Compared inside EXPECT_TRUE so that a failure prints the size instead of thousands of bytes of
  // text.
  EXPECT_TRUE(textOf(results[0]) == header + smaller) << textOf(results[0]).size();
  const size_t calls = chatCalls();

  // The same read again: from the cache, no model call.
  results = {readResult("r", big)};
  EXPECT_EQ(extractContextForLargeReads(log, rp->addr, results, {read}, "task", cache), 1);
  EXPECT_TRUE(textOf(results[0]) == header + smaller) << textOf(results[0]).size();
  EXPECT_EQ(chatCalls(), calls);
  EXPECT_EQ(log.Count("[extract] Cache hit for big.go (12000 chars → 8999 chars)"), 1);

  // An error result is left alone; so is a call that is not a Read.
  results = {readResult("r", big, true), readResult("g", big)};
  EXPECT_EQ(extractContextForLargeReads(log, rp->addr, results,
                                        {read, {.ID = "g", .Name = "Grep", .Input = "{}"}}, "task", cache),
            0);
  EXPECT_EQ(chatCalls(), calls);
}

// Both reads name the same path and differ in offset and content. A cache that looked at the path
// alone would answer the second read with the first extract. The first call is named "read" in
// lower case, which the distillation accepts as well.
TEST_F(Distillation, AnotherSectionOfTheFileIsNotAnsweredFromTheCache) {
  const std::string first = wordsOfSize(13000, 5), second = wordsOfSize(13000, 6);
  const std::string firstExtract = wordsOfSize(500, 7), secondExtract = wordsOfSize(600, 8);
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({firstExtract}, {.eval_count = 50}));
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({secondExtract}, {.eval_count = 50}));
  std::vector<std::string> results = {readResult("a", first)};
  ASSERT_EQ(extractContextForLargeReads(
                log, rp->addr, results,
                {{.ID = "a", .Name = "read", .Input = R"({"file_path":"/p/big.go","offset":1,"limit":2000})"}}, "t",
                cache),
            1);
  EXPECT_TRUE(textOf(results[0]).ends_with(firstExtract));
  results = {readResult("b", second)};
  ASSERT_EQ(extractContextForLargeReads(
                log, rp->addr, results,
                {{.ID = "b", .Name = "Read", .Input = R"({"file_path":"/p/big.go","offset":2001,"limit":2000})"}},
                "t", cache),
            1);
  EXPECT_TRUE(textOf(results[0]).ends_with(secondExtract));
  EXPECT_EQ(log.Count("Cache hit"), 0);
}

TEST_F(Distillation, UnusableAnswersKeepTheRead) {
  const std::string big = wordsOfSize(12500, 9);
  // This reply is a marker, not an extract. It is logged and then treated as an empty result,
  // which is why both log lines are expected and the read stays as it was.
  ollama.On("/api/chat").Reply(FakeReply::ChatStream({"[entire file is relevant]"}, {.eval_count = 5}));
  std::vector<std::string> results = {readResult("r", big)};
  EXPECT_EQ(extractContextForLargeReads(log, rp->addr, results,
                                        {{.ID = "r", .Name = "Read", .Input = R"({"file_path":"a"})"}}, "t", cache),
            0);
  EXPECT_TRUE(textOf(results[0]) == big);
  EXPECT_EQ(log.Count("Model says entire file is relevant"), 1);
  EXPECT_EQ(log.Count("Distillation returned empty"), 1);

  // The request carries the harness's model and the task cut at 500 bytes.
  const auto reqs = ollama.Requests("/api/chat");
  ASSERT_FALSE(reqs.empty());
  const auto body = testutil::FakeOllama::BodyJSON(reqs.back());
  EXPECT_EQ(body["model"], "qwen3:8b");
}

// A name without a tag matches a model with any of the tags listed here, so "qwen3" finds
// "qwen3:8b". The match must end at the colon: "qwen" is a mere prefix and is refused. A server
// that cannot be reached counts as not having the model.
TEST(LivePlanning, PlannerModelAvailability) {
  testutil::FakeOllama ollama;
  ollama.AddModel("qwen3:8b").AddModel("llama3:latest");
  struct Case {
    std::string model;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"qwen3", true}, {"qwen3:8b", true}, {"llama3", true},
                                         {"qwen", false}, {"mistral", false}}) {
    EXPECT_EQ(plannerModelAvailable(ollama.url(), c.model), c.want) << c.model;
  }
  EXPECT_FALSE(plannerModelAvailable("http://127.0.0.1:1", "qwen3"));
}

// Two gates are checked in order: the switch, then the model. Only the value "1" passes the first,
// so "true" still counts as not set. The fake server has no models, so the second gate stops the
// other run. After both skips DisablePlanning must still be true.
TEST(LivePlanning, SkippedUnlessSwitchedOnAndAvailable) {
  testutil::FakeOllama ollama;
  testutil::ScopedEnv env;
  connect::Proxy proxy;
  proxy.OptimizeConfig = std::make_shared<optimize::OptimizeConfig>();
  proxy.OptimizeConfig->DisablePlanning = true;
  const RunScenarioOpts opts{.OllamaURL = ollama.url(), .Model = "qwen3:8b", .LivePlannerModel = "planner:1b"};
  convLog log;
  env.Set("VORNAMI_LIVE_PLANNING", "true");
  EXPECT_EQ(runLivePlanning("task", proxy, log, opts, Scenario{}), "");
  EXPECT_EQ(log.Count("[live-planning] skipped: VORNAMI_LIVE_PLANNING not set (set to 1 to enable)"), 1);
  env.Set("VORNAMI_LIVE_PLANNING", "1");
  EXPECT_EQ(runLivePlanning("task", proxy, log, opts, Scenario{}), "");
  EXPECT_EQ(log.Count("[live-planning] skipped: planner model \"planner:1b\" not available at " + ollama.url()), 1);
  EXPECT_TRUE(proxy.OptimizeConfig->DisablePlanning);
  EXPECT_EQ(livePlannerModel(opts), "planner:1b");
}

}  // namespace
}  // namespace vornami::livereplay
