/*
 * Builds short agent conversations, runs the curation passes over them and checks which tool
 * inputs and results give way to short notes. Three passes are covered: one for repeated calls,
 * one for failures that a later success overtakes, and one for old search results; the last test
 * runs the first two through CollapseMessages. A History wraps the message list and edits it in
 * place, so assertions read the same list afterwards. Where a ShadowStore is passed, tests also
 * check that it holds the replaced result and that the note refers to it; without a store the
 * notes carry no reference.
 */
#include <gtest/gtest.h>

#include "optimize/config.h"
#include "optimize/curator.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/internal/test_conversation.h"
#include "optimize/shadow.h"

namespace vornami::optimize {
namespace {

using namespace testconv;

// Written out here rather than taken from the pass, so a change of wording fails the tests. The
// tool name is part of the text, so this constant fits only exchanges of Read.
constexpr std::string_view kIdentical =
    "[Identical call repeated — omitted; same as first occurrence for Read.]";
constexpr std::string_view kObsolete =
    "[Earlier attempt failed — superseded by successful result below.]";

// What the agent's tools answer: long enough for a note to be shorter.
const std::string kMainGo = Lines(400, "package main // handler");
// A failed edit as the agent reports it, naming the text it looked for.
std::string EditError(std::string_view wanted) {
  // The fixed wording takes 78 bytes, already more than the 67 of kObsolete, so the plain note is
  // shorter whatever text is named. The reference line for a two-letter id adds 19 bytes, which
  // makes 86; the text named must then be longer than 8 bytes.
  return "<tool_use_error>String to replace not found in file.\nString: " + std::string(wanted) +
         "</tool_use_error>";
}
// Long on purpose: it takes 83 bytes, while the pointer object that names r1 takes 52. With a
// shorter input the call would keep its arguments and only the result would collapse.
const std::string kLongRead =
    R"({"file_path":"/home/dev/service/internal/proxy/handler.go","offset":120,"limit":80})";

TEST(CollapseRedundantToolExchanges, SecondIdenticalExchangeBecomesPointers) {
  Messages m = {UserSays("look at main.go")};
  AddCall(m, "r1", "Read", kLongRead, kMainGo);
  AddCall(m, "r2", "Read", kLongRead, kMainGo);
  // A deep copy taken first, because the pass changes m itself through the History.
  const Messages before = m;
  ShadowStore store(1);
  History h(m);
  EXPECT_EQ(collapseRedundantToolExchanges(h, &store), 1);

  EXPECT_EQ(m[1].content, before[1].content);
  EXPECT_EQ(m[2].content, before[2].content);
  // The later exchange points back to the earlier one, so the full text stays where the model met
  // it first. Call and result are replaced separately: the input becomes an object with one
  // member, the result a sentence followed by the reference on a line of its own.
  EXPECT_EQ(Member(InputOf(m, "r2"), "_collapsed"), "duplicate of earlier tool_use_id r1");
  EXPECT_EQ(ResultOf(m, "r2"), std::string(kIdentical) + "\n<shadow ref=\"r2\"/>");
  ASSERT_TRUE(store.Lookup("r2"));
  EXPECT_EQ(store.Lookup("r2")->Original, kMainGo) << "the result, never the input";
  // Maps the collapsed id to the id it repeats, not the other way round. This record is what lets
  // a later request collapse r2 without seeing r1.
  EXPECT_EQ(store.CollapsedFirst("r2"), "r1");
}

// Each side gives way to its pointer only when that is shorter: a short
// input stays beside a collapsed result, and a short answer repeated stays
// altogether (nor is it remembered as collapsed).
TEST(CollapseRedundantToolExchanges, APointerNeverCostsMoreThanWhatItReplaces) {
  Messages m;
  AddRead(m, "r1", "/a.go", kMainGo);
  AddRead(m, "r2", "/a.go", kMainGo);
  // Both sides of this pair are too short to replace: the input has 24 bytes and the answer 5. It
  // is an exact repeat, so only the size rule can keep it.
  AddCall(m, "s1", "Bash", R"({"command":"git status"})", "clean");
  AddCall(m, "s2", "Bash", R"({"command":"git status"})", "clean");
  const Messages before = m;
  ShadowStore store(1);
  History h(m);
  // The count is of exchanges, not of replaced texts: r2 counts although its input stays, and s2
  // does not count at all.
  EXPECT_EQ(collapseRedundantToolExchanges(h, &store), 1);
  EXPECT_EQ(InputOf(m, "r2"), InputOf(before, "r2"));
  EXPECT_EQ(ResultOf(m, "r2"), std::string(kIdentical) + "\n<shadow ref=\"r2\"/>");
  // Each call adds two messages, the call and its answer, so the fourth exchange sits at 6 and 7.
  EXPECT_EQ(Contents(m)[7], Contents(before)[7]);
  EXPECT_EQ(Contents(m)[6], Contents(before)[6]);
  EXPECT_FALSE(store.CollapsedFirst("s2"));
  EXPECT_FALSE(store.Lookup("s2"));
}

TEST(CollapseRedundantToolExchanges, WhatCountsAsTheSameCall) {
  // Long enough that a result is never kept merely because the note would be longer; each zero
  // below then comes from the comparison itself.
  const std::string body = Lines(300, "hit");
  struct Case {
    std::string name;
    std::string tool;
    std::string input1, input2;
    std::string result1, result2;
    int64_t want;
  };
  // Inputs are compared as JSON values, so key order and blanks do not matter, while results are
  // compared with white space set aside. A differing argument or result keeps both exchanges, and
  // Request_Tool is left alone even when everything matches.
  const Case cases[] = {
      {"other result", "Read", kLongRead, kLongRead, body + "v1", body + "v2", 0},
      {"results differ in white space only", "Read", kLongRead, kLongRead, body + "\n", "  " + body, 1},
      {"key order and spacing", "Grep", R"({"pattern":"x","path":"/s"})",
       R"({ "path" : "/s", "pattern" : "x" })", body, body, 1},
      {"other arguments", "Grep", R"({"pattern":"x"})", R"({"pattern":"y"})", body, body, 0},
      {"meta tool", "Request_Tool", R"({"tool_name":"Bash"})", R"({"tool_name":"Bash"})", body, body, 0},
  };
  for (const auto& c : cases) {
    Messages m;
    AddCall(m, "a", c.tool, c.input1, c.result1);
    AddCall(m, "b", c.tool, c.input2, c.result2);
    History h(m);
    EXPECT_EQ(collapseRedundantToolExchanges(h, nullptr), c.want) << c.name;
  }
}

TEST(CollapseRedundantToolExchanges, KeepsTheDedupeNoteAndRemembersAcrossRequests) {
  Messages m;
  AddCall(m, "r1", "Read", kLongRead, kMainGo);
  AddCall(m, "r2", "Read", kLongRead,
          "[Same as previous result for Read. Content already in context above.]");
  // The de-duplicated result differs from the first, so mark it the way the
  // first request did.
  ShadowStore store(1);
  // The collapsed id comes first, then the id it repeats. Without this record the two results
  // would count as different and r2 would stay.
  store.MarkCollapsed("r2", "r1");
  History h(m);
  EXPECT_EQ(collapseRedundantToolExchanges(h, &store), 1);
  EXPECT_EQ(ResultOf(m, "r2"), "[Same as previous result for Read. Content already in context above.]");
  EXPECT_EQ(Member(InputOf(m, "r2"), "_collapsed"), "duplicate of earlier tool_use_id r1");

  // The next request no longer holds the twin; the record keeps r2 collapsed.
  Messages next;
  // Here r2 arrives with its full result again and nothing before it to compare with. The pass
  // must reach the same outcome as in the first request from the store alone.
  AddCall(next, "r2", "Read", kLongRead, kMainGo);
  History h2(next);
  EXPECT_EQ(collapseRedundantToolExchanges(h2, &store), 1);
  EXPECT_EQ(ResultOf(next, "r2"), std::string(kIdentical) + "\n<shadow ref=\"r2\"/>");
}

TEST(CollapseRedundantToolExchanges, AnIdWithAQuoteCannotBreakTheInput) {
  Messages m;
  // The id holds quotes and a comma. Pasted unescaped into the pointer it would close the string
  // and add a second member named evil, hence the check that the object has exactly one. Escaped,
  // the pointer takes 66 bytes, still under the 83 of kLongRead, so the input is replaced.
  AddCall(m, R"(x","evil":"1)", "Read", kLongRead, kMainGo);
  AddCall(m, "r2", "Read", kLongRead, kMainGo);
  History h(m);
  ASSERT_EQ(collapseRedundantToolExchanges(h, nullptr), 1);
  auto input = json::ScanObject(InputOf(m, "r2")).value();
  EXPECT_EQ(input.size(), 1u);
  EXPECT_EQ(Member(InputOf(m, "r2"), "_collapsed"), R"(duplicate of earlier tool_use_id x","evil":"1)");
  EXPECT_EQ(ResultOf(m, "r2"), kIdentical) << "no store: no reference";
}

TEST(ObsoleteErrorsAfterSuccess, FailedEditSupersededByLaterSuccess) {
  // Long enough that both the error naming it and the input holding it outweigh their notes.
  const std::string old_text = "func (p *Proxy) retry(ctx context.Context) error { return p.last }";
  const std::string edit = R"({"file_path":"/a.go","old_string":")" + old_text +
                           R"(","new_string":"func (p *Proxy) retry(ctx context.Context) error { return nil }"})";
  Messages m;
  AddCall(m, "e1", "Edit", edit, EditError(old_text), true);
  AddCall(m, "e2", "Edit", edit, "The file /a.go has been updated.");
  // Two failures on the same file with no success after them: a later call for the same target is
  // not enough, it has to succeed.
  AddCall(m, "f1", "Edit", R"({"file_path":"/b.go"})", EditError(old_text), true);
  AddCall(m, "f2", "Edit", R"({"file_path":"/b.go"})", EditError("other"), true);
  ShadowStore store(1);
  History h(m);
  EXPECT_EQ(obsoleteErrorsAfterSuccess(h, &store, false), 1);

  EXPECT_EQ(ResultOf(m, "e1"), std::string(kObsolete) + "\n<shadow ref=\"e1\"/>");
  EXPECT_EQ(Member(InputOf(m, "e1"), "_compacted"),
            "<shadow ref=\"e1\">obsolete error — input: " + std::to_string(edit.size()) +
                " bytes</shadow>");
  EXPECT_EQ(store.Lookup("e1")->Original, EditError(old_text));
  // Message 1, block 0 is the answer to e1. Only its text is replaced; the error flag must
  // survive, or the failed edit would read as a success. A new History is built so that the flag
  // is read from the edited messages.
  EXPECT_TRUE(History(m).IsError(1, 0));
  EXPECT_EQ(ResultOf(m, "f1"), EditError(old_text)) << "only failures follow";
  EXPECT_EQ(ResultOf(m, "e2"), "The file /a.go has been updated.");
}

// Covers the order in which compaction runs before this pass. After it the input of e1 holds only
// a note and no file path, yet the failure must still be matched with e2. The two edits also
// differ in old_string, which shows that the file decides for Edit, not the text replaced.
TEST(ObsoleteErrorsAfterSuccess, SeesFailedCallsWhoseInputWasCompactedFirst) {
  const std::string edit = R"({"file_path":"/a.go","old_string":")" + std::string(300, 'o') + R"(","new_string":"x"})";
  Messages m;
  AddCall(m, "e1", "Edit", edit, EditError(std::string(60, 'o')), true);
  AddCall(m, "e2", "Edit", R"({"file_path":"/a.go","old_string":"a","new_string":"b"})", "updated");
  ShadowStore store(1);
  History h(m);
  ASSERT_EQ(compactErrorResults(h, &store), 1);
  // The store holds nothing under e1 when compaction runs, so this note carries no reference and
  // is shorter than the one the second pass would write.
  const std::string compacted = InputOf(m, "e1");
  EXPECT_EQ(obsoleteErrorsAfterSuccess(h, &store, false), 1);
  EXPECT_EQ(ResultOf(m, "e1"), std::string(kObsolete) + "\n<shadow ref=\"e1\"/>");
  EXPECT_EQ(InputOf(m, "e1"), compacted) << "the shorter note stays";
}

TEST(ObsoleteErrorsAfterSuccess, ShortTextsStayAndNoStoreMeansNoReference) {
  Messages m;
  AddCall(m, "e1", "Edit", R"({"file_path":"/a.go"})", EditError("func main() {}"), true);
  AddCall(m, "e2", "Edit", R"({"file_path":"/a.go"})", "ok");
  // An answer of 6 bytes stays although w2 supersedes it, and so it is not counted either.
  AddCall(m, "w1", "Write", R"({"file_path":"/b.go"})", "denied", true);
  AddCall(m, "w2", "Write", R"({"file_path":"/b.go"})", "ok");
  History h(m);
  EXPECT_EQ(obsoleteErrorsAfterSuccess(h, nullptr, false), 1);
  EXPECT_EQ(ResultOf(m, "e1"), kObsolete);
  EXPECT_EQ(InputOf(m, "e1"), R"({"file_path":"/a.go"})") << "under 51 bytes";
  EXPECT_EQ(ResultOf(m, "w1"), "denied") << "shorter than the note";
}

TEST(ObsoleteErrorsAfterSuccess, StrictAndRelaxedKeys) {
  struct Case {
    std::string name;
    std::string failed_input, later_input;
    bool relaxed;
    bool superseded;
  };
  // The strict key takes the whole path and the range read: offset 5 does not match a read without
  // an offset. The relaxed key also matches on the file name alone, so x.go in another folder
  // supersedes the failure.
  const Case cases[] = {
      {"same file name, other folder, strict", R"({"file_path":"/a/x.go"})", R"({"file_path":"/b/x.go"})", false, false},
      {"same file name, other folder, relaxed", R"({"file_path":"/a/x.go"})", R"({"file_path":"/b/x.go"})", true, true},
      {"same range, strict", R"({"file_path":"/a/x.go","offset":5})", R"({"file_path":"/a/x.go","offset":5})", false, true},
      {"same range, relaxed", R"({"file_path":"/a/x.go","offset":5})", R"({"file_path":"/a/x.go","offset":5})", true, true},
      {"other range, strict", R"({"file_path":"/a/x.go","offset":5})", R"({"file_path":"/a/x.go"})", false, false},
  };
  for (const auto& c : cases) {
    Messages m;
    AddCall(m, "r1", "Read", c.failed_input,
            "<tool_use_error>File does not exist. Current working directory: /home/dev/service</tool_use_error>",
            true);
    AddCall(m, "r2", "Read", c.later_input, "contents");
    History h(m);
    EXPECT_EQ(obsoleteErrorsAfterSuccess(h, nullptr, c.relaxed), c.superseded ? 1 : 0) << c.name;
  }
}

TEST(ObsoleteErrorsAfterSuccess, AnEarlierSuccessNeverSupersedes) {
  Messages m;
  AddCall(m, "ok", "Write", R"({"file_path":"/a.go","content":"x"})", "written");
  AddCall(m, "bad", "Write", R"({"file_path":"/a.go","content":"y"})", "denied", true);
  History h(m);
  EXPECT_EQ(obsoleteErrorsAfterSuccess(h, nullptr, true), 0);
}

std::string Paths(int n, std::string_view dir) {
  std::string out = "Found " + std::to_string(n) + " files\n";
  for (int i = 0; i < n; ++i) out += std::string(dir) + "/file_" + std::to_string(i) + ".go\n";
  return out;
}

// A search, a few user turns after it, and maybe a read of one found path.
Messages SearchThenTurns(int later_users, std::string_view read_path = "") {
  // Yields exactly later_users user messages after the search result, since tool answers are user
  // messages too. For 3, two Bash exchanges give two and the closing read or remark gives the
  // third.
  Messages m = {UserSays("find the handlers")};
  AddCall(m, "g1", "Grep", R"({"pattern":"Handler"})", Paths(20, "src/handlers"));
  for (int k = 0; k < later_users - 1; ++k) {
    AddCall(m, "b" + std::to_string(k), "Bash", R"({"command":"go vet"})", "ok");
  }
  if (!read_path.empty()) {
    AddRead(m, "r1", read_path, "package handlers");
  } else {
    m.push_back(UserSays("go on"));
  }
  return m;
}

TEST(CullStaleSearchResults, OldUnusedSearchesGo) {
  const std::string text = Paths(20, "src/handlers");
  const std::string note = "[Earlier Grep returned 20 files — results removed to save context.]";
  struct Case {
    std::string name;
    Messages m;
    bool with_store;
    bool store_holds;
    std::string want;
  };
  // The limit lies between two and three later user messages. A read of a found path keeps the
  // result, also when the read names it with a longer absolute path, unless the store already
  // holds the text and it can be fetched from there.
  Case cases[] = {
      {"unused", SearchThenTurns(3), true, false,
       note + "\n<shadow ref=\"g1\">full content retained — " + std::to_string(text.size()) +
           " bytes</shadow>"},
      {"unused, no store", SearchThenTurns(3), false, false, note},
      {"a found path is read", SearchThenTurns(3, "/repo/src/handlers/file_3.go"), true, false, text},
      {"read, but the store holds it", SearchThenTurns(3, "src/handlers/file_3.go"), true, true,
       note + "\n<shadow ref=\"g1\">full content retained — " + std::to_string(text.size()) +
           " bytes</shadow>"},
      {"only two later user messages", SearchThenTurns(2), true, false, text},
  };
  for (auto& c : cases) {
    ShadowStore store(1);
    if (c.store_holds) store.Store("g1", "Grep", text, 2);
    History h(c.m);
    cullStaleSearchResults(h, c.with_store ? &store : nullptr);
    EXPECT_EQ(ResultOf(c.m, "g1"), c.want) << c.name;
    // When the pass itself removes the text, it must have put the original into the store under
    // the search's id, or the reference in the note would lead nowhere.
    if (c.with_store && c.want != text) {
      EXPECT_EQ(store.Lookup("g1")->Original, text) << c.name;
    }
  }
}

// The paths of a result are kept in the memo the proxy carries between
// requests; whether one was read since is decided afresh each time.
TEST(CullStaleSearchResults, CarriedPathsDecideByTheReadsOfEachRequest) {
  const std::string text = Paths(20, "src/handlers");
  // Both orders are run, since a carried decision could go wrong either way: a result kept in the
  // first request must still be culled in the second, and the reverse.
  for (bool read_first : {false, true}) {
    translate::ContentMemo memo;
    for (bool read : {read_first, !read_first}) {
      // Built anew for each request because the pass edits the messages; only the memo lives on.
      Messages m = SearchThenTurns(3, read ? "/repo/src/handlers/file_3.go" : "");
      History h(m, &memo);
      EXPECT_EQ(cullStaleSearchResults(h, nullptr), read ? 0 : 1) << read_first << read;
      EXPECT_EQ(ResultOf(m, "g1") == text, read) << read_first << read;
      memo.Sweep(8 << 20);
    }
  }
}

TEST(CullStaleSearchResults, NeverTwice) {
  Messages m = SearchThenTurns(3);
  History h(m);
  EXPECT_EQ(cullStaleSearchResults(h, nullptr), 1);
  // The note is short now; give it a shadow marker and length again.
  m[2] = User({Result("g1", std::string(300, 'x') + "<shadow ref=\"g1\"/>")});
  History h2(m);
  EXPECT_EQ(cullStaleSearchResults(h2, nullptr), 0);
}

TEST(CullStaleSearchResults, ListContentKeepsItsShape) {
  Messages m = SearchThenTurns(3);
  // The result is now a list of text parts. The note replaces the text inside the part, and the
  // list around it remains.
  m[2] = User({ResultParts("g1", {Paths(20, "lib")})});
  History h(m);
  EXPECT_EQ(cullStaleSearchResults(h, nullptr), 1);
  EXPECT_EQ(FindBlock(m, "tool_result", "g1").content.text(),
            R"([{"text":"[Earlier Grep returned 20 files — results removed to save context.]","type":"text"}])");
}

TEST(CollapseMessages, RunsBothPassesUnderTheSwitches) {
  Messages m;
  AddCall(m, "e1", "Edit", R"({"file_path":"/a.go"})", EditError("func main() {}"), true);
  AddCall(m, "e2", "Edit", R"({"file_path":"/a.go"})", "ok");
  AddRead(m, "r1", "/a.go", kMainGo);
  AddRead(m, "r2", "/a.go", kMainGo);
  // A null config turns the passes off.
  EXPECT_EQ(CollapseMessages(m, nullptr, nullptr).size(), m.size());

  OptimizeConfig cfg = DefaultOptimizeConfig();
  Messages out = CollapseMessages(m, &cfg, nullptr);
  EXPECT_EQ(ResultOf(out, "e1"), kObsolete);
  EXPECT_EQ(ResultOf(out, "r2"), kIdentical);

  // The two switches have opposite senses: true turns the first pass off, false the second. The
  // same m is used again and still holds the full texts, so CollapseMessages must work on a copy
  // and return it.
  cfg.DisableContextObsoleteErrors = true;
  cfg.ContextCollapseDuplicateToolExchanges = false;
  out = CollapseMessages(m, &cfg, nullptr);
  EXPECT_EQ(ResultOf(out, "e1"), EditError("func main() {}"));
  EXPECT_EQ(ResultOf(out, "r2"), kMainGo);
}

}  // namespace
}  // namespace vornami::optimize
