/*
 * Checks the context curator stage and its helpers on hand-built conversations, comparing notes,
 * trace fields, sizes and shadow store contents. Most tests run Apply directly on a context built
 * at a chosen pressure tier, and budget-driven steps come in only where a test sets ContextBudget
 * or ContextHardLimit. The session builders fix the ids and positions of their calls, and
 * expectations read results back by id or, for the long reasoning, by message index. The long
 * session goes through a real pipeline instead, where a budget stage has to set the tier before
 * the curator runs, and the session's shadow store is inspected afterwards. The last test compares
 * the written request before and after the stage, across tiers and with or without a store.
 */
#include "optimize/curator.h"

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/internal/test_helpers.h"
#include "optimize/internal/test_conversation.h"
#include "optimize/pipeline.h"
#include "optimize/pressure.h"
#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "optimize/shadow_ingest.h"
#include "optimize/trace.h"
#include "testutil/agent_request.h"
#include "testutil/request_check.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

// Goes through ParseRequestContext, so the decoded fields and the raw body agree as they would in
// a parsed request. The tier is set by hand and no budget is given. `extra_keys` is spliced in
// right after the model value, so it must be empty or begin with a comma, as in
// `,"metadata":null`.
RequestContext Context(const Messages& m, PressureTier tier, std::string_view extra_keys = "") {
  json::RawObject body = json::ScanObject(fmt::format(R"({{"model":"local:m"{}}})", extra_keys)).value();
  body["messages"] = EncodeMessages(m);
  RequestContext ctx = ParseRequestContext(std::move(body));
  ctx.PressureTier = tier;
  ctx.Trace = std::make_shared<RequestTrace>();
  return ctx;
}

// Keeps the recorded order, so comparing with a list also checks the order in which the passes
// reported.
std::vector<std::pair<std::string, std::string>> Events(const RequestTrace& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : t.RetryEvents) out.emplace_back(e.Type, e.Key);
  return out;
}

TEST(SetCompressionReport, ByTierAndWhatCameBefore) {
  const std::string counts = ": [context] Older conversation turns compressed to fit context window (20 turns → 10).";
  struct Case {
    std::string name;
    std::string before;
    int tier;
    bool pruned;
    int64_t from, to;
    std::string want;
  };
  // With the same 20 and 10 at tier 2, `pruned` alone decides between the plain text and the one
  // with counts; without pruning, counts of 0 and 0 also fall back to the plain text. Tier 1
  // leaves the report empty even when something was pruned.
  const Case cases[] = {
      {"high, pruned", "", 2, true, 20, 10, std::string(kCompressionReportPlain)},
      {"high, no count", "", 2, false, 0, 0, std::string(kCompressionReportPlain)},
      {"high, counts", "", 2, false, 20, 10, counts},
      {"critical", "", 3, false, 20, 10, std::string(kCompressionReportCritical)},
      {"medium", "", 1, true, 20, 10, ""},
      {"set, high", "earlier", 2, false, 20, 10, "earlier"},
      {"set, critical", "earlier", 3, false, 20, 10, std::string(kCompressionReportCritical)},
  };
  for (const auto& c : cases) {
    RequestTrace t;
    t.CompressionReport = c.before;
    setCompressionReport(&t, c.tier, c.pruned, c.from, c.to);
    EXPECT_EQ(t.CompressionReport, c.want) << c.name;
  }
  // Nothing can be compared here: the call only has to return when there is no trace.
  setCompressionReport(nullptr, 3, false, 1, 1);
}

// Counted sixteen bytes at a time with per-byte tallies: lengths around
// the block size and runs long enough to fill a tally.
TEST(CountNewlines, MatchesACountByteByByte) {
  // A byte-wide tally holds at most 255, so 255 * 16 line feeds bring every lane of a sixteen-byte
  // block to its limit. The extra 33 bytes add two more blocks, which would overflow a tally not
  // emptied in time, and one byte for the tail loop.
  std::vector<std::string> texts = {"", "\n", "a\nb", std::string(15, '\n'), std::string(16, '\n'),
                                    std::string(17, '\n'), std::string(255 * 16, '\n'),
                                    std::string(255 * 16 + 33, '\n'), std::string(10000, 'x')};
  std::string mixed;
  // The other bytes run from 1 to 251, so the text holds values above 127, which are negative
  // where char is signed. Some of them are line feeds too: at i = 260, 260 % 251 + 1 is 10. The
  // expected count therefore comes from std::count and not from 9000 / 3.
  for (int i = 0; i < 9000; ++i) mixed += i % 3 == 0 ? '\n' : static_cast<char>(i % 251 + 1);
  texts.push_back(mixed);
  for (const std::string& text : texts) {
    EXPECT_EQ(countNewlines(text), std::count(text.begin(), text.end(), '\n')) << text.size();
    // A line count is one more than the line feeds, so empty text has one line and a trailing line
    // feed opens a further, empty one.
    EXPECT_EQ(lineCount(text), countNewlines(text) + 1);
  }
}

// The samples cover empty text, leading, trailing and doubled line feeds, and a carriage return,
// so any difference in how empty pieces or "\r" are handled shows up against base::Split.
TEST(SplitLines, MatchesSplitAtLineFeeds) {
  for (std::string_view text : {"", "\n", "\n\n", "a", "a\n", "\na", "a\nb", "a\n\nb\n", "\r\n x \n"}) {
    EXPECT_EQ(splitLines(text), base::Split(text, "\n")) << text;
  }
}

TEST(CleanupPayload, RemovesNullAndEmptyLists) {
  json::RawObject body = json::ScanObject(
      R"({"stop_sequences":[],"metadata":null,"tool_choice":{},"system":"","n":0,"k":[ ]})").value();
  cleanupPayload(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body) keys.push_back(k);
  // The list written with a space inside, `[ ]`, goes as well, while `{}`, `""` and 0 are values
  // to keep. The names come out in sorted order, not in the order of the input, because that is
  // how the object iterates.
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "system", "tool_choice"}));
}

TEST(ContextCurator, SwitchedOffOrEmptyChangesNothing) {
  Messages m;
  AddRead(m, "r1", "/a.go", "x");
  AddRead(m, "r2", "/a.go", "x");
  // Two separate reasons to do nothing: first real messages with the stage switched off, then the
  // stage switched on with no messages. The repeated read and the critical tier would otherwise
  // give the passes work, and the null metadata has to survive, so the body cleanup must be
  // skipped too.
  for (bool enabled : {false, true}) {
    RequestContext ctx = Context(enabled ? Messages{} : m, PressureTier::Critical, R"(,"metadata":null)");
    const auto before = ctx.Obj;
    const auto messages = Contents(*ctx.Messages);
    OptimizeConfig cfg = DefaultOptimizeConfig();
    cfg.ContextEnabled = enabled;
    ContextCurator curator;
    EXPECT_TRUE(curator.Apply(ctx, cfg).has_value());
    EXPECT_EQ(ctx.Obj, before);
    EXPECT_EQ(Contents(*ctx.Messages), messages);
    EXPECT_EQ(ctx.Trace->ToJSON(), RequestTrace().ToJSON());
  }
}

// Twenty lines, one path each; the stale search note takes its "20 files" from this.
std::string GrepPaths() {
  std::string paths;
  for (int i = 0; i < 20; ++i) paths += fmt::format("docs/page{}.md\n", i);
  return paths;
}

// What the agent's tools answer to an unchanged re-read and to an edit of
// text that is not there.
constexpr std::string_view kUnchanged =
    "File unchanged since your last Read. The content from the earlier Read tool_result in this "
    "conversation is still current — refer to that instead of re-reading.";
constexpr std::string_view kNotFound =
    "<tool_use_error>String to replace not found in file.\nString: func (a *A) first() error {\n"
    "\treturn a.retry(ctx)\n}</tool_use_error>";

// A session with something for every pass: a plan exit, a repeated read, a
// repeated search, a stub, a failed edit, long outputs, long reasoning.
Messages EveryPassSession() {
  Messages m = {UserSays("plan the fix")};
  AddRead(m, "plan_read", "/src/plan.go", Lines(600, "package plan //"));
  AddCall(m, "exit", "ExitPlanMode", R"({"plan":"fix it"})", "approved");
  AddCall(m, "grep", "Grep", R"({"pattern":"retry"})", GrepPaths());
  AddRead(m, "a1", "/src/a.go", Lines(500, "package a // first"));
  AddRead(m, "a2", "/src/a.go", kUnchanged);
  AddCall(m, "e1", "Edit", R"({"file_path":"/src/a.go","old_string":"first","new_string":"second one"})",
          kNotFound, true);
  AddCall(m, "e2", "Edit", R"({"file_path":"/src/a.go","old_string":"first","new_string":"second one"})",
          "The file /src/a.go has been updated.");
  AddCall(m, "log", "Bash", R"({"command":"go test ./..."})", Lines(20000, "ok test"));
  // This message has index 17: the prompt is 0 and the eight calls before it take two messages
  // each, 1 to 16. Thinking() and the low-pressure test read it by that index, so a call added
  // above must be matched there.
  m.push_back(Assistant({Text(Lines(3000, "thinking")), Call("b1", "Bash", R"({"command":"ls"})")}));
  m.push_back(User({Result("b1", "a.go")}));
  // Twelve short messages that push the earlier results away from the recent end of the history.
  // The commands differ, so none of them counts as a repeated exchange.
  for (int t = 0; t < 6; ++t) AddCall(m, fmt::format("t{}", t), "Bash", fmt::format(R"({{"command":"echo {}"}})", t), "ok");
  m.push_back(UserSays("and now?"));
  return m;
}

// EveryPassSession through the curator at `tier`, with `store`.
RequestContext CurateEveryPass(PressureTier tier, std::shared_ptr<ShadowStore> store) {
  // Neither a budget nor a hard limit is set, so the entry tier holds for the whole run and no
  // budget trim takes place.
  RequestContext ctx = Context(EveryPassSession(), tier);
  ctx.ShadowStore = std::move(store);
  OptimizeConfig cfg = DefaultOptimizeConfig();
  ContextCurator curator;
  EXPECT_TRUE(curator.Apply(ctx, cfg).has_value());
  return ctx;
}

// At tier 0 only two cuts are expected in this session: the read made before the plan exit and the
// failed edit that a later one made obsolete. Every other candidate has to come through byte for
// byte.
TEST(ContextCurator, LowPressureRunsOnlyTheLightPasses) {
  RequestContext ctx = CurateEveryPass(PressureTier::Low, NewShadowStore(10));
  const Messages& out = *ctx.Messages;

  EXPECT_TRUE(ResultOf(out, "plan_read").starts_with("[vornami] planning-phase read of /src/plan.go"));
  EXPECT_EQ(ResultOf(out, "e1"),
            "[Earlier attempt failed — superseded by successful result below.]\n<shadow ref=\"e1\"/>");
  EXPECT_EQ(ResultOf(out, "grep"), GrepPaths()) << "stale searches go from tier 2 on";
  EXPECT_EQ(ResultOf(out, "a2"), kUnchanged) << "links from tier 1 on";
  EXPECT_EQ(ResultOf(out, "log"), Lines(20000, "ok test")) << "no truncation or pruning at tier 0";
  EXPECT_EQ(DecodeBlocks(out[17].content).value()[0].text, Lines(3000, "thinking"));
  // The collapsed edit shows up in its own counter and not as an event, so the plan exit is the
  // single entry.
  EXPECT_EQ(Events(*ctx.Trace), (std::vector<std::pair<std::string, std::string>>{{"plan_exit_read_cull", "culled=1"}}));
  EXPECT_EQ(ctx.Trace->ObsoleteErrorsCollapsed, 1);
  EXPECT_EQ(ctx.Trace->CollapsedDuplicateExchanges, 0);
  EXPECT_EQ(ctx.Trace->EffectivePressureTier, "") << "no budget: no recompute";
  EXPECT_EQ(ctx.Trace->CompressionReport, "");
  EXPECT_EQ(ctx.Trace->TurnGroupsDropped, 0);
}

// The text block of the long reasoning message, found by its fixed index in EveryPassSession; a
// missing or undecodable message makes the test throw instead of comparing the wrong text.
std::string Thinking(const Messages& m) { return DecodeBlocks(m[17].content).value()[0].text; }

TEST(ContextCurator, HighPressureCutsAndTheFloorSparesRecentOriginals) {
  auto store = NewShadowStore(10);
  RequestContext ctx = CurateEveryPass(PressureTier::High, store);
  const Messages& out = *ctx.Messages;
  const RequestTrace& trace = *ctx.Trace;

  EXPECT_EQ(ResultOf(out, "grep"),
            fmt::format("[Earlier Grep returned 20 files — results removed to save context.]\n"
                        "<shadow ref=\"grep\">full content retained — {} bytes</shadow>",
                        GrepPaths().size()));
  // The reference names a1, the read that holds the text, and not a2, whose own content was only
  // the stub.
  EXPECT_EQ(ResultOf(out, "a2"), "[Unchanged — see consolidated read of /src/a.go]\n<shadow ref=\"a1\"/>");
  // Cut to 8000 bytes at step 12, then, as an old long result, a note.
  const std::string log = Lines(20000, "ok test");
  const std::string cut = log.substr(0, 8000);
  // The final note counts the lines of the already truncated text, including what truncation
  // appended. That suffix holds two line feeds, so the figure is lineCount(cut) + 2, not the line
  // count of the original log.
  const int64_t cut_lines = lineCount(
      cut + fmt::format("\n[truncated — showing ~{} of {} lines (20000 chars total). Use Read with "
                        "offset={} limit=100 to continue reading.]\n<shadow ref=\"log\">full content "
                        "retained — 20000 bytes</shadow>",
                        lineCount(cut) - 1, lineCount(log), lineCount(cut) - 1));
  EXPECT_EQ(ResultOf(out, "log"), fmt::format("[Previous Bash result — {} lines]\n<shadow ref=\"log\"/>", cut_lines));
  // The first and last 400 bytes stay. Of 3000 bytes that leaves 2200 trimmed, reported at four
  // bytes a token as 550.
  EXPECT_EQ(Thinking(out), Lines(3000, "thinking").substr(0, 400) +
                               "\n[... reasoning trimmed — 550 tokens ...]\n" +
                               Lines(3000, "thinking").substr(2600));
  EXPECT_EQ(Events(trace), (std::vector<std::pair<std::string, std::string>>{
                               {"plan_exit_read_cull", "culled=1"},
                               {"stale_search_cull", "culled=1"},
                               {"unchanged_stub_link", "linked=1"}}));
  EXPECT_EQ(trace.CompressionReport, kCompressionReportPlain);

  // 32 messages: originals before turn 22 may go, except within the floor
  // of 10 messages below the newest stored turn (16).
  EXPECT_FALSE(store->Lookup("plan_read"));
  // The grep result is message 6, exactly 16 - 10, so the message on the edge of the floor is
  // evicted too. The read a1, at message 8, lies within the floor and stays although it is older
  // than turn 22.
  EXPECT_FALSE(store->Lookup("grep"));
  ASSERT_TRUE(store->Lookup("a1"));
  ASSERT_TRUE(store->Lookup("log"));
  EXPECT_EQ(store->Lookup("log")->Original, log) << "the full text stored before the cut";
}

// Once a budget is known, the tier is worked out again after the early passes, and it may fall
// below the entry tier but not rise above it. The `cut` column covers the passes that follow the
// lowered tier: truncating the log and trimming the reasoning.
TEST(ContextCurator, TheRecomputedTierOnlyLowers) {
  struct Case {
    std::string name;
    PressureTier entry;
    double budget_share;  // of the request's estimated tokens
    std::string effective;
    bool cut;
  };
  const Case cases[] = {
      {"high, half the budget", PressureTier::High, 2.0, "low", false},
      {"medium, over the budget", PressureTier::Medium, 1.0 / 0.97, "medium", false},
      {"critical, still critical", PressureTier::Critical, 1.0, "critical", true},
  };
  for (const auto& c : cases) {
    Messages m = EveryPassSession();
    RequestContext ctx = Context(m, c.entry);
    // Estimates the messages at four bytes a token and scales that. A share of 2.0 leaves the
    // uncut history at half the budget, 1.0 fills it, and 1 / 0.97 puts it at about 97 percent,
    // where the medium entry tier must still not be raised.
    ctx.ContextBudget = static_cast<int64_t>(static_cast<double>(totalMsgBytes(m) / 4) * c.budget_share);
    OptimizeConfig cfg = DefaultOptimizeConfig();
    ContextCurator curator;
    ASSERT_TRUE(curator.Apply(ctx, cfg).has_value());
    EXPECT_EQ(ctx.Trace->EffectivePressureTier, c.effective) << c.name;
    EXPECT_GT(ctx.Trace->EffectiveEstimatedTokens, 0) << c.name;
    EXPECT_EQ(ResultOf(*ctx.Messages, "log") != Lines(20000, "ok test"), c.cut) << c.name;
    EXPECT_EQ(Thinking(*ctx.Messages) != Lines(3000, "thinking"), c.cut) << c.name;
    // The search was already removed at tier 2 before the tier dropped to low, so this note stands
    // beside an untouched log. Moving the search pass behind the recomputation would break this.
    if (c.entry == PressureTier::High) {
      EXPECT_TRUE(ResultOf(*ctx.Messages, "grep").starts_with("[Earlier Grep")) << "culled at the entry tier";
    }
  }
}

// 40 messages: a prompt with a call and its result, 18 pairs, a final
// answer; nothing in them for the other passes.
Messages FortyMessages() {
  // The distinct commands and results of just over 300 bytes keep the duplicate and long-result
  // passes idle, so what changes in the trim test comes from the trim.
  Messages m = {UserSays("list the files")};
  for (int t = 0; t < 19; ++t) {
    AddCall(m, fmt::format("t{}", t), "Bash", fmt::format(R"({{"command":"ls dir{}"}})", t),
            fmt::format("file{}\n", t) + std::string(300, 'f'));
  }
  m.push_back(Assistant({Text("done")}));
  return m;
}

// The hard limit at which the budget trim keeps the newest `pairs` middle
// pairs of FortyMessages.
int64_t LimitKeeping(const Messages& m, int pairs) {
  // Measures the raw JSON of the content and rounds down for each message separately; dividing one
  // total by four could give a different limit.
  auto tokens = [&](size_t i) { return static_cast<int64_t>(m[i].content.text().size()) / 4; };
  // The opening prompt, the first call with its result and the last message are counted as fixed
  // cost, outside the middle pairs.
  int64_t sum = tokens(0) + tokens(1) + tokens(2) + tokens(m.size() - 1) + 75;
  // Walks back from the message before the last: pair 0 is messages 38 and 37, and pair 7 is 24
  // and 23.
  for (int p = 0; p < pairs; ++p) sum += tokens(m.size() - 2 - 2 * p) + tokens(m.size() - 3 - 2 * p);
  return sum;
}

TEST(ContextCurator, BudgetTrimAndTheReport) {
  struct Case {
    std::string name;
    PressureTier tier;
    bool prune_first;
    std::string report;
  };
  const Case cases[] = {
      {"high", PressureTier::High, false,
       ": [context] Older conversation turns compressed to fit context window (20 turns → 10)."},
      {"high, pruned before", PressureTier::High, true, std::string(kCompressionReportPlain)},
      {"medium", PressureTier::Medium, false, ""},
  };
  for (const auto& c : cases) {
    Messages m = FortyMessages();
    // Message 4 is the result of t1. At 1600 bytes it is long enough to be pruned as an old result
    // at high pressure, which turns the report into the plain text. It lies outside the newest
    // eight pairs, so the computed limit does not change.
    if (c.prune_first) m[4] = User({Result("t1", Lines(1600))});
    ASSERT_EQ(m.size(), 40u);
    RequestContext ctx = Context(m, c.tier);
    ctx.ContextHardLimit = LimitKeeping(*ctx.Messages, 8);
    OptimizeConfig cfg = DefaultOptimizeConfig();
    ContextCurator curator;
    ASSERT_TRUE(curator.Apply(ctx, cfg).has_value());
    // Four fixed messages and eight pairs make 20, and the trim leaves one more, in a run that
    // sets BreadcrumbGenerated. The other figures match halves rounded down: 40 / 2 = 20 and 21 /
    // 2 = 10 in the report, and (40 - 21) / 2 = 9 for the dropped groups.
    EXPECT_EQ(ctx.Messages->size(), 21u) << c.name;
    EXPECT_EQ(ctx.Trace->TurnGroupsDropped, 9) << c.name;
    // The medium case is trimmed just like the others but stays silent, since the report starts at
    // tier 2.
    EXPECT_EQ(ctx.Trace->CompressionReport, c.report) << c.name;
    EXPECT_TRUE(ctx.Trace->BreadcrumbGenerated) << c.name;
    EXPECT_EQ(ctx.Trace->AssistantTurnsTrimmed, 0) << c.name;
  }
}

// A key removed from the raw body also has to be cleared in its decoded field; otherwise the two
// views of the request disagree and writing it back could restore the key.
TEST(ContextCurator, CleansTheBodyAndKeepsDecodedKeysConsistent) {
  Messages m = {UserSays("hi")};
  RequestContext ctx = Context(m, PressureTier::Low,
                               R"(,"stop_sequences":[],"metadata":null,"tool_choice":{},"tools":[],"system":null)");
  OptimizeConfig cfg = DefaultOptimizeConfig();
  ContextCurator curator;
  ASSERT_TRUE(curator.Apply(ctx, cfg).has_value());
  for (const char* gone : {"stop_sequences", "metadata", "tools", "system"}) {
    EXPECT_FALSE(ctx.Obj.contains(gone)) << gone;
  }
  EXPECT_TRUE(ctx.Obj.contains("tool_choice"));
  EXPECT_TRUE(ctx.Obj.contains("messages"));
  EXPECT_FALSE(ctx.Tools) << "the pipeline must not write an empty tool list back";
  EXPECT_TRUE(ctx.System.empty());
}

TEST(ContextCurator, TenMessagesOrFewerEvictNothing) {
  Messages m = {UserSays("go")};
  AddCall(m, "x1", "Bash", R"({"command":"make"})", "ok");
  for (int t = 0; t < 4; ++t) AddCall(m, fmt::format("t{}", t), "Bash", R"({"command":"ls"})", "ok");
  m.push_back(UserSays("more"));
  ASSERT_EQ(m.size(), 12u);
  // The age limit is the message count less ten. With 12 messages it is turn 2, so x1 at turn 1
  // goes; with 10 it is 0 and nothing is old enough. The shorter history ends on the call of t3,
  // without its result.
  for (size_t n : {size_t{10}, size_t{12}}) {
    Messages part(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
    RequestContext ctx = Context(part, PressureTier::Low);
    auto store = NewShadowStore(1);
    // Alone in the store, x1 would itself be the newest entry and the floor of ten messages below
    // it would protect it. The entry at turn 15 moves the floor to 5, so only the history length
    // decides.
    store->Store("x1", "Bash", "big output", 1);
    store->Store("t3", "Bash", "later output", 15);  // the floor counts from here
    ctx.ShadowStore = store;
    OptimizeConfig cfg = DefaultOptimizeConfig();
    ContextCurator curator;
    ASSERT_TRUE(curator.Apply(ctx, cfg).has_value());
    EXPECT_EQ(store->Lookup("x1").has_value(), n == 10) << n;
  }
}

TEST(ContextCurator, MCPCatalogEvictedWhenTheSystemPromptLostIt) {
  for (const char* system : {R"("You are helpful.")", R"("MCP tools available via Request_Tool: x")"}) {
    Messages m = {UserSays("hi")};
    RequestContext ctx = Context(m, PressureTier::Low, fmt::format(R"(,"system":{})", system));
    // The trace claims that tools were consolidated into a catalog. Whether that catalog counts as
    // evicted then depends on the system prompt alone: the first one has no MCP text, the second
    // still carries it.
    ctx.Trace->MCPConsolidated = {"mcp__kestrow__list"};
    OptimizeConfig cfg = DefaultOptimizeConfig();
    ContextCurator curator;
    ASSERT_TRUE(curator.Apply(ctx, cfg).has_value());
    EXPECT_EQ(ctx.Trace->MCPCatalogEvicted, std::string_view(system).find("MCP") == std::string::npos)
        << system;
  }
}

// --- a long agent session through the pipeline ------------------------------

std::string GoSource(std::string_view name, int lines) {
  std::string out = fmt::format("package {}\n", name);
  for (int i = 1; i < lines; ++i) {
    // Function headers fall on i = 1, 13, 25 and so on, with call lines between them. Counting the
    // package line, the result has exactly `lines` lines.
    out += i % 12 == 1 ? fmt::format("func {}Step{}(ctx context.Context) error {{\n", name, i)
                       : fmt::format("\tif err := call{}(ctx); err != nil {{ return err }}\n", i);
  }
  return out;
}

std::string Listing(std::string_view dir, int n, std::string_view ext) {
  std::string out = fmt::format("Found {} files\n", n);
  for (int i = 0; i < n; ++i) out += fmt::format("{}/part{}/file{}{}\n", dir, i % 4, i, ext);
  return out;
}

// About sixty turns of a coding agent: a planning phase with reads and
// searches, the plan exit, then work that reads the same files again (whole
// and in parts), edits in between, repeats a search, fails an edit and
// retries it, runs long test commands and thinks at length.
Messages LongSession() {
  const std::string proxy = GoSource("proxy", 700);
  const std::string retry = GoSource("retry", 300);
  const std::string readme = "# Proxy\n" + Lines(30000, "The proxy forwards requests.");
  const std::string proxy_read = R"({"file_path":"/repo/proxy.go"})";
  const std::string grep = R"({"pattern":"retry","path":"/repo"})";
  Messages m = {UserSays("The retry loop in proxy.go drops the last error. Plan a fix, then make it.")};
  AddCall(m, "plan_proxy", "Read", proxy_read, proxy);
  AddCall(m, "plan_grep", "Grep", grep, Listing("internal", 30, ".go"));
  AddRead(m, "plan_retry", "/repo/retry.go", retry);
  AddCall(m, "plan_glob", "Glob", R"({"pattern":"**/*_test.go"})", Listing("test", 25, "_test.go"));
  AddCall(m, "exit", "ExitPlanMode", R"({"plan":"1. keep the last error\n2. test it"})",
          "User has approved your plan. You can now start coding.");
  // Five rounds of eleven steps, so step c of round r has the id w(11r + c), and w11 is the second
  // whole read of proxy.go. With the prompt, five planning calls and the closing question this
  // makes 122 messages.
  for (int k = 0; k < 55; ++k) {
    const std::string id = fmt::format("w{:02}", k);
    switch (k % 11) {
      case 0: AddCall(m, id, "Read", proxy_read, proxy); break;
      case 1:
        AddCall(m, id, "Edit",
                fmt::format(R"({{"file_path":"/repo/proxy.go","old_string":"return err // {}","new_string":"last = err"}})", k),
                "The file /repo/proxy.go has been updated.");
        break;
      // A slice of the whole file's text, so an earlier full read already contains it and it can
      // be consolidated into that read.
      case 2: AddRead(m, id, "/repo/proxy.go", proxy.substr(4000, 3000), R"("offset":100,"limit":50)"); break;
      case 3: AddCall(m, id, "Grep", grep, Listing("internal", 30, ".go")); break;
      case 4:
        // The number in the first line makes each output different, so the repeated command is not
        // an identical exchange.
        AddCall(m, id, "Bash", R"({"command":"go test ./internal/proxy/..."})",
                fmt::format("--- FAIL: TestRetry{} (0.01s)\n", k) + Lines(6000, "    retry_test.go:42: attempt"));
        break;
      case 5: AddRead(m, id, "/repo/retry.go", kUnchanged); break;
      case 6:
        // The long old_string brings this input to 363 bytes, the size quoted by the note expected
        // for w06. The successful edit of the same file in the next step, with a different
        // old_string, is what makes this failure obsolete.
        AddCall(m, id, "Edit",
                fmt::format(R"({{"file_path":"/repo/retry.go","old_string":"{}","new_string":"x"}})", std::string(300, 'o')),
                "<tool_use_error>String to replace not found in file.\nString: " + std::string(300, 'o') +
                    "</tool_use_error>",
                true);
        break;
      case 7:
        AddCall(m, id, "Edit", R"({"file_path":"/repo/retry.go","old_string":"a","new_string":"b"})",
                "The file /repo/retry.go has been updated.");
        break;
      case 8: AddRead(m, id, "/repo/README.md", readme); break;
      case 9: AddCall(m, id, "Bash", fmt::format(R"({{"command":"git diff --stat HEAD~{}"}})", k), Lines(1200, "diff")); break;
      default:
        m.push_back(Assistant({Text(Lines(2500, "Reasoning about the retry loop")),
                               Call(id, "Bash", fmt::format(R"({{"command":"go vet ./... # {}"}})", k))}));
        m.push_back(User({Result(id, "ok")}));
        break;
    }
  }
  m.push_back(UserSays("Now run the tests again."));
  return m;
}

// The ids named by shadow references in tool results.
std::set<std::string> ShadowRefs(const Messages& m) {
  // Looks at tool results only; notes left in tool inputs are not collected.
  std::set<std::string> ids;
  for (const auto& msg : m) {
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type != "tool_result") continue;
      std::string text = json::DecodeString(b.content.text()).value_or(b.content.text());
      for (size_t at = text.find("<shadow ref=\""); at != std::string::npos;
           at = text.find("<shadow ref=\"", at + 1)) {
        // Skips the 13 characters of the opening up to and including the quote, and the id runs to
        // the next quote. This works for the self-closing form and for the one with text inside.
        size_t from = at + 13;
        ids.insert(text.substr(from, text.find('"', from) - from));
      }
    }
  }
  return ids;
}

// Stands in for the stage that works out the pressure: it sets both limits to one figure and
// derives the tier from the request's own estimate. It has to run before the curator, and the
// budget must not be zero because it is the divisor.
class SetBudget : public Middleware {
 public:
  explicit SetBudget(int64_t budget) : budget_(budget) {}
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override {
    ctx.ContextBudget = budget_;
    ctx.ContextHardLimit = budget_;
    ctx.PressureTier = classifyPressure(static_cast<double>(estimatePressureTokens(ctx, cfg)) /
                                        static_cast<double>(budget_));
    return {};
  }
  std::string_view Name() const override { return "SetBudget"; }

 private:
  int64_t budget_;
};

TEST(ContextCurator, LongSessionFitsASmallModelAndEveryCutIsRestorable) {
  const Messages session = LongSession();
  ASSERT_GE(session.size(), 120u);
  std::map<std::string, std::string> originals;
  for (const auto& msg : session) {
    for (const auto& b : DecodeBlocks(msg.content).value_or(ContentBlocks{})) {
      // Keeps the decoded text, as the store is later searched for plain text and not for its JSON
      // form.
      if (b.type == "tool_result") originals[b.tool_use_id] = json::DecodeString(b.content.text()).value();
    }
  }

  for (int64_t budget : {int64_t{32768}, int64_t{200000}, int64_t{1000000}}) {
    SCOPED_TRACE(fmt::format("budget {}", budget));
    auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
    std::vector<std::unique_ptr<Middleware>> stages;
    // The order matters: the tier has to be set before the curator reads it, and ingest has to see
    // the results while they are still uncut.
    stages.push_back(std::make_unique<SetBudget>(budget));
    stages.push_back(std::make_unique<ShadowIngest>());
    stages.push_back(std::make_unique<ContextCurator>());
    auto p = Pipeline::WithStages(cfg, std::move(stages));
    auto state = NewSessionState(cfg->ContextShadowMaxMB);
    state->PreparePipeline(*p, *cfg);

    json::RawObject body;
    body["model"] = json::Raw::Trusted(R"("local:qwen3:8b")");
    body["messages"] = EncodeMessages(session);
    auto trace = p->Run(body);
    ASSERT_TRUE(trace);
    // Run rewrites `body` in place, so parsing it again reads what would be sent on and not the
    // pipeline's internal state.
    const Messages out = ParseRequestContext(body).Messages.value();

    EXPECT_TRUE(testutil::IsValidMessagesRequest(json::Writer().Object(body).Take()));
    EXPECT_LE(trace->TotalBytesAfter, trace->TotalBytesBefore);
    if (budget == 32768) {
      EXPECT_LE(totalMsgBytes(out) / 4, budget) << "the history fits the model";
      EXPECT_EQ(trace->CompressionReport, kCompressionReportCritical);
      // Each entry shows which pass had the last word where several apply to the same result.
      const std::map<std::string, std::string> notes = {
          {"plan_glob", "[vornami] planning-phase read elided after plan acceptance\n<shadow ref=\"plan_glob\"/>"},
          // Collapsed as a repeat first, then superseded by the same read later.
          {"w00", "[Previously read /repo/proxy.go — superseded by later call]\n<shadow ref=\"w00\"/>"},
          // Shorter than any note.
          {"w01", "The file /repo/proxy.go has been updated."},
          {"w02", "[Consolidated into earlier read of /repo/proxy.go]\n<shadow ref=\"w02\"/>"},
          // Linked to the real read first; the stub's own text is stored.
          {"w05", "[Previously read /repo/retry.go — superseded by later call]\n<shadow ref=\"w05\"/>"},
          {"w06", "[Earlier attempt failed — superseded by successful result below.]\n<shadow ref=\"w06\"/>"},
          {"plan_retry", "[Previously read /repo/retry.go — superseded by later call]\n<shadow ref=\"plan_retry\"/>"},
          {"plan_proxy", "[Previously read /repo/proxy.go — superseded by later call]\n<shadow ref=\"plan_proxy\"/>"},
          {"plan_grep", "[Previously grep retry:/repo — superseded by later call]\n<shadow ref=\"plan_grep\"/>"},
      };
      for (const auto& [id, note] : notes) EXPECT_EQ(ResultOf(out, id), note) << id;
      // The failed edit's input keeps the shorter of its two notes; a repeated
      // read keeps its input, shorter than the pointer.
      EXPECT_EQ(Member(InputOf(out, "w06"), "_compacted"), "edit to file failed — input: 363 bytes");
      EXPECT_EQ(InputOf(out, "w11"), R"({"file_path":"/repo/proxy.go"})");
      // One for each of the five rounds, where the failed edit is followed by a successful one.
      EXPECT_EQ(trace->ObsoleteErrorsCollapsed, 5);
      EXPECT_EQ(trace->CollapsedDuplicateExchanges, 26);
      EXPECT_EQ(trace->ReadsConsolidated, 2);
      EXPECT_EQ(Events(*trace), (std::vector<std::pair<std::string, std::string>>{
                                    {"plan_exit_read_cull", "culled=1"},
                                    {"stale_search_cull", "culled=1"},
                                    {"unchanged_stub_link", "linked=1"}}));
    }
    // Checked at all three budgets: a reference the store cannot answer would leave the model with
    // a note and no way back to the text.
    for (const auto& id : ShadowRefs(out)) {
      auto entry = state->Shadow->Lookup(id);
      ASSERT_TRUE(entry) << id << " is named but not stored";
      // Without this check, originals[id] would insert an empty string for an unknown id, and an
      // empty string is found in any text, so the comparison below would pass for nothing.
      ASSERT_TRUE(originals.contains(id)) << id;
      // The stored text is the result as it stood before the cut: the
      // original, maybe behind a structure map or merged with later reads.
      EXPECT_NE(entry->Original.find(originals[id]), std::string::npos)
          << id << ": the store holds\n" << entry->Original.substr(0, 300);
    }
  }
}

// Short exchanges an agent repeats all day: the same status command with
// the same short answer, a short error fixed by the next try, a plan exit
// after one tiny search, a file read again unchanged.
Messages SmallRepeats() {
  Messages m = {UserSays("tidy the repo")};
  AddCall(m, "s0", "Glob", R"({"pattern":"*.md"})", "No files found");
  AddCall(m, "exit", "ExitPlanMode", R"({"plan":"tidy"})", "approved");
  // The results are shorter than the notes that could replace them: "clean" is 5 bytes, while a
  // bare shadow reference to st0 already takes 19. A pass that swapped them without comparing
  // sizes would make the request grow.
  for (int k = 0; k < 12; ++k) {
    AddCall(m, fmt::format("st{}", k), "Bash", R"({"command":"git status"})", "clean");
    AddCall(m, fmt::format("e{}", k), "Edit",
            fmt::format(R"({{"file_path":"/r/a{}.go","old_string":"a","new_string":"b"}})", k),
            "no match", /*is_error=*/true);
    AddCall(m, fmt::format("f{}", k), "Edit",
            fmt::format(R"({{"file_path":"/r/a{}.go","old_string":"x","new_string":"y"}})", k), "ok");
    AddRead(m, fmt::format("r{}", k), "/r/a.go", "package a");
  }
  m.push_back(UserSays("done?"));
  return m;
}

// The request as the pipeline writes it back.
std::string Written(const RequestContext& ctx) { return testing::WrittenBack(ctx); }

TEST(ContextCurator, NeverLargerAndStillAValidRequest) {
  const json::RawObject agent = json::ScanObject(testutil::AgentRequest(200 * 1024)).value();
  // Contexts are built anew for each combination because Apply changes them in place. The parsed
  // agent request is copied each time and stays as it was.
  const struct {
    std::string name;
    std::function<RequestContext()> make;
  } histories[] = {
      {"long session", [] { return Context(LongSession(), PressureTier::Low); }},
      {"every pass", [] { return Context(EveryPassSession(), PressureTier::Low); }},
      {"small repeats", [] { return Context(SmallRepeats(), PressureTier::Low); }},
      {"agent request", [&] { return ParseRequestContext(agent); }},
  };
  for (const auto& history : histories) {
    for (int tier = 0; tier <= 3; ++tier) {
      for (bool with_store : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, tier {}, store {}", history.name, tier, with_store));
        RequestContext ctx = history.make();
        ctx.PressureTier = static_cast<PressureTier>(tier);
        // Needed for the agent request, which does not come from Context(), and it gives each run
        // a trace with nothing recorded in it.
        ctx.Trace = std::make_shared<RequestTrace>();
        auto store = NewShadowStore(64);
        if (with_store) ctx.ShadowStore = store;
        // Written by the same function as the result below, so the sizes differ only by what the
        // stage did and not by formatting.
        const std::string before = Written(ctx);
        ASSERT_TRUE(testutil::IsValidMessagesRequest(before));
        OptimizeConfig cfg = DefaultOptimizeConfig();
        ContextCurator curator;
        ASSERT_TRUE(curator.Apply(ctx, cfg).has_value());
        const std::string after = Written(ctx);
        EXPECT_LE(after.size(), before.size());
        EXPECT_TRUE(testutil::IsValidMessagesRequest(after));
        // With no store attached the full text cannot be fetched again, so a note must not offer a
        // reference to it.
        if (!with_store) {
          EXPECT_EQ(after.find("<shadow ref="), std::string::npos);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vornami::optimize
