/*
 * Checks how Read calls in a conversation are classified, and how blank, repeated or overlapping
 * results are replaced or prefixed with hints. Pure helpers run over tables of cases, while the
 * request-level steps get a Request made by the Conversation builder and are judged by their
 * return value and by the content found under each tool id. Turn numbers in the expected texts
 * count assistant messages from 1, so the order of the exchanges decides them. Main-file detection
 * also needs a ConversationState that outlives one request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"
#include "mitigations/internal/testing.h"
#include "optimize/structure_map.h"
#include "testutil/log_capture.h"

namespace vornami::mitigations {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Conversation;
using testing::InsertedThinking;
using testing::MessagesOf;
using testing::ResultContent;
using testing::ReadInput;
using testing::Str;
using testing::ToolResult;
using testing::ToolUse;

// Zero for offset or limit leaves that member out, so RangeInput(p, 0, 0) yields an input with the
// path alone, the form of a full read.
std::string RangeInput(std::string_view path, int offset, int limit) {
  std::string in = fmt::format(R"({{"file_path":{})", Str(path));
  if (offset) in += fmt::format(R"(,"offset":{})", offset);
  if (limit) in += fmt::format(R"(,"limit":{})", limit);
  return in + "}";
}

// Lines "   n\tline n" for n in [from, to).
std::string Numbered(int from, int to) {
  std::string out;
  for (int n = from; n < to; ++n) out += fmt::format("{:>6}\tline {}\n", n, n);
  // Without the final line feed, expected values can join this text to others with an exact
  // separator. An empty range such as Numbered(5, 5) yields "", on which pop_back would be
  // undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

std::vector<std::string> Kinds(const std::vector<classifiedRead>& reads) {
  std::vector<std::string> out;
  for (const auto& r : reads) out.emplace_back(classificationName(r.cls));
  return out;
}

TEST(ReadClassifyTest, ClassifyRead) {
  using optimize::SectionRead;
  struct Case {
    std::string name;
    int64_t offset, limit;
    std::vector<readRange> earlier;
    std::vector<SectionRead> sections;
    std::vector<readRange> shadows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first full read", 0, 2000, {}, {}, {}, "fresh-full"},
      {"first partial read", 10, 50, {}, {}, {}, "fresh-partial"},
      {"same range again", 0, 2000, {{0, 2000}}, {}, {}, "re-read-exact"},
      {"overlap 0.9", 95, 50, {{90, 50}}, {}, {}, "re-read-overlap"},
      {"overlap 0.8 is not above", 95, 50, {{60, 50}}, {}, {}, "fresh-partial"},
      {"partial after a full read", 10, 50, {{0, 2000}}, {}, {}, "fresh-partial"},
      {"a long limit from 0 is full too", 10, 50, {{0, 3000}}, {}, {}, "fresh-partial"},
      {"map section within bounds", 12, 38, {{0, 2000}}, {{10, 40}}, {}, "map-suggested"},
      {"map offset 3 away", 13, 40, {}, {{10, 40}}, {}, "fresh-partial"},
      {"map limit 25% off", 10, 50, {}, {{10, 40}}, {}, "fresh-partial"},
      {"map section without limit", 10, 0, {}, {{10, 0}}, {}, "map-suggested"},
      {"shadowed range", 100, 50, {{0, 2000}}, {}, {{0, 2000}}, "shadow-matched"},
      {"shadowed elsewhere", 100, 50, {}, {}, {{500, 50}}, "fresh-partial"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classificationName(classifyRead(c.offset, c.limit, c.earlier, c.sections, c.shadows)), c.want)
        << c.name;
  }
}

// The call "bad" carries its offset as a string: it is left out of the reads, yet its turn still
// counts, so app.js is reported at turn 5 and not 4. A lower-case tool name and absent offset and
// limit give the same full read as before.
TEST(ReadClassifyTest, ConversationAndLogLine) {
  testutil::LogCapture log;
  Conversation c;
  c.User("fix the page")
      .Exchange("1", "Read", ReadInput("/site/index.html"), "<html>")
      .Exchange("2", "Read", ReadInput("/site/index.html"), "<html>")
      .Exchange("3", "read", RangeInput("/site/index.html", 0, 0), "<html>")
      .Exchange("bad", "Read", R"({"file_path":"/site/x.html","offset":"10"})")
      .Exchange("4", "Read", RangeInput("C:\\site\\app.js", 5, 10), "x");
  Request r = c.Build();
  const Request before = r;
  const auto reads = classifyReadsInRequest(r);
  EXPECT_EQ(r, before);
  EXPECT_THAT(Kinds(reads), ElementsAre("fresh-full", "re-read-exact", "re-read-exact", "fresh-partial"));
  EXPECT_EQ(reads[3].rng.turn, 5);
  // The sequence part follows the conversation, and a class without reads is left out of the
  // counts.
  EXPECT_THAT(log.LinesWith("[read-classify]"),
              ElementsAre("[read-classify] 4 reads | fresh-full=1 fresh-partial=1 re-read-exact=2 | seq: "
                          "index.html@t1:fresh-full, index.html@t2:re-read-exact, index.html@t3:re-read-exact, "
                          "app.js@t5:fresh-partial"));

  // No Read calls: no line.
  log.Clear();
  Request none = Conversation().User("hi").Build();
  EXPECT_THAT(classifyReadsInRequest(none), IsEmpty());
  EXPECT_THAT(log.LinesWith("[read-classify]"), IsEmpty());
}

TEST(ReadClassifyTest, SectionsShadowsAndLongSequences) {
  // A Markdown file read whole; a later read of one of its sections.
  std::string doc;
  for (int s = 0; s < 4; ++s) {
    doc += fmt::format("# Chapter {}\n", s);
    for (int i = 0; i < 30; ++i) doc += fmt::format("text {} of chapter {}\n", i, s);
  }
  std::string numbered;
  int n = 1;
  // The Read result carries line numbers and a tab, whereas the section offsets are computed from
  // the bare document; the map-suggested result below depends on the two being matched up.
  for (std::string_view line : base::Split(doc, "\n")) numbered += fmt::format("{:>6}\t{}\n", n++, line);
  const auto sections = optimize::SectionReadOffsets(doc, "/docs/guide.md");
  // ASSERT stops the test here, since sections[1] would read past the end of a shorter vector.
  ASSERT_GE(sections.size(), 2u);
  const auto& s = sections[1];

  testutil::LogCapture log;
  Conversation c;
  c.User("summarise the guide")
      .Exchange("1", "Read", ReadInput("/docs/guide.md"), numbered)
      .Exchange("2", "Read", RangeInput("/docs/guide.md", s.Offset + 1, s.Limit), "x")
      // A full read whose result went to the shadow store, then a part of it.
      .Exchange("3", "Read", ReadInput("/src/big.go"), "<shadow ref=\"abc\"/>")
      .Exchange("4", "Read", RangeInput("/src/big.go", 300, 40), "x");
  Request r = c.Build();
  EXPECT_THAT(Kinds(classifyReadsInRequest(r)),
              ElementsAre("fresh-full", "map-suggested", "fresh-full", "shadow-matched"));

  Conversation many;
  many.User("x");
  // Thirty-one reads exceed by one the 30 entries that the sequence part lists, so the line ends
  // with f29.go and ...(+1), while the counts still cover all 31.
  for (int i = 0; i < 31; ++i) many.Exchange(fmt::format("r{}", i), "Read", ReadInput(fmt::format("/f{}.go", i)));
  Request m = many.Build();
  log.Clear();
  classifyReadsInRequest(m);
  auto lines = log.LinesWith("[read-classify]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[read-classify] 31 reads | fresh-full=31 | seq: f0.go@t1:fresh-full, "));
  EXPECT_THAT(lines[0], ::testing::EndsWith(", f29.go@t30:fresh-full, ...(+1)"));
}

TEST(ReadClassifyTest, Helpers) {
  // Leading blanks or tabs, the digits and one tab go; a second tab belongs to the text and stays,
  // as in the line numbered 10. Lines without a number pass unchanged.
  EXPECT_EQ(stripCatN("     1\tfoo\n    10\t\tbar\nplain\n\t7\tx"), "foo\n\tbar\nplain\nx");
  EXPECT_EQ(shortPath("/a/b/c.go"), "c.go");
  EXPECT_EQ(shortPath("C:\\a\\c.go"), "c.go");
  EXPECT_EQ(shortPath("c.go"), "c.go");
  // A trailing slash leaves no last component, so the whole path comes back instead of an empty
  // name.
  EXPECT_EQ(shortPath("/a/b/"), "/a/b/");

  // Three forms mark a shadowed result: a shadow tag, here in mixed case, the offloaded notice,
  // and a bare cr_ reference. In macro_cr_1 the cr_ sits inside a longer word and does not count.
  Conversation c;
  c.User("x")
      .Exchange("a", "Read", ReadInput("a"), "<Shadow Ref=\"1\"/>")
      .Exchange("b", "Read", ReadInput("b"), "[content offloaded: cr_12ab]")
      .Exchange("c", "Read", ReadInput("c"), "see cr_x9")
      .Exchange("d", "Read", ReadInput("d"), "macro_cr_1 is no reference");
  EXPECT_EQ(collectShadowReadToolIDs(c.Build()), (std::set<std::string>{"a", "b", "c"}));
}

TEST(EmptyReadHintTest, SecondBlankReadGetsGuidance) {
  const std::string guidance =
      "[GUIDANCE: Read returned empty. The offset may exceed file length. Use Grep to find the correct line "
      "number, then Read with that offset.]";
  Conversation one;
  one.User("x").Exchange("a", "Read", RangeInput("f.go", 900, 10), "").Exchange("b", "Read", ReadInput("g.go"), "ok");
  Request r1 = one.Build();
  EXPECT_FALSE(injectEmptyReadHint(r1));

  Conversation two;
  // Whitespace alone counts as blank. The two blank reads need not use the same offset, and only
  // the newer one gets the text.
  two.User("x")
      .Exchange("a", "Read", RangeInput("f.go", 900, 10), "")
      .Exchange("g", "Grep", R"({"pattern":"x"})", "")  // not a Read
      .Exchange("b", "Read", RangeInput("f.go", 1900, 10), " \n\n ");
  Request r2 = two.Build();
  EXPECT_TRUE(injectEmptyReadHint(r2));
  EXPECT_EQ(ResultContent(r2, "b"), guidance);
  EXPECT_EQ(ResultContent(r2, "a"), "");
  EXPECT_EQ(ResultContent(r2, "g"), "");

  // Two blank results in one message: the first in block order.
  Conversation same;
  // The Glob exchange only lengthens the conversation: r4 below repeats the same pair of blank
  // reads without it and gets no hint.
  same.User("x").Exchange("z", "Glob", R"({"pattern":"*"})").Assistant({ToolUse("a", "Read", ReadInput("f")), ToolUse("b", "Read", ReadInput("g"))});
  same.UserBlocks({ToolResult("a", ""), ToolResult("b", "")});
  Request r3 = same.Build();
  EXPECT_TRUE(injectEmptyReadHint(r3));
  EXPECT_EQ(ResultContent(r3, "a"), guidance);
  EXPECT_EQ(ResultContent(r3, "b"), "");

  Conversation three;
  three.User("x").Assistant({ToolUse("a", "Read", ReadInput("f")), ToolUse("b", "Read", ReadInput("g"))});
  three.UserBlocks({ToolResult("a", ""), ToolResult("b", "")});
  Request r4 = three.Build();  // three messages
  EXPECT_FALSE(injectEmptyReadHint(r4));
}

class OverlapTest : public ::testing::Test {
 protected:
  // Assistant turns of filler between reads.
  static void Filler(Conversation& c, int n) {
    // Each exchange adds one assistant turn, which moves the later read away from the earlier one.
    // The counter is shared by the fixture's tests and not reset, so ids stay distinct, but their
    // numbers depend on which tests ran before.
    for (int i = 0; i < n; ++i) c.Exchange(fmt::format("f{}", fill_++), "Glob", R"({"pattern":"*.go"})", "a.go");
  }
  static inline int fill_ = 0;
};

TEST_F(OverlapTest, NewLinesOnlyWhenTheEarlierRangeIsCovered) {
  Conversation c;
  c.User("x").Exchange("r1", "Read", RangeInput("a.go", 1, 100), Numbered(1, 101));
  Filler(c, 2);
  c.Exchange("r2", "Read", RangeInput("a.go", 10, 100), Numbered(10, 110));
  Request r = c.Build();
  EXPECT_TRUE(injectReadOverlapHint(r));
  EXPECT_EQ(ResultContent(r, "r2"),
            "[lines 1-101: already provided at turn 1 — see there. New content below:]\n\n" + Numbered(101, 110));
  EXPECT_EQ(ResultContent(r, "r1"), Numbered(1, 101));
}

TEST_F(OverlapTest, NotesForSameDifferentAndShadowedRanges) {
  const std::string sameNote =
      "[Already read on turn 1 — 2000 lines. Use Edit to modify this content, or Read a different section. If you "
      "need to review, use Grep to find specific lines.]\n\n";
  const std::string eightLines = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n";
  struct Case {
    std::string name;
    std::string firstInput, firstResult;
    int filler;
    std::string secondInput, secondResult;
    std::string want;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      // The lines left are those the result holds, not the 1995 of a full read.
      {"same range soon", ReadInput("a.go"), "body", 0, ReadInput("a.go"), eightLines,
       sameNote + "l1\nl2\nl3\nl4\nl5\n[... 3 more lines — see turn 1 for full content]"},
      {"same range, no trailing line feed", ReadInput("a.go"), "body", 0, ReadInput("a.go"), "1\n2\n3\n4\n5\n6\n7",
       sameNote + "1\n2\n3\n4\n5\n[... 2 more lines — see turn 1 for full content]"},
      {"same range, short text", ReadInput("a.go"), "body", 0, ReadInput("a.go"), "1\n2\n3\n4",
       sameNote + "1\n2\n3\n4"},
      {"same range five turns later", ReadInput("a.go"), "body", 4, ReadInput("a.go"), eightLines,
       "[Already read on turn 1 — 2000 lines. Use Edit to modify this content, or Read a different section. If you "
       "need to review, use Grep to find specific lines.]\n\n" + eightLines},
      {"different, no numbered lines", RangeInput("a.go", 0, 100), "body", 0, RangeInput("a.go", 5, 100),
       "plain text",
       "[GUIDANCE: You already read lines 0-100 of this file at turn 1.\nNext best action: use offset: 100 for new "
       "content, or Grep with output_mode: \"content\".]\n\nplain text"},
      {"shadowed earlier read", ReadInput("a.go"), "<shadow ref=\"s1\"/>", 0, ReadInput("a.go"), eightLines,
       "[GUIDANCE: You already read lines 0-2000 of this file at turn 1, but that content has since been compressed "
       "out of context.\nTo get it back, call Request_Context with its ref instead of re-reading; or Grep with "
       "output_mode: \"content\" for the specific lines you need.]\n\n" + eightLines},
      {"not covered", RangeInput("a.go", 0, 100), "body", 0, RangeInput("a.go", 50, 100), "x", ""},
      {"other file", ReadInput("a.go"), "body", 0, ReadInput("b.go"), "x", ""},
  };
  for (const auto& tc : cases) {
    Conversation c;
    c.User("x").Exchange("r1", "Read", tc.firstInput, tc.firstResult);
    Filler(c, tc.filler);
    c.Exchange("r2", "Read", tc.secondInput, tc.secondResult);
    Request r = c.Build();
    EXPECT_EQ(injectReadOverlapHint(r), !tc.want.empty()) << tc.name;
    EXPECT_EQ(ResultContent(r, "r2"), tc.want.empty() ? tc.secondResult : tc.want) << tc.name;
  }
}

TEST_F(OverlapTest, ParallelReadsOfOneFileKeepTheFirstResult) {
  // Two identical reads in one turn: the first must not point at itself and
  // lose its content; the second points at the first.
  Conversation c;
  // Both calls sit in one assistant message, so both have turn 1 and block order alone tells which
  // came first.
  c.User("x").Assistant({ToolUse("a", "Read", ReadInput("f.go")), ToolUse("b", "Read", ReadInput("f.go"))});
  c.UserBlocks({ToolResult("a", "1\n2\n3\n4\n5\n6"), ToolResult("b", "1\n2\n3\n4\n5\n6")});
  Request r = c.Build();
  EXPECT_TRUE(injectReadOverlapHint(r));
  EXPECT_EQ(ResultContent(r, "a"), "1\n2\n3\n4\n5\n6");
  EXPECT_THAT(ResultContent(r, "b").get<std::string>(), ::testing::StartsWith("[Already read on turn 1 — 2000 lines."));
}

TEST(SliceReadDeltaTest, Cases) {
  struct Case {
    std::string text;
    int64_t from, to;
    std::optional<std::string> want;
  };
  // Lines numbered from up to but not including to are dropped, and only if that is at least half
  // of the numbered ones but not all: 5 of 10 qualifies, 4 of 10 does not. Unnumbered lines stay
  // and are left out of the share, or the second case would drop 2 of 6 and yield nothing.
  const std::vector<Case> cases = {
      {Numbered(10, 20), 10, 15, Numbered(15, 20)},
      {"head\n" + Numbered(1, 5) + "\ntail", 1, 3, "head\n" + Numbered(3, 5) + "\ntail"},
      {Numbered(10, 20), 10, 14, std::nullopt},  // 4 of 10 dropped
      {Numbered(10, 20), 0, 100, std::nullopt},  // everything dropped
      {Numbered(10, 20), 50, 60, std::nullopt},  // nothing dropped
      {"no numbers here", 0, 10, std::nullopt},
      // A number too long to fit is kept and not counted.
      {"99999999999999999999\tx\n" + Numbered(1, 3), 1, 2, "99999999999999999999\tx\n" + Numbered(2, 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(sliceReadDelta(c.text, c.from, c.to), c.want) << c.text;
}

TEST(MainFileTest, KeywordsAndScore) {
  // Words are lower-cased, stripped of punctuation and taken once, in order of appearance; both
  // lists end at five words.
  EXPECT_THAT(extractKeywords("Fix the login form submit handler"),
              ElementsAre("fix", "login", "form", "submit", "handler"));
  EXPECT_THAT(extractKeywords("Why is (the) \"Login\" login broken, again? And how... x.y! more words here"),
              ElementsAre("why", "login", "broken", "again", "how"));
  EXPECT_THAT(extractKeywords(""), IsEmpty());

  const auto kw = extractKeywords("Fix the login form submit handler");
  // Three signals score 4, so they do not all weigh the same. Adding onsubmit below raises the
  // score by one and brings a fourth signal.
  auto s = scoreMainFile("<h1>Login</h1><form id=f>  el.innerHTML = x", kw);
  EXPECT_EQ(s.score, 4);
  EXPECT_THAT(s.signals, ElementsAre("user-visible keywords", "UI form elements", "rendering/output elements"));
  s = scoreMainFile("<h1>Login</h1><form onsubmit=go()> el.innerHTML = x", kw);
  EXPECT_EQ(s.score, 5);
  EXPECT_THAT(s.signals, ElementsAre("user-visible keywords", "UI form elements", "event handlers/API calls",
                                     "rendering/output elements"));
  s = scoreMainFile("new EventSource(url)", kw);
  EXPECT_EQ(s.score, 1);
  EXPECT_THAT(s.signals, ElementsAre("session/streaming code"));
}

TEST(MainFileTest, AnnouncedOncePerConversationAndFile) {
  const std::string page = "<h1>Login</h1>\n<form id=\"login\">\n<script>el.innerHTML = msg</script>";
  const std::string evidence =
      "[EVIDENCE: This file likely contains the main implementation.\nIt includes: user-visible keywords, UI form "
      "elements, rendering/output elements.\nPrefer reading this file further over broad repo search.]\n\n";
  // Builds a new request on each call, with result texts that carry no evidence note. The fixed
  // conversation id ties the requests to the same conversation in the state.
  auto conv = [&](std::string_view result, bool web) {
    Conversation c;
    c.User("Fix the login form submit handler").Member("x_conversation_id", Str("conv"));
    if (web) c.Exchange("w", "WebFetch", R"({"url":"https://example.com"})", "page");
    c.Assistant({ToolUse("r1", "Read", ReadInput("/site/login.html")), ToolUse("r2", "Read", ReadInput("/site/a.css"))});
    c.UserBlocks({ToolResult("r1", result), ToolResult("r2", "body { color: red }")});
    return c.Build();
  };
  ConversationState state;
  testutil::LogCapture log;
  Request r = conv(page, false);
  EXPECT_TRUE(detectMainFile(r, state));
  EXPECT_EQ(ResultContent(r, "r1"), evidence + page);
  EXPECT_EQ(ResultContent(r, "r2"), "body { color: red }");
  EXPECT_THAT(log.Lines(), Contains("[mitigations] main file score=4 for /site/login.html (signals: user-visible "
                                    "keywords, UI form elements, rendering/output elements)"));
  EXPECT_THAT(log.Lines(), Contains("[mitigations] main file score=0 for /site/a.css (signals: )"));
  EXPECT_TRUE(state.MainFileDetected("conv", "/site/login.html"));

  // Later requests neither announce it nor score it again.
  log.Clear();
  // The rebuilt request holds the page without the evidence text, so what prevents a second
  // announcement is the record in state.
  Request again = conv(page, false);
  EXPECT_FALSE(detectMainFile(again, state));
  EXPECT_THAT(log.Lines(), Not(Contains(::testing::HasSubstr("/site/login.html"))));

  // Score 5 in a conversation that used the web: the stronger text.
  ConversationState fresh;
  // The button's onclick adds the event handler signal, which lifts the score from 4 to 5.
  const std::string strong = page + "<button onclick=send()>";
  Request w = conv(strong, true);
  EXPECT_TRUE(detectMainFile(w, fresh));
  EXPECT_EQ(ResultContent(w, "r1"),
            "[EVIDENCE: This in-repo file is the authoritative source and clearly answers the question.\nIt includes: "
            "user-visible keywords, UI form elements, event handlers/API calls, rendering/output elements.\nAnswer from "
            "this file rather than searching or fetching the web. Use the web only afterward to verify rendering — do "
            "not loop on a truncated fetch when this local file already has the answer.]\n\n" + strong);

  // A web fetch alone brings no announcement when the text shows no signals.
  ConversationState other;
  Request low = conv("nothing relevant", true);
  EXPECT_FALSE(detectMainFile(low, other));
}

}  // namespace
}  // namespace vornami::mitigations
