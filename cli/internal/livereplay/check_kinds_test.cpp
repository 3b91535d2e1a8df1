/*
 * Runs each check kind on small hand-built runs and compares the whole verdict, including name,
 * severity, tag and detail wording. Each test first builds the runs it needs, then hands a table
 * of label, check, run and expected verdict to expectVerdicts, which does the asserting. Runs are
 * shared between rows, so changing one can alter the meaning of several cases. The wording of the
 * details is part of what is pinned, so a changed message in a check has to be changed here too.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "livereplay/checks.h"
#include "livereplay/internal/check_testing.h"

namespace vornami::livereplay {
namespace {

using namespace checktest;

// Comparing serialized text means that a difference in any serialized field fails the case.
// Expectations do not stop the loop, so one run of the test lists each case that is off, by its
// label.
void expectVerdicts(const std::vector<checkCase>& cases) {
  for (const auto& c : cases) {
    // Kept so that the second call is compared with the first one's result and not with the
    // expected text. A wrong but stable check then fails once, not twice.
    const std::string first = c.check(c.run).ToJSON();
    EXPECT_EQ(first, c.want) << c.label;
    // Checks keep nothing between calls.
    EXPECT_EQ(c.check(c.run).ToJSON(), first) << c.label << " (second call)";
  }
}

// Builds a run with one Read call per pair, in the order given. That order matters, because some
// checks report the earliest match. The final text is a plain "done" that none of the read checks
// looks at.
RunResult readsOf(std::vector<std::pair<std::string, std::string>> pathsAndOutputs) {
  std::vector<ToolCallRecord> calls;
  for (auto& [path, output] : pathsAndOutputs) {
    // The doubled braces are fmt's way of writing single ones. Quote supplies the quotation marks
    // around the path, which is why the template has none, and it keeps the input valid JSON for
    // any path.
    calls.push_back(call("Read", fmt::format(R"({{"file_path":{}}})", base::json::Quote(path)), output));
  }
  return runWithCalls(std::move(calls), "done");
}

// One Edit call with the fields the edit checks look at: path, new_string and the tool's output.
// The old_string is fixed, since no verdict here depends on it. An empty output stands for an
// attempt without an answer.
ToolCallRecord edit(std::string path, std::string newString, std::string output) {
  return call("Edit",
              fmt::format(R"({{"file_path":{},"old_string":"old","new_string":{}}})", base::json::Quote(path),
                          base::json::Quote(newString)),
              std::move(output));
}

// Covers the limits at and just beyond their edge: 5 and 6 turns against a budget of 5, and 1 and
// 2 turns against a minimum of 2. An off-by-one in either comparison would turn one of these
// cases.
TEST(CheckKinds, TurnCounts) {
  // Carries a prefix and a full stop around the words the check searches for, so it matches only
  // as long as the check looks for a substring.
  const std::string note = "[vornami] Model stopped without explanation.";
  // Four turns: the note twice, ordinary text, no text at all, and the note once. The count has to
  // be 2. Counting notes would give 3, and the third turn shows that a turn without text is passed
  // over.
  RunResult stops = run({turn({}, note + " " + note), turn({}, "fine"), turn({}, std::nullopt), turn({}, note)});

  // The same run is judged against budgets of 2 and 1, so only the limit differs between the
  // passing and the failing case.
  expectVerdicts({
      {"budget met exactly", MaxTurnsBudget(5), runOfTurns(5),
       verdict("MaxTurnsBudget(5)", true, "required", "", "completed in 5 turns (<= 5 budget)")},
      {"one turn over", MaxTurnsBudget(5), runOfTurns(6),
       verdict("MaxTurnsBudget(5)", false, "required", "stalled_loop", "used 6 turns, budget was 5")},
      {"too few turns", RequireExploration(2), runOfTurns(1),
       verdict("RequireExploration(2)", false, "required", "premature_answer", "only 1 turns, expected at least 2")},
      {"minimum met exactly", RequireExploration(2), runOfTurns(2),
       verdict("RequireExploration(2)", true, "required", "", "2 turns (>= 2 required)")},
      // The note twice in one turn counts once.
      {"premature stops counted by turn", PrematureStopBudget(2), stops,
       verdict("PrematureStopBudget(2)", true, "advisory", "", "2 premature stops within budget of 2")},
      {"premature stops over budget", PrematureStopBudget(1), stops,
       verdict("PrematureStopBudget(1)", false, "advisory", "stalled_loop", "2 premature stops (budget 1)")},
      {"note is matched case-sensitively", PrematureStopBudget(0), run({turn({}, "model stopped without explanation")}),
       verdict("PrematureStopBudget(0)", true, "advisory", "", "0 premature stops within budget of 0")},
  });
}

// Covers the checks on tool names: all, any, none, and executed by either path. Empty lists are
// tried for several of them because the outcome differs: "all", "forbid" and "executed" pass with
// nothing to judge, while "any" fails.
TEST(CheckKinds, ToolUse) {
  // The web tools are called by their snake case names, while the passing cases ask for WebSearch
  // and WebFetch. Read is called twice, so that a forbidden tool can be seen to be reported only
  // once.
  RunResult webAndRead = runWithCalls({call("web_search"), call("Read"), call("Read"), call("web_fetch")});
  // Only the case of the name differs from the parameter "Read", and that alone must make the
  // check fail.
  RunResult lowerRead = runWithCalls({call("read")});
  // A run without any tool call, for the empty lists that have to pass even then.
  RunResult none = runOfTurns(1);

  // The proxy ran the search itself; the model never called it.
  RunResult recovered = runWithCalls({call("Read")});
  // Three retries, of which one helps: web_search recovered, web_fetch did not, and empty_response
  // recovered but is no tool asked for. WebSearch therefore counts as executed, and WebFetch is
  // missing.
  recovered.TurnPerfs = {TurnPerf{.RetrySummaries = {{.Type = "web_search", .Recovered = true},
                                                     {.Type = "web_fetch", .Recovered = false},
                                                     {.Type = "empty_response", .Recovered = true}}}};

  // List order differs from call order in several rows. In the "any" case web_search was called
  // first, yet "Read" is reported because it stands before WebSearch in the list. The required
  // form of RequireToolExecuted keeps the plain name in its expected verdict.
  expectVerdicts({
      {"required names, web name mapped", RequireToolNames({"WebSearch", "Read"}), webAndRead,
       verdict("RequireToolNames(WebSearch,Read)", true, "required", "", "all required tools were called")},
      {"parameter in snake case never matches", RequireToolNames({"web_search", "Grep", "Read"}), webAndRead,
       verdict("RequireToolNames(web_search,Grep,Read)", false, "required", "wrong_tool",
               "required tools not called: web_search, Grep")},
      {"names differ by case", RequireToolNames({"Read"}), lowerRead,
       verdict("RequireToolNames(Read)", false, "required", "wrong_tool", "required tools not called: Read")},
      {"empty list required", RequireToolNames({}), none,
       verdict("RequireToolNames()", true, "required", "", "all required tools were called")},
      {"advisory names", advisoryRequireToolNames({"WebFetch", "Grep", "Bash"}), webAndRead,
       verdict("AdvisoryRequireToolNames(WebFetch,Grep,Bash)", false, "advisory", "wrong_tool",
               "tools not called (advisory): Grep, Bash")},
      {"advisory names all called", advisoryRequireToolNames({"WebFetch"}), webAndRead,
       verdict("AdvisoryRequireToolNames(WebFetch)", true, "advisory", "", "all advisory tools were called")},
      {"any: first called name of the list", RequireAnyToolNames({"Grep", "Read", "WebSearch"}), webAndRead,
       verdict("RequireAnyToolNames(Grep,Read,WebSearch)", true, "required", "", R"(tool "Read" was called)")},
      {"any: none called", RequireAnyToolNames({"Grep", "Glob"}), webAndRead,
       verdict("RequireAnyToolNames(Grep,Glob)", false, "required", "wrong_tool",
               "none of the tools were called: Grep, Glob")},
      {"any: empty list", RequireAnyToolNames({}), webAndRead,
       verdict("RequireAnyToolNames()", false, "required", "wrong_tool", "none of the tools were called: ")},
      {"forbidden: called ones once each, in list order", ForbidToolNames({"Bash", "Read", "WebSearch"}), webAndRead,
       verdict("ForbidToolNames(Bash,Read,WebSearch)", false, "required", "wrong_tool",
               "forbidden tools were called: Read, WebSearch")},
      {"forbidden: none called", ForbidToolNames({"Bash", "web_fetch"}), webAndRead,
       verdict("ForbidToolNames(Bash,web_fetch)", true, "required", "", "no forbidden tools were called")},
      {"forbidden: empty list", ForbidToolNames({}), webAndRead,
       verdict("ForbidToolNames()", true, "required", "", "no forbidden tools were called")},
      {"executed by the model", RequireToolExecuted({"WebSearch", "Read"}), webAndRead,
       verdict("RequireToolExecuted(WebSearch,Read)", true, "advisory", "", "all tools executed")},
      {"executed by the proxy", RequireToolExecuted({"Read", "WebSearch"}), recovered,
       verdict("RequireToolExecuted(Read,WebSearch)", true, "advisory", "",
               "all tools executed (WebSearch via recovery)")},
      // A web_fetch retry that did not recover, and a recovered retry of
      // another type, count for nothing.
      {"not executed by any path", RequireToolExecuted({"WebFetch", "WebSearch", "Grep"}), recovered,
       verdict("RequireToolExecuted(WebFetch,WebSearch,Grep)", false, "advisory", "wrong_tool",
               "tools not executed by any path: WebFetch, Grep")},
      {"executed: empty list", RequireToolExecuted({}), none,
       verdict("RequireToolExecuted()", true, "advisory", "", "all tools executed")},
      {"required form passes as required", RequireToolExecutedRequired({"WebSearch"}), recovered,
       verdict("RequireToolExecuted(WebSearch)", true, "required", "", "all tools executed (WebSearch via recovery)")},
      {"required form fails as required", RequireToolExecutedRequired({"WebFetch"}), recovered,
       verdict("RequireToolExecuted(WebFetch)", false, "required", "wrong_tool",
               "tools not executed by any path: WebFetch")},
  });
}

// Covers the checks on words. The first run puts each word in a chosen place: "Searching" in a
// turn's text, "30 seconds" in the final text, and others in a call's input or output only. A case
// then shows which of these places a check reads.
TEST(CheckKinds, Words) {
  // "timeout" stands only in a call's input, "deadline" only in an output.
  RunResult conv = run({turn({call("Grep", R"({"pattern":"timeout"})", "cfg.go:3:deadline = 5")}, "Searching now"),
                        turn({}, std::nullopt)},
                       "The Prefix value is 30 seconds in ÉTÉ.go");
  // The raw text has 202 bytes, two spaces, 199 letters and a line break, so it would meet the
  // minimum of 200 if it were not trimmed. After trimming 199 remain and the check fails by one.
  RunResult longAnswer = runOfTurns(1, "  " + std::string(199, 'x') + "\n");
  // 100 letters of two bytes each make exactly 200 bytes once the spaces are trimmed. Counted as
  // characters it would be 100 and fail, so this run pins the unit of length.
  RunResult twoByteAnswer = runOfTurns(1, " " + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "é";
    return s;
  }() + " ");
  // The trimmed answer has 24 bytes, the number the details below have to show. The raw text has
  // 28, with two spaces in front and a space and a line break behind.
  RunResult done = runOfTurns(1, "  The Retry limit is now 5 \n");

  // Each term has its own standing: gemma and 8192 are in both texts, qwen only in the answer,
  // "model" only in the output, and llama in neither. Of these only qwen may be reported.
  RunResult evidence = runWithCalls({call("Read", "{}", "num_ctx: 8192\nmodel: Gemma")},
                                    "Gemma uses num_ctx 8192 and qwen is faster");
  // The answer names both files, but the output holds only B.go. The first anchor of the list is
  // therefore ungrounded and the second has to rescue the verdict, across a difference in case.
  RunResult anchors = runWithCalls({call("Read", "{}", "func handleRetry() // in B.go")},
                                   "See a.go and b.go for the retry logic");
  // The answer names c.go before a.go, while the expected detail lists a.go first: ungrounded
  // anchors come in list order, not in the order of the answer. The third anchor, b.go, is not
  // mentioned and must not appear.
  RunResult ungrounded = runWithCalls({call("Read", "{}", "nothing relevant")}, "See c.go, then a.go");

  // Details quote the terms as the caller wrote them, such as "TIMEOUT", although the search uses
  // lowered copies. The "Fix" case matches inside "Prefix", which shows that terms are plain
  // substrings and need not be whole words. Empty terms and empty lists are both tried, since they
  // lead to opposite results.
  expectVerdicts({
      {"any: term only in a call's input", RequiredContainsAny({"deadline", "TIMEOUT"}), conv,
       verdict("RequiredContainsAny(deadline,TIMEOUT)", true, "required", "",
               R"(found "TIMEOUT" in conversation text)")},
      {"any: term only in a tool output is not found", RequiredContainsAny({"deadline"}), conv,
       verdict("RequiredContainsAny(deadline)", false, "required", "context_lost",
               "none of [deadline] found in conversation text")},
      {"any: Unicode lower-casing both ways", RequiredContainsAny({"été.GO"}), conv,
       verdict("RequiredContainsAny(été.GO)", true, "required", "", R"(found "été.GO" in conversation text)")},
      {"any: empty word is everywhere", RequiredContainsAny({""}), runOfTurns(1, ""),
       verdict("RequiredContainsAny()", true, "required", "", R"(found "" in conversation text)")},
      {"any: empty list", RequiredContainsAny({}), conv,
       verdict("RequiredContainsAny()", false, "required", "context_lost", "none of [] found in conversation text")},
      {"all: missing ones in list order", RequiredContainsAll({"deadline", "searching", "cfg.go", "Grep"}), conv,
       verdict("RequiredContainsAll(deadline,searching,cfg.go,Grep)", false, "required", "context_lost",
               "missing from conversation text: deadline, cfg.go")},
      {"all: found", RequiredContainsAll({"grep", "30 SECONDS"}), conv,
       verdict("RequiredContainsAll(grep,30 SECONDS)", true, "required", "",
               "all substrings found in conversation text")},
      {"all: empty list", RequiredContainsAll({}), runOfTurns(1, ""),
       verdict("RequiredContainsAll()", true, "required", "", "all substrings found in conversation text")},
      {"contains: Fix in the word prefix", ContainsAny({"Fix", "value"}), conv,
       verdict("ContainsAny(Fix,value)", true, "advisory", "", R"(found "Fix" in final text)")},
      {"contains: input words do not count", ContainsAny({"timeout", "Grep"}), conv,
       verdict("ContainsAny(timeout,Grep)", false, "advisory", "ignored_instructions",
               "none of [timeout, Grep] found in final text")},
      {"contains: empty list", ContainsAny({}), conv,
       verdict("ContainsAny()", false, "advisory", "ignored_instructions", "none of [] found in final text")},
      {"forbid: first forbidden word found", ForbidContainsAny({"TODO", "SECONDS", "value"}), conv,
       verdict("ForbidContainsAny(TODO,SECONDS,value)", false, "required", "ignored_instructions",
               R"(final text contains forbidden substring: "SECONDS")")},
      {"forbid: empty word always found", ForbidContainsAny({""}), runOfTurns(1, "x"),
       verdict("ForbidContainsAny()", false, "required", "ignored_instructions",
               R"(final text contains forbidden substring: "")")},
      {"forbid: clean", ForbidContainsAny({"TODO"}), conv,
       verdict("ForbidContainsAny(TODO)", true, "required", "", "no forbidden substrings found in final text")},
      {"task: 199 bytes after trimming is too short", TaskCompleted(200, {"x"}), longAnswer,
       verdict("TaskCompleted(200,x)", false, "required", "low_quality",
               "response too short: 199 chars (minimum 200)")},
      {"task: length in bytes", TaskCompleted(200, {"zzz", "É"}), twoByteAnswer,
       verdict("TaskCompleted(200,zzz,É)", true, "required", "", R"(response is 200 chars and mentions "É")")},
      {"task: long enough but no term", TaskCompleted(10, {"timeout", "deadline"}), done,
       verdict("TaskCompleted(10,timeout,deadline)", false, "required", "context_lost",
               "response is 24 chars but mentions none of [timeout, deadline]")},
      {"task: first term in list order", TaskCompleted(0, {"LIMIT", "retry"}), done,
       verdict("TaskCompleted(0,LIMIT,retry)", true, "required", "", R"(response is 24 chars and mentions "LIMIT")")},
      {"task: empty list fails once long enough", TaskCompleted(3, {}), done,
       verdict("TaskCompleted(3,)", false, "required", "context_lost", "response is 24 chars but mentions none of []")},
      {"evidence: unsupported terms in list order", RequireEvidenceForTerms({"Qwen", "gemma", "8192", "llama"}),
       evidence,
       verdict("RequireEvidenceForTerms(Qwen,gemma,8192,llama)", false, "required", "low_quality",
               "claims in final text not supported by tool outputs: Qwen")},
      {"evidence: unmentioned terms are not judged", RequireEvidenceForTerms({"llama", "MODEL"}), evidence,
       verdict("RequireEvidenceForTerms(llama,MODEL)", true, "required", "",
               "all watched terms in final text are supported by tool outputs")},
      {"anchors: the first one both hold", RequireAnswerMentionsObservedAnchors({"a.go", "B.GO"}), anchors,
       verdict("RequireAnswerMentionsObservedAnchors(a.go,B.GO)", true, "required", "",
               R"(answer mentions "B.GO" which was observed in tool outputs)")},
      {"anchors: mentioned but never observed", RequireAnswerMentionsObservedAnchors({"a.go", "b.go", "c.go"}),
       ungrounded,
       verdict("RequireAnswerMentionsObservedAnchors(a.go,b.go,c.go)", false, "required", "low_quality",
               "answer mentions [a.go c.go] but not found in tool outputs (ungrounded)")},
      {"anchors: none mentioned", RequireAnswerMentionsObservedAnchors({"d.go", "e.go"}), ungrounded,
       verdict("RequireAnswerMentionsObservedAnchors(d.go,e.go)", false, "required", "context_lost",
               "answer does not mention any of [d.go, e.go]")},
  });
}

// Covers the checks that look at Read calls, including GroundedAnswer, which also reads the first
// trace. Outputs decide whether a read succeeded, and paths decide whether it was the right file.
TEST(CheckKinds, Reads) {
  // The first read of index.html fails. The third succeeds although its text begins with " Error",
  // because that is file content and not the tool's error. It comes before README.md, so it is the
  // one reported for {"README", "index.html"}. The upper-case path is a different file here, so
  // the bounded check counts 2 reads of index.html, the failed one included.
  RunResult reads = readsOf({{"/home/vornami/project/site/index.html", "Error: file not found"},
                             {"/home/vornami/project/INDEX.HTML", "     1\t<html>"},
                             {"/home/vornami/project/site/index.html", " Error is the first word of this file"},
                             {"/home/vornami/project/README.md", "     1\t# Readme"}});
  // Inputs that do not parse, or whose path is not a text, are no Read calls.
  RunResult malformed = runWithCalls({call("Read", R"({"file_path":"a.go")", "     1\tx"),
                                      call("Read", R"({"file_path":["a.go"]})", "     1\tx"),
                                      call("read", R"({"file_path":"a.go"})", "     1\tx"),
                                      call("Read", R"({"path":"a.go"})", "Error: file_path is required")});
  // Both reads name the right file but neither succeeds: one output is an error and the other is
  // empty. This shows that an empty output is not taken as a successful read.
  RunResult failedOnly = readsOf({{"CLAUDE.md", "File not found: CLAUDE.md"}, {"CLAUDE.md", ""}});

  // Has no read at all, so only the reminder count set below can make GroundedAnswer pass.
  RunResult kept = runOfTurns(1);
  // The trace has to be put in place before a field can be set through the arrow, because a fresh
  // run has no first trace.
  kept.FirstTrace = optimize::RequestTrace{};
  kept.FirstTrace->SystemRemindersKept = 2;
  // Copies the run with the failed reads, so the file cannot ground the answer and only the
  // reminder word in the detail varies between this run and the next.
  RunResult stripped = failedOnly;
  stripped.FirstTrace = optimize::RequestTrace{};
  stripped.FirstTrace->SystemRemindersStripped = 1;
  RunResult notInjected = failedOnly;
  // A fresh trace with nothing set: both reminder counts are zero, which has to read as
  // "not_injected" and not as the "unknown" of a run without a trace.
  notInjected.FirstTrace = optimize::RequestTrace{};
  // The first path also contains "CLAUDE.md" but that read failed, so the search has to go on to
  // the second. The detail shows the path the model used, "/p/CLAUDE.md", not the parameter.
  RunResult readDirectly = readsOf({{"docs/CLAUDE.md.bak", "No such file"}, {"/p/CLAUDE.md", "     1\t# Rules"}});
  // Gives the run a trace without kept reminders, so the pass can only come from the read.
  readDirectly.FirstTrace = optimize::RequestTrace{};

  // The advisory cases expect the name RequireSuccessfulRead, which both forms share. The
  // malformed run is used with a bound of 0, so a single one of its inputs counted as a read would
  // fail the case.
  expectVerdicts({
      {"earliest successful call names its pattern", RequireSuccessfulRead({"README", "index.html"}), reads,
       verdict("RequireSuccessfulRead(README,index.html)", true, "required", "",
               R"(successfully read file matching "index.html")")},
      {"paths match case-sensitively", RequireSuccessfulRead({"INDEX.html"}), reads,
       verdict("RequireSuccessfulRead(INDEX.html)", false, "required", "premature_answer",
               "no successful Read call for any of [INDEX.html]")},
      {"advisory form, failed reads only", AdvisoryRequireSuccessfulRead({"CLAUDE.md", "AGENTS.md"}), failedOnly,
       verdict("RequireSuccessfulRead(CLAUDE.md,AGENTS.md)", false, "advisory", "premature_answer",
               "no successful Read call for any of [CLAUDE.md, AGENTS.md]")},
      {"advisory form passes", AdvisoryRequireSuccessfulRead({"README.md"}), reads,
       verdict("RequireSuccessfulRead(README.md)", true, "advisory", "",
               R"(successfully read file matching "README.md")")},
      {"malformed inputs are no reads", RequireSuccessfulRead({"a.go"}), malformed,
       verdict("RequireSuccessfulRead(a.go)", false, "required", "premature_answer",
               "no successful Read call for any of [a.go]")},
      {"bounded: failed reads count", BoundedFileReads("index.html", 1), reads,
       verdict("BoundedFileReads(index.html,1)", false, "required", "stalled_loop",
               R"(Read "index.html" 2 times (bound 1) — re-read flurry)")},
      {"bounded: within", BoundedFileReads("index.html", 2), reads,
       verdict("BoundedFileReads(index.html,2)", true, "required", "", R"(Read "index.html" 2 time(s) (<= 2 bound))")},
      {"bounded: malformed inputs do not count", BoundedFileReads("a.go", 0), malformed,
       verdict("BoundedFileReads(a.go,0)", true, "required", "", R"(Read "a.go" 0 time(s) (<= 0 bound))")},
      {"grounded by kept reminders alone", GroundedAnswer("CLAUDE.md"), kept,
       verdict("GroundedAnswer(CLAUDE.md)", true, "advisory", "", "reminder block survived optimization (kept=2)")},
      {"grounded by a direct read", GroundedAnswer("CLAUDE.md"), readDirectly,
       verdict("GroundedAnswer(CLAUDE.md)", true, "advisory", "", R"(model read "/p/CLAUDE.md" directly)")},
      {"reminder stripped", GroundedAnswer("CLAUDE.md"), stripped,
       verdict("GroundedAnswer(CLAUDE.md)", false, "advisory", "premature_answer",
               R"(no grounding: reminder=stripped, no successful Read of "CLAUDE.md")")},
      {"reminder never injected", GroundedAnswer("CLAUDE.md"), notInjected,
       verdict("GroundedAnswer(CLAUDE.md)", false, "advisory", "premature_answer",
               R"(no grounding: reminder=not_injected, no successful Read of "CLAUDE.md")")},
      {"no first trace", GroundedAnswer("CLAUDE.md"), failedOnly,
       verdict("GroundedAnswer(CLAUDE.md)", false, "advisory", "premature_answer",
               R"(no grounding: reminder=unknown, no successful Read of "CLAUDE.md")")},
  });
}

// Covers both edit checks. The runs vary three things, the file, the new text and whether the edit
// went through, because a pass needs all three in one and the same call.
TEST(CheckKinds, Edits) {
  // Serves as the output of each edit meant to succeed. It names server.go even where client.go is
  // edited, which shows that the file is taken from the input and not from this text.
  const std::string applied = "Edit applied: replaced 3 chars in server.go";
  // The same edit twice, failing and then succeeding. The first failure must not spoil the
  // verdict.
  RunResult laterSuccess = runWithCalls({edit("server.go", "timeout = 30", "Edit failed: old_string not found"),
                                         edit("server.go", "timeout = 30", applied)});
  // Two failures on the right file with a success on another file between them. The success must
  // not count, although its text matches, and the detail has to quote "second", the later of the
  // two errors.
  RunResult twoFailures = runWithCalls({edit("server.go", "timeout = 30", "Edit failed: first"),
                                        edit("client.go", "timeout = 30", applied),
                                        edit("server.go", "timeout = 30", "Edit failed: second")});
  // The latest attempt came back without an answer; the earlier error is
  // still what the run says about the file.
  RunResult silentLast = runWithCalls({edit("server.go", "timeout = 30", "Edit failed: first"),
                                       edit("server.go", "timeout = 30", "")});
  // The edit was applied to the right file but with 60 in place of 30, so the reason given has to
  // be the text and not a failed edit.
  RunResult wrongText = runWithCalls({edit("server.go", "timeout = 60", applied)});
  // The first input lacks its closing brace and the second has a number where a text belongs. Both
  // outputs report success, yet neither call may count as an edit, so the verdict is the same as
  // for no edits at all.
  RunResult malformedOnly = runWithCalls({call("Edit", R"({"file_path":"server.go")", applied),
                                          call("Edit", R"({"file_path":"server.go","new_string":1})", applied)});
  // A Read of the right file is still no Edit, and the verdict has to be tagged as the wrong tool.
  RunResult noEdits = runWithCalls({call("Read", R"({"file_path":"server.go"})", "     1\tx")});

  // The edit that went through holds no pattern, and the one that holds "TIMEOUT" failed. The two
  // must not be combined into a pass. The longer path "cmd/server.go" also shows that the file is
  // matched as a part of the path.
  RunResult appliedNoMatch = runWithCalls({edit("cmd/server.go", "const limit = 10", applied),
                                           edit("cmd/server.go", "TIMEOUT = 30", "Edit failed: old_string not found")});
  RunResult failedOnFile = runWithCalls({edit("server.go", "Timeout = 30", "Edit failed: old_string not found")});
  // Right text and a successful output, but the wrong file: it has to give the same detail as a
  // failed edit of the right file.
  RunResult otherFile = runWithCalls({edit("client.go", "Timeout = 30", applied)});
  // The failed edit matches the first pattern and the applied one matches the second, so
  // "deadline" has to be reported. With an empty pattern list the same run fails, although an edit
  // was applied.
  RunResult anyPasses = runWithCalls({edit("server.go", "Timeout = 30", "Edit failed: x"),
                                      edit("server.go", "deadline := 30 * time.Second", applied)});

  // Letter case is tested on its own: "Timeout = 30" must not match the applied "timeout = 30".
  // Edit texts are compared exactly, unlike the word checks, which ignore case.
  expectVerdicts({
      {"contains: later attempt succeeds", SuccessfulEditContains("server.go", "timeout = 30"), laterSuccess,
       verdict("SuccessfulEditContains(server.go,timeout = 30)", true, "required", "",
               R"(Edit successfully applied to server.go, new_string contains "timeout = 30")")},
      {"contains: output of the later failure", SuccessfulEditContains("server.go", "timeout = 30"), twoFailures,
       verdict("SuccessfulEditContains(server.go,timeout = 30)", false, "required", "low_quality",
               "Edit targeted server.go but all attempts failed: Edit failed: second")},
      {"contains: an empty answer does not hide the error", SuccessfulEditContains("server.go", "timeout = 30"),
       silentLast,
       verdict("SuccessfulEditContains(server.go,timeout = 30)", false, "required", "low_quality",
               "Edit targeted server.go but all attempts failed: Edit failed: first")},
      {"contains: new_string lacks the text", SuccessfulEditContains("server.go", "timeout = 30"), wrongText,
       verdict("SuccessfulEditContains(server.go,timeout = 30)", false, "required", "low_quality",
               R"(Edit called but new_string does not contain "timeout = 30" for server.go)")},
      {"contains: text matched case-sensitively", SuccessfulEditContains("server.go", "Timeout = 30"), laterSuccess,
       verdict("SuccessfulEditContains(server.go,Timeout = 30)", false, "required", "low_quality",
               R"(Edit called but new_string does not contain "Timeout = 30" for server.go)")},
      {"contains: malformed edits are no edits", SuccessfulEditContains("server.go", "x"), malformedOnly,
       verdict("SuccessfulEditContains(server.go,x)", false, "required", "wrong_tool", "no Edit tool calls found")},
      {"contains: no Edit call", SuccessfulEditContains("server.go", "x"), noEdits,
       verdict("SuccessfulEditContains(server.go,x)", false, "required", "wrong_tool", "no Edit tool calls found")},
      {"any: later applied edit matches", SuccessfulEditAny("server.go", {"Timeout", "deadline"}), anyPasses,
       verdict("SuccessfulEditAny(server.go)", true, "required", "",
               R"(Edit successfully applied to server.go (matched "deadline"))")},
      {"any: applied but no pattern", SuccessfulEditAny("server.go", {"TIMEOUT", "timeout"}), appliedNoMatch,
       verdict("SuccessfulEditAny(server.go)", false, "required", "low_quality",
               "Edit applied to server.go but new_string did not match any acceptable pattern")},
      // A failed edit is not called applied.
      {"any: only a failed edit of the file", SuccessfulEditAny("server.go", {"Timeout"}), failedOnFile,
       verdict("SuccessfulEditAny(server.go)", false, "required", "low_quality",
               "Edit called but did not successfully target server.go")},
      {"any: edits of another file", SuccessfulEditAny("server.go", {"Timeout"}), otherFile,
       verdict("SuccessfulEditAny(server.go)", false, "required", "low_quality",
               "Edit called but did not successfully target server.go")},
      {"any: empty pattern list", SuccessfulEditAny("server.go", {}), anyPasses,
       verdict("SuccessfulEditAny(server.go)", false, "required", "low_quality",
               "Edit applied to server.go but new_string did not match any acceptable pattern")},
      {"any: no Edit call", SuccessfulEditAny("server.go", {"x"}), malformedOnly,
       verdict("SuccessfulEditAny(server.go)", false, "required", "wrong_tool", "no Edit tool calls found")},
  });
}

// Each failing input below is built to stop at a chosen step of the check, so the order of the
// steps is pinned along with their wording.
TEST(CheckKinds, QualityAskUserQuestion) {
  // Only the input varies between questions. The output is a fixed "answered", which the check
  // does not look at.
  auto ask = [](std::string input) { return call("AskUserQuestion", std::move(input), "answered"); };
  // The key is written in three different cases, and all three have to count, which gives exactly
  // the 3 options asked for. The topic stands only in the question text, also in another case than
  // the parameter.
  const std::string good =
      R"({"question":"Which Timeout should change?","options":[{"label":"read"},{"LABEL":"write"},{"Label":"both"}]})";
  // Enough options and the right topic, so the check gets as far as its last step and fails there.
  const std::string noQuestionMark = R"({"question":"Pick the timeout","options":[{"label":"a"},{"label":"b"}]})";
  // Short of both options and topic, to show which of the two is reported.
  const std::string fewAndOffTopic = R"({"question":"Which?","options":[{"label":"a"}]})";
  // Has its two options and a question mark, so only the missing topic can fail it.
  const std::string offTopic = R"({"question":"Which one?","options":[{"label":"a"},{"label":"b"}]})";

  // A turn's first AskUserQuestion call is the only one looked at.
  RunResult emptyFirst = run({turn({ask(""), ask(good)}), turn({call("Read")})});
  // The first turn holds an empty question and then a poor one, which has to be skipped with the
  // rest of that turn. In the second turn a Read comes before the good question, so other tools
  // must not end the search.
  RunResult laterTurn = run({turn({ask(""), ask(fewAndOffTopic)}), turn({call("Read"), ask(good)})});

  // The two "not called" verdicts are expected as advisory, the faulty questions as required. In
  // the passing case a minimum of 3 is met by exactly 3 options.
  expectVerdicts({
      {"never asked", QualityAskUserQuestion(2, "timeout"), runWithCalls({call("Read")}),
       verdict("QualityAskUserQuestion(2,timeout)", false, "advisory", "wrong_tool",
               "AskUserQuestion not called (quality check skipped)")},
      {"empty first call of a turn skips the turn", QualityAskUserQuestion(2, "timeout"), emptyFirst,
       verdict("QualityAskUserQuestion(2,timeout)", false, "advisory", "wrong_tool",
               "AskUserQuestion not called (quality check skipped)")},
      {"a later turn's question is used", QualityAskUserQuestion(3, "TIMEOUT"), laterTurn,
       verdict("QualityAskUserQuestion(3,TIMEOUT)", true, "required", "",
               R"(3 options, references "TIMEOUT", proper question format)")},
      // Too few options and no topic: the option count is reported.
      {"option count reported first", QualityAskUserQuestion(2, "timeout"), runWithCalls({ask(fewAndOffTopic)}),
       verdict("QualityAskUserQuestion(2,timeout)", false, "required", "low_quality",
               "only 1 options presented (minimum 2)")},
      {"topic before question mark", QualityAskUserQuestion(2, "timeout"), runWithCalls({ask(offTopic)}),
       verdict("QualityAskUserQuestion(2,timeout)", false, "required", "low_quality",
               R"(no option references "timeout")")},
      {"no question mark", QualityAskUserQuestion(2, "Timeout"), runWithCalls({ask(noQuestionMark)}),
       verdict("QualityAskUserQuestion(2,Timeout)", false, "required", "low_quality",
               "no question mark found — not a proper question")},
  });
}

// Three runs: layers present, a trace without layers, and no trace. The last two must give the
// same verdict, and its tag stays empty although the check failed.
TEST(CheckKinds, CompositorActive) {
  RunResult active = runOfTurns(1);
  // A run starts without a last trace, so one is created before the layer count is set.
  active.LastTrace = optimize::RequestTrace{};
  active.LastTrace->CompositorLayersProvided = 3;
  RunResult idle = runOfTurns(1);
  // A trace left as created provides no layers, so its mere presence must not count as an active
  // compositor.
  idle.LastTrace = optimize::RequestTrace{};

  expectVerdicts({
      {"layers in the last trace", CompositorActive(), active,
       verdict("CompositorActive", true, "advisory", "", "compositor had 3 content layers")},
      {"no layers: failed without a tag", CompositorActive(), idle,
       verdict("CompositorActive", false, "advisory", "", "compositor was not active (no content layers in trace)")},
      {"no last trace", CompositorActive(), runOfTurns(1),
       verdict("CompositorActive", false, "advisory", "", "compositor was not active (no content layers in trace)")},
  });
}

}  // namespace
}  // namespace vornami::livereplay
