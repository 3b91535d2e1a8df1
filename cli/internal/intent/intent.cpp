/*
 * Decides whether a text wants an opinion or a change by searching it for whole-word phrases with
 * case-insensitive RE2 patterns. The cue lists are joined into those patterns once, on the first
 * call that needs them, and later calls share them. An action verb rules analysis out unless an
 * opinion cue appears too and the verb neither opens the text nor follows "then" or "and"; what is
 * left must still hold an analysis cue.
 */
#include "intent/intent.h"

#include <re2/re2.h>

#include <initializer_list>
#include <string>

#include "base/text.h"

namespace vornami::intent {

namespace {

constexpr std::initializer_list<const char*> kActionVerbs = {
    "implement", "fix",     "add",     "create",  "write",    "update",  "change",
    "modify",    "refactor", "rename", "delete",  "remove",   "build",   "make it",
    "make the",  "make a",  "replace", "set up",  "install",  "configure", "patch",
    "migrate",   "bump",    "wire up", "hook up", "integrate", "rewrite", "edit",
    "apply",     "generate", "scaffold",
};

constexpr std::initializer_list<const char*> kAnalysisCues = {
    "what do you think", "your thoughts",   "thoughts on",     "your opinion",
    "give me your",      "do you think",    "take a look",     "look at",
    "review",            "explain",         "describe",        "summarize",
    "summarise",         "analyze",         "analyse",         "walk me through",
    "how does",          "why does",        "why is",          "what is",
    "what's",            "what are",        "compare",         "evaluate",
    "assess",            "should i",        "is there",        "understand",
    "tell me about",     "what would",      "comment on",      "feedback on",
    "easy to follow",    "easy to understand", "easy to read", "how easy",
};

// Each cue here is also in kAnalysisCues; one missing there could excuse a verb and still fail the
// last match.
constexpr std::initializer_list<const char*> kOpinionCues = {
    "comment on",   "thoughts on",    "your thoughts",      "give me your",
    "your opinion", "feedback on",    "easy to follow",     "easy to understand",
    "easy to read", "how easy",
};

// The cues as literal alternatives: "a|b|c".
std::string Alternatives(std::initializer_list<const char*> cues) {
  std::string out;
  for (const char* cue : cues) {
    // No bar before the first cue: an empty alternative would match at any word boundary.
    if (!out.empty()) out += '|';
    out += RE2::QuoteMeta(cue);
  }
  return out;
}

struct Patterns {
  RE2 action;
  RE2 analysis;
  RE2 opinion;
  RE2 leading_action;
  RE2 chained_action;

  Patterns()
      : action("(?i)\\b(?:" + Alternatives(kActionVerbs) + ")\\b"),
        analysis("(?i)\\b(?:" + Alternatives(kAnalysisCues) + ")\\b"),
        opinion("(?i)\\b(?:" + Alternatives(kOpinionCues) + ")\\b"),
        leading_action("(?i)^\\s*(?:please\\s+|can\\s+you\\s+|could\\s+you\\s+|now\\s+)*(?:" +
                       Alternatives(kActionVerbs) + ")\\b"),
        chained_action("(?i)\\b(?:then|and(?:\\s+then)?)\\s+(?:please\\s+)?(?:" +
                       Alternatives(kActionVerbs) + ")\\b") {}
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

}  // namespace

bool IsAnalysisRequest(std::string_view text) {
  if (base::TrimSpace(text).empty()) return false;
  const Patterns& p = P();
  const re2::StringPiece s(text.data(), text.size());
  if (RE2::PartialMatch(s, p.action)) {
    // "Explain how to add a test" stops here: "add" is an action verb and "explain" is no opinion
    // cue.
    if (!RE2::PartialMatch(s, p.opinion)) return false;
    // An opinion cue excuses the verb in "your thoughts on this refactor", but not a command:
    // "Could you refactor this?" opens with one, "then please rewrite" chains one.
    if (RE2::PartialMatch(s, p.leading_action) || RE2::PartialMatch(s, p.chained_action)) {
      return false;
    }
  }
  return RE2::PartialMatch(s, p.analysis);
}

}  // namespace vornami::intent
