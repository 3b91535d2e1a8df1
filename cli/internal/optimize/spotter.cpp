/*
 * Judges the latest user message by string matching alone. SpotPlanning cleans the text, may join
 * it with a long first message, tries the vetoes and, if none ends the run, adds up weights and
 * compares the sum with SpotThreshold. Reminders are blanked before a pattern sees the text, so
 * their words cannot fire a signal. Tool results are looked for in the raw JSON of the content
 * instead, since they are not part of the user's words. The compiled patterns are the only state
 * kept here between calls; an optional memo is handed on to the text extraction.
 */
#include "optimize/spotter.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "optimize/helpers.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

namespace {

// Each entry counts once however often it occurs, and two different entries are needed: "1. retry
// and 2. logging" has two, "1. retry" alone has one.
constexpr std::array<std::string_view, 10> kMultiStepMarkers = {
    "and also", "after that", "step 1", "step 2", "1.", "2.", "3.", "1)", "2)", "3)"};
// Entries in this and the other tables must be lower case, because they are searched in
// lower-cased text.
constexpr std::array<std::string_view, 12> kAmbiguityPhrases = {
    "maybe",     "perhaps", "not sure",     "either",           "or maybe",       "should i",
    "should we", "i think", "i'm not sure", "what do you think", "which approach", "what's the best way"};
constexpr std::array<std::string_view, 16> kConventionPhrases = {
    "this project's",        "our project's",    "the project's",     "this repo's",
    "our repo's",            "following the project", "following this project", "following our",
    "project's workflow",    "project's conventions", "project conventions", "project workflow",
    "our workflow",          "our conventions",  "this codebase",     "our codebase"};
constexpr std::array<std::string_view, 11> kVersionPhrases = {
    "latest stable",     "latest release",     "latest version",   "are we behind",
    "are we up to date", "is it up to date",   "is it the latest", "is it current",
    "most recent version", "most recent release", "newest version"};
constexpr std::array<std::string_view, 14> kWebToolPhrases = {
    "web search",        "search the web",  "search online",    "look up online",
    "fetch the content", "fetch the page",  "fetch the url",    "fetch https://",
    "fetch http://",     "go to https://",  "go to http://",    "check the website",
    "check this url",    "search for the latest"};

// Anchored at both ends, so the whole message must be the confirmation: "Sounds good!" matches,
// "yes, but rename it" does not. Like the patterns below, it is compiled once, on first use.
const RE2& ConfirmationPattern() {
  static const RE2 re(
      R"re((?i)^(yes|ok|okay|y|continue|go ahead|sure|do it|proceed|sounds good|lgtm)\s*[.!]?\s*$)re");
  return re;
}
// The code word must follow the opening word after 5 to 80 characters. In "where is the retry
// backoff for the relay client function", 43 characters lie between "where" and "function".
const RE2& CodeSearchPattern() {
  static const RE2 re(
      R"re((?i)^(find|where|what|explain|show|describe|look up|locate)\b.{5,80}(defined|implementation|struct|function|method|class|interface|type|variable|constant|config))re");
  return re;
}
// A verb, one word and up to eight more, so a match has at most ten words. "run the integration
// tests of the proxy package again please" has exactly ten.
const RE2& SingleActionPattern() {
  static const RE2 re(
      R"re((?i)^(read|open|cat|show|view|run|execute|check|test|lint|build|format|fmt|grep|search|find|glob|list|ls|delete|remove|rename|move|copy|commit|push|pull|merge|rebase|checkout|install|update|upgrade|add|create|write|edit|fix|change|set|get)\b\s+\S+(\s+\S+){0,8}$)re");
  return re;
}
// The mark must be followed by white space. A stop that ends the trimmed text is therefore not
// counted, nor is the one inside "0.6".
const RE2& SentenceEndPattern() {
  static const RE2 re(R"re([.?!]\s)re");
  return re;
}
// The order matters: "then" has to come after "first". The dot does not match a line break, which
// is no limit here because cleaning has folded line breaks to blanks.
const RE2& FirstThenPattern() {
  static const RE2 re(R"re((?i)\bfirst\b.*\bthen\b)re");
  return re;
}
const RE2& QuestionPlusTaskPattern() {
  static const RE2 re(
      R"re((?i)(how\s+(do|can|should|would)\s+[iwe]|what('s|\s+is)\s+the\s+best\s+way\s+to)\s+(implement|add|create|build|set\s*up|configure|fix|refactor|migrate|deploy|test|write))re");
  return re;
}

// Searched in raw JSON, where a quote typed by the user carries a backslash. The word inside a
// longer sentence therefore does not match, quoted or not.
constexpr std::string_view kQuotedToolResult = "\"tool_result\"";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "ä" is C3 A4: C3 is counted,
// A4 is not, which makes one character.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Reminders become blanks, white space is folded, the ends trimmed.
std::string CleanForSpotting(std::string_view text) {
  auto spans = findSystemReminders(text);
  if (spans.empty()) return collapseWhitespace(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& s : spans) {
    // Relies on spans in ascending order without overlap; otherwise the unsigned s.begin - at
    // would wrap round.
    out.append(text.substr(at, s.begin - at));
    // The blank keeps the words on both sides of a reminder apart; without it "a" and "b" could
    // become "ab".
    out += ' ';
    at = s.end;
  }
  out.append(text.substr(at));
  return collapseWhitespace(out);
}

// The result points into `messages` and is good only while that list is unchanged. It is null when
// there is no user message.
const translate::AnthropicMessage* LastUser(const Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return &*it;
  }
  return nullptr;
}

// Passes over user messages without text, such as a bare tool result. Emptiness is tested before
// cleaning, so a message made only of reminders ends the search with an empty string.
std::string FirstUserText(const Messages& messages, translate::ContentMemo* memo) {
  for (const auto& m : messages) {
    if (m.role != "user") continue;
    std::string text = extractMessageText(m.role, m.content, memo);
    if (!text.empty()) return CleanForSpotting(text);
  }
  return "";
}

// A tool result with a real question beside it: at least one "tool_result"
// block and one "text" block of more than 20 bytes once trimmed.
bool HasTextAlongside(const translate::AnthropicMessage& m) {
  auto blocks = DecodeBlocks(m.content);
  if (!blocks) return false;
  bool result = false, text = false;
  for (const auto& b : *blocks) {
    result = result || b.type == "tool_result";
    text = text || (b.type == "text" && base::TrimSpaceView(b.text).size() > 20);
  }
  return result && text;
}

// The cheap search in the raw content comes first, so blocks are decoded only when a tool result
// may be there.
bool IsBareToolResult(const translate::AnthropicMessage* last_user) {
  if (last_user == nullptr) return false;
  if (last_user->content.text().find(kQuotedToolResult) == std::string::npos) return false;
  return !HasTextAlongside(*last_user);
}

// An empty list counts as a first turn, but SpotPlanning returns before asking in that case.
bool IsFirstTurn(const Messages& messages) {
  for (const auto& m : messages) {
    if (m.role == "assistant") return false;
    if (m.role == "user" && m.content.text().find(kQuotedToolResult) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::pair<std::string, bool> textForSpotting(const Messages& messages, translate::ContentMemo* memo) {
  const auto* last = LastUser(messages);
  if (last == nullptr) return {"", false};
  std::string text = extractMessageText(last->role, last->content, memo);
  if (text.empty()) return {"", false};
  // Must look at the uncleaned text, since cleaning removes the reminders. A message of reminders
  // alone gives an empty text with true.
  const bool had_reminder = !findSystemReminders(text).empty();
  return {CleanForSpotting(text), had_reminder};
}

int64_t SpotThreshold() {
  constexpr int64_t kDefault = 3;
  const char* env = std::getenv("VORNAMI_PLANNING_THRESHOLD");
  if (env == nullptr) return kDefault;
  std::string_view s(env);
  if (s.starts_with('+')) s.remove_prefix(1);  // a sign is fine, as for Atoi
  int64_t v = 0;
  // The number must use up the whole string: "7x" stops at the x and gives the default, as do an
  // empty string and a value too large for int64_t.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return kDefault;
  return v;
}

// Unlike IsBareToolResult, this does not look for text beside the result, so a tool result with a
// long question still counts.
bool WarmReactiveContinuation(const Messages& messages) {
  bool assistant = false;
  for (const auto& m : messages) assistant = assistant || m.role == "assistant";
  if (!assistant) return false;
  const auto* last = LastUser(messages);
  return last != nullptr && last->content.text().find(kQuotedToolResult) != std::string::npos;
}

SpotResult SpotPlanning(const Messages& messages, size_t tool_count, translate::ContentMemo* memo) {
  auto [spot, had_reminder] = textForSpotting(messages, memo);
  (void)had_reminder;  // spotting needs only the text
  // No text means no signals at all, which a caller can tell from a veto, where Signals holds the
  // veto's name.
  if (spot.empty()) return {};

  const std::string first = FirstUserText(messages, memo);
  // The comparison with spot keeps a lone user message from being scored twice, joined to itself.
  const bool long_first = !first.empty() && first != spot && RuneCount(first) > 200;

  // Vetoes in order. After a long first message the short follow-ups are
  // scored together with it, so only a confirmation or a bare tool result
  // still ends the spotting.
  const size_t runes = RuneCount(spot);
  struct Veto {
    std::string_view name;
    bool always_ends;
    bool applies;
  };
  // All conditions are worked out up front, and the order decides which name is reported: "yes" is
  // also under 50 characters but gives veto_confirmation.
  const Veto vetoes[] = {
      {"veto_confirmation", true, RE2::PartialMatch(spot, ConfirmationPattern())},
      {"veto_short", false, runes < 50},
      {"veto_tool_result", true, IsBareToolResult(LastUser(messages))},
      {"veto_single_action", false, runes <= 120 && RE2::PartialMatch(spot, SingleActionPattern())},
      {"veto_code_search", false, runes <= 200 && RE2::PartialMatch(spot, CodeSearchPattern())},
  };
  for (const auto& v : vetoes) {
    if (v.applies && (v.always_ends || !long_first)) {
      return {.ShouldPlan = false, .Score = 0, .Signals = {std::string(v.name)}, .UserText = spot};
    }
  }

  const std::string scoring = long_first ? first + " " + spot : spot;
  const std::string lower = base::ToLower(scoring);
  const size_t scoring_runes = RuneCount(scoring);

  SpotResult r{.UserText = spot};
  auto add = [&](bool fired, std::string_view name, int weight) {
    if (!fired) return;
    r.Signals.emplace_back(name);
    r.Score += weight;
  };
  int sentence_ends = 0;
  {
    // Only this view is moved forward by the matches; `scoring` itself stays whole.
    re2::StringPiece in(scoring);
    while (RE2::FindAndConsume(&in, SentenceEndPattern())) ++sentence_ends;
  }
  int markers = 0;
  for (auto m : kMultiStepMarkers) markers += lower.find(m) != std::string::npos;

  // The two length signals add up: 600 characters earn 2 points, 300 earn 1.
  add(scoring_runes > 200, "long_message", 1);
  add(scoring_runes > 500, "very_long_message", 1);
  add(sentence_ends > 2, "multiple_sentences", 1);
  // Worth 2 points once, even when both conditions hold.
  add(RE2::PartialMatch(lower, FirstThenPattern()) || markers >= 2, "multi_step", 2);
  add(containsAnySubstring(lower, kAmbiguityPhrases), "ambiguity", 1);
  add(RE2::PartialMatch(lower, QuestionPlusTaskPattern()), "question_plus_task", 1);
  add(containsAnySubstring(lower, kConventionPhrases), "project_conventions", 2);
  add(containsAnySubstring(lower, kVersionPhrases), "version_comparison", 1);
  add(containsAnySubstring(lower, kWebToolPhrases), "web_tool_requested", 1);
  add(IsFirstTurn(messages), "first_turn", 1);
  add(tool_count > 15, "many_tools", 1);
  // The weights above sum to 13, so with a threshold of 14 or more nothing is planned.
  r.ShouldPlan = r.Score >= SpotThreshold();
  return r;
}

}  // namespace vornami::optimize
