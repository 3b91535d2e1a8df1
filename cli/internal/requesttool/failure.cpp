/*
 * Sorts unsatisfactory model replies into failure kinds, supplies the retry settings for each
 * kind, and repairs what it can. ClassifyFailure tries its checks in a fixed order and the first
 * hit wins; GetRetryConfig then turns the kind into a row of settings. Checks that read the
 * reply's text look only at the part before the thinking marker. Other functions recover tool
 * calls written as text, or return a copy of the conversation with a message added. The only
 * lasting state is a set of patterns and a table, built on first use and not changed afterwards.
 */
#include "requesttool/failure.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "base/json.h"
#include "base/text.h"
#include "requesttool/internal/patterns.h"
#include "toolparse/toolparse.h"

namespace vornami::requesttool {

namespace json = base::json;
using translate::AnthropicMessage;

namespace {

constexpr std::string_view kThinkingMarker = "_thinking: ";

// Matched against lower-cased text, so entries must be lower case. The trailing blank keeps a
// phrase from matching the start of a longer word.
constexpr std::array<std::string_view, 8> kIntentPhrases = {
    "let me ", "i need to ", "i'll ", "i will ", "i should ", "first, let me ", "first i need ",
    "let's ",
};
// These are found as substrings, so "edit" also covers "edited" and "editing". On their own they
// prove nothing; LooksLikeIntent wants an intent phrase as well.
constexpr std::array<std::string_view, 26> kActionWords = {
    "check",  "explore", "find",   "read",    "search", "look at",     "examine",
    "inspect", "list",   "browse", "scan",    "review", "investigate", "start by",
    "refactor", "edit",  "change", "modify",  "replace", "update",     "fix",
    "add",    "remove",  "delete", "rename",  "rewrite",
};
// Used in two ways by LooksLikeIntent: as evidence of a planned action, and to overrule a
// conversational phrase.
constexpr std::array<std::string_view, 6> kToolWords = {"glob", "read", "grep",
                                                        "bash", "git status", "ls "};
constexpr std::array<std::string_view, 14> kConversationalPhrases = {
    "let me know",       "how can i help", "what would you like",     "what can i help",
    "happy to help",     "glad to help",   "i can help",              "here to help",
    "what do you need",  "what are you working on", "feel free to",   "don't hesitate",
    "i'm ready",         "how may i",
};
// Apart from "refactor", each entry joins the announcement and a changing verb, so a single hit is
// enough for IsStatedPlanWithoutExecution. Plans that only read, such as "let me read", are left
// out.
constexpr std::array<std::string_view, 20> kPlanPhrases = {
    "refactor",      "let me edit",    "i'll edit",     "i will edit",    "let me change",
    "i'll change",   "let me modify",  "i'll modify",   "let me replace", "i'll replace",
    "let me update", "i'll update",    "let me fix",    "i'll fix",       "let me rewrite",
    "i'll rewrite",  "let me remove",  "i'll remove",   "let me add",     "i'll add",
};
// Recognised even when the caller passes no list of valid tools. The comparison is exact,
// including upper and lower case.
constexpr std::array<std::string_view, 9> kBuiltinTools = {
    "Write", "Read", "Edit", "Glob", "Grep", "Bash", "Agent", "WebSearch", "WebFetch",
};

// A plain, case-sensitive substring search; callers with lower-case lists must lower the text
// first.
template <size_t N>
bool ContainsAny(std::string_view t, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [t](std::string_view p) { return t.find(p) != std::string_view::npos; });
}

// An opening tag is enough, so a call that was cut off before its closing tag is still recognised.
const RE2& TagOpenerPattern() {
  static const RE2 re(R"((?s)(?:<tool_call>|<function_call>|<tool_use>|<\|tool_call\|>))");
  return re;
}

// The name key must come before the arguments key, and both must lie in the same fence, because
// [^`]* cannot cross a backtick. A fence holding {"name": "Read", "arguments": {}} on its own line
// matches; one with only a name does not.
const RE2& FencedJSONCallPattern() {
  static const RE2 re(
      "(?s)```(?:json)?\\s*\\n[^`]*(?:\"name\"|\"tool\"|\"function\"|\"tool_name\")\\s*:\\s*"
      "\"[^\"]+\"[^`]*(?:\"arguments\"|\"parameters\"|\"args\"|\"input\"|\"tool_input\")"
      "[^`]*```");
  return re;
}

// A sign of invented file content, and the words it cannot match without:
// most answers hold none of them, and are passed over without a scan.
struct InventedContentPattern {
  const RE2* re;
  std::array<std::string_view, 3> needs;  // one of them at least; empty ones unused
};

constexpr size_t kInventedContentPatterns = 5;
// Each word list must stay implied by its pattern: a match has to contain at least one of the
// words, or the quick check would hide it. Thus "import" also covers "from x import", and "ile:"
// covers both "File:" and "file:". Extend the list whenever a pattern gains an alternative.
const std::array<InventedContentPattern, kInventedContentPatterns>& InventedContentPatterns() {
  static const RE2 fence(
      "(?m)```(?:go|python|typescript|javascript|rust|java|yaml|toml|json|html|css)\\s*\\n");
  static const RE2 imports(R"re((?m)^(?:package\s+\w+|import\s+[\("']|from\s+\w+\s+import))re");
  static const RE2 file_label(R"((?m)(?:File|file):\s*/\S+\.\w+)");
  static const RE2 tool_output("<tool_output>");
  static const RE2 declaration(R"((?m)^(?:func|type|struct)\s+\w+)");
  static const std::array<InventedContentPattern, kInventedContentPatterns> all = {{
      {&fence, {"```"}},
      {&imports, {"package", "import"}},
      {&file_label, {"ile:"}},
      {&tool_output, {"<tool_output>"}},
      {&declaration, {"func", "type", "struct"}},
  }};
  return all;
}

// Accepts "length" too, for the checks that rest on token counts. The next function leaves it out,
// so a reply cut off by the limit is not judged as a finished one. An empty reason passes both.
bool IsStopReason(std::string_view r) { return r == "stop" || r == "length" || r.empty(); }
bool IsStopOrEmpty(std::string_view r) { return r == "stop" || r.empty(); }

// The text before the thinking marker, trimmed and lower-cased.
std::string LowerVisible(std::string_view text) {
  return base::ToLower(base::TrimSpace(StripThinkingPrefix(text)));
}

// Rows are built once from default settings, so a field not set here keeps its default. Entry n of
// an escalation list belongs to attempt n, counted from 1.
const std::map<FailureType, RetryConfig>& RetryTable() {
  static const std::map<FailureType, RetryConfig> table = [] {
    std::map<FailureType, RetryConfig> t;
    {
      RetryConfig c;
      c.max_attempts = 3;
      // Read through ApplyConfigEscalation, attempts 1 and 2 run at 0.5 and attempt 3 at 0.9.
      c.temp_escalation = {0.5, 0.5, 0.9};
      c.pp_escalation = {0, 0, 0.5};
      c.continuation_first = true;
      t[FailureType::kSilentStop] = c;
    }
    {
      RetryConfig c;
      c.max_attempts = 1;
      c.temp_escalation = {0.8};
      c.continuation_after = 1;
      t[FailureType::kDegenerateStop] = c;
      t[FailureType::kEmptyTextStop] = c;
    }
    {
      RetryConfig c;
      c.max_attempts = 2;
      // The 0 is a real temperature: it replaces the base value on the first attempt and does not
      // mean "unset".
      c.temp_escalation = {0, 0.8};
      c.pp_escalation = {0.5, 0.5};
      t[FailureType::kIntentWithoutAction] = c;
    }
    {
      RetryConfig c;
      c.parse_instead_of_retry = true;
      t[FailureType::kTextAsToolCall] = c;
    }
    {
      RetryConfig c;
      // No temperature list, so ApplyConfigEscalation leaves the base temperature as it is.
      c.max_attempts = 1;
      t[FailureType::kHallucinatedContent] = c;
    }
    {
      RetryConfig c;
      c.max_attempts = 2;
      c.temp_escalation = {0.3, 0.6};
      c.continuation_first = true;
      t[FailureType::kPostToolSilentStop] = c;
    }
    {
      RetryConfig c;
      c.max_attempts = 3;
      c.temp_escalation = {0, 0, 0.1};
      c.strip_tools_after = 2;
      t[FailureType::kJSONParse] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

// The switch has no default branch, so compilers can warn when a new kind lacks a name. A value
// outside the enum ends up below it, for example as "unknown(42)".
std::string String(FailureType t) {
  switch (t) {
    case FailureType::kNone: return "none";
    case FailureType::kSilentStop: return "silent stop";
    case FailureType::kDegenerateStop: return "degenerate stop";
    case FailureType::kEmptyTextStop: return "empty-text (thinking-only)";
    case FailureType::kIntentWithoutAction: return "intent-without-action";
    case FailureType::kTextAsToolCall: return "text-as-tool-call";
    case FailureType::kHallucinatedContent: return "hallucinated-content";
    case FailureType::kPostToolSilentStop: return "post-tool-silent-stop";
    case FailureType::kJSONParse: return "json-parse";
  }
  return fmt::format("unknown({})", static_cast<int>(t));
}

// Kinds without a row, kNone among them, get default settings. The row is returned by value, so a
// caller can adjust it without touching the table.
RetryConfig GetRetryConfig(FailureType t) {
  const auto& table = RetryTable();
  auto it = table.find(t);
  return it == table.end() ? RetryConfig{} : it->second;
}

// Attempts start at 1; lower numbers return the base temperature. Past the end of the list the
// last entry is repeated: with {0, 0, 0.1}, attempt 5 gives index min(4, 2) = 2, hence 0.1.
double ApplyConfigEscalation(const RetryConfig& row, int attempt, double base_temperature) {
  if (row.temp_escalation.empty() || attempt < 1) return base_temperature;
  // The empty list was dealt with above, so size() - 1 cannot wrap around.
  const size_t i = std::min(static_cast<size_t>(attempt - 1), row.temp_escalation.size() - 1);
  return row.temp_escalation[i];
}

// A special case of the silent stop in which not even a reason was given. Whatever passes here
// also passes IsSilentStop, so it has to be asked first.
bool IsDegenerateStop(std::string_view done_reason, int tool_calls, int output_tokens) {
  return done_reason.empty() && tool_calls == 0 && output_tokens == 0;
}

// Judges by numbers alone: with "stop" and no calls, 5 output tokens count as silent and 6 do not,
// whatever the text says.
bool IsSilentStop(std::string_view done_reason, int tool_calls, int output_tokens) {
  return tool_calls <= 0 && output_tokens <= 5 && IsStopReason(done_reason);
}

// Catches replies that produced tokens but no visible text, such as 200 output tokens with 0 text
// tokens, which IsSilentStop lets through.
bool IsEmptyTextStop(std::string_view done_reason, int tool_calls, int text_tokens) {
  return tool_calls <= 0 && text_tokens <= 0 && IsStopReason(done_reason);
}

// The order decides overlapping cases, going from the narrowest count check to the text patterns.
// An empty reason with zero tokens is degenerate, "stop" with zero tokens is silent. A written-out
// call is tested before intent because "Let me read it: <tool_call>" fits both, and it can be
// parsed without a retry. kPostToolSilentStop and kJSONParse are never returned here; they have
// their own checks.
FailureType ClassifyFailure(std::string_view done_reason, std::string_view text, int tool_calls,
                            int output_tokens, int text_tokens, bool has_read,
                            const ToolNames* valid) {
  if (IsDegenerateStop(done_reason, tool_calls, output_tokens)) return FailureType::kDegenerateStop;
  if (IsSilentStop(done_reason, tool_calls, output_tokens)) return FailureType::kSilentStop;
  if (IsEmptyTextStop(done_reason, tool_calls, text_tokens)) return FailureType::kEmptyTextStop;
  if (IsTextAsToolCall(text, tool_calls, valid)) return FailureType::kTextAsToolCall;
  if (IsIntentWithoutAction(done_reason, text, tool_calls, output_tokens)) {
    return FailureType::kIntentWithoutAction;
  }
  if (IsHallucinatedContent(text, tool_calls, has_read)) return FailureType::kHallucinatedContent;
  return FailureType::kNone;
}

// Finds the latest user message, even if assistant messages follow it, and decides on that one
// alone. Earlier tool results do not count.
bool LastMessageHasToolResult(const std::vector<AnthropicMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    auto blocks = internal::DecodeBlocks(it->content);
    // Content that cannot be decoded into blocks settles the answer as false; the search does not
    // go on to older messages.
    if (!blocks) return false;
    return std::any_of(blocks->begin(), blocks->end(),
                       [](const auto& b) { return b.type == "tool_result"; });
  }
  return false;
}

// Any reply accepted here also satisfies IsEmptyTextStop, so ClassifyFailure never reports this
// kind. A caller that wants the distinction must ask this function itself.
bool IsPostToolSilentStop(std::string_view done_reason, int tool_calls, int text_tokens,
                          const std::vector<AnthropicMessage>& messages) {
  if (tool_calls > 0 || text_tokens > 0 || !IsStopOrEmpty(done_reason)) return false;
  return LastMessageHasToolResult(messages);
}

bool LooksLikeIntent(std::string_view text) {
  const std::string t = LowerVisible(text);
  if (t.empty()) return false;
  const bool intent = ContainsAny(t, kIntentPhrases);
  const bool action = ContainsAny(t, kActionWords);
  const bool tool = ContainsAny(t, kToolWords);
  if (ContainsAny(t, kConversationalPhrases) && !tool) return false;
  return intent && (action || tool);
}

bool IsIntentWithoutAction(std::string_view done_reason, std::string_view text, int tool_calls,
                           int output_tokens) {
  // Above 400 output tokens the reply is treated as an answer in its own right; exactly 400 is
  // still examined.
  if (!IsStopOrEmpty(done_reason) || tool_calls > 0 || output_tokens > 400) return false;
  return LooksLikeIntent(text);
}

bool IsStatedPlanWithoutExecution(std::string_view done_reason, std::string_view text,
                                  int tool_calls) {
  if (!IsStopOrEmpty(done_reason) || tool_calls > 0) return false;
  const std::string t = LowerVisible(text);
  if (t.size() < 30) return false;
  return ContainsAny(t, kPlanPhrases);
}

// Looks for the various ways a call can be written out in text and stops at the first sign. The
// finish reason plays no part. With valid null, a line call counts only if it names a built-in
// tool.
bool IsTextAsToolCall(std::string_view text, int tool_calls, const ToolNames* valid) {
  if (tool_calls > 0) return false;
  const std::string_view t = StripThinkingPrefix(text);
  if (t.empty()) return false;
  // Each pattern needs a word or sign that most answers lack; looking for
  // it first spares them the scans.
  auto holds = [t](std::string_view word) { return t.find(word) != std::string_view::npos; };
  const bool fenced = holds("```");
  if ((fenced && bashBlocksLookLikeToolCall(t)) ||
      (holds("Request_Tool") && internal::Matches(t, internal::MetaLinePattern())) ||
      (holds("<") && internal::Matches(t, TagOpenerPattern())) ||
      (fenced && internal::Matches(t, FencedJSONCallPattern()))) {
    return true;
  }
  if (!holds("(")) return false;  // every line call has one
  bool named = false;
  // The callback cannot end the iteration, so once a name is accepted the flag makes it return at
  // once for the remaining matches.
  internal::ForEachMatch(t, internal::LineCallPattern(),
                         [&](const std::vector<std::string_view>& g) {
                           if (named) return;
                           const std::string_view name = g[1];
                           if (std::find(kBuiltinTools.begin(), kBuiltinTools.end(), name) !=
                               kBuiltinTools.end()) {
                             named = true;
                           } else if (valid && (valid->contains(name) ||
                                                !resolveTextToolName(name, valid).empty())) {
                             named = true;
                           }
                         });
  return named;
}

// After a file has been read, code in the reply may be genuine, so the check applies only before
// that. One sign is not enough: a go fence around "x := 1" scores 1 and passes, while the same
// fence starting with "package main" scores 2 and is reported.
bool IsHallucinatedContent(std::string_view text, int tool_calls, bool has_read) {
  if (has_read || tool_calls > 0) return false;
  const std::string_view t = StripThinkingPrefix(text);
  if (t.empty()) return false;
  const auto& patterns = InventedContentPatterns();
  std::array<bool, kInventedContentPatterns> possible{};
  int candidates = 0;
  for (size_t i = 0; i < patterns.size(); ++i) {
    for (std::string_view word : patterns[i].needs) {
      // Unused slots hold empty views, and find would report those at position 0 in any text, so
      // they must be skipped.
      if (!word.empty() && t.find(word) != std::string_view::npos) {
        possible[i] = true;
        ++candidates;
        // A pattern counts once, however many of its words occur; otherwise candidates could reach
        // 2 with a single pattern in play.
        break;
      }
    }
  }
  // The word count is an upper bound for the real hits, so with fewer than two candidates no
  // pattern has to run.
  if (candidates < 2) return false;
  int hits = 0;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (possible[i] && internal::Matches(t, *patterns[i].re)) ++hits;
  }
  return hits >= 2;
}

// Recognises the error by its wording, case-sensitively, so a change in either message text would
// stop it from matching.
bool IsOllamaJSONParseError(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("failed to parse JSON") != std::string::npos ||
         m.find("empty function name") != std::string::npos;
}

// Tries the general extractor first and falls back to ParseTextToolCalls when no usable call
// remains, including when calls were found but their names were all rejected. The flag tells
// whether any calls were recovered. With valid null, extracted names are accepted as they are.
std::pair<ToolCalls, bool> ParseRepairToolCalls(std::string_view text, const ToolNames* valid) {
  const std::string_view t = StripThinkingPrefix(text);
  if (t.empty()) return {ToolCalls{}, false};
  ToolCalls calls;
  for (auto& parsed : toolparse::Extract(t)) {
    std::string name = std::move(parsed.name);
    if (valid && !valid->contains(name)) {
      name = resolveTextToolName(name, valid);
      // A name that cannot be resolved drops only this call; the others are kept.
      if (name.empty()) continue;
    }
    translate::OllamaToolCall call;
    call.function.name = std::move(name);
    auto args = json::Raw::Parse(parsed.arguments);
    // Arguments that are not valid JSON become an empty object, so the call itself survives.
    call.function.arguments = args ? std::move(*args) : json::Raw::Trusted("{}");
    calls.push_back(std::move(call));
  }
  if (!calls.empty()) return {std::move(calls), true};
  return ParseTextToolCalls(text, valid);
}

// Keeps what stands before the first marker and drops the rest: "Done._thinking: hm" gives
// "Done.", and text that begins with the marker gives an empty view. The result points into the
// caller's text and must not outlive it.
std::string_view StripThinkingPrefix(std::string_view text) {
  const size_t i = text.find(kThinkingMarker);
  return i == std::string_view::npos ? text : text.substr(0, i);
}

// The content is an array with one block, [{"thinking": ..., "type": "thinking"}], and the role is
// assistant, so the text reads as the model's own thought.
AnthropicMessage BuildThinkingMessage(std::string_view text) {
  json::Writer w;
  w.BeginArray().BeginObject().Field("thinking", text).Field("type", "thinking").EndObject()
      .EndArray();
  AnthropicMessage m;
  m.role = "assistant";
  m.content = w.TakeRaw();
  return m;
}

// Works on a copy and adds the note at the very end. It is phrased in the first person because it
// is stored as an assistant thought. The names are inserted unchanged, so a list from
// ExtractToolNames fits.
std::vector<AnthropicMessage> InjectRetryGuidance(const std::vector<AnthropicMessage>& messages,
                                                  std::string_view tool_names) {
  std::vector<AnthropicMessage> out = messages;
  out.push_back(BuildThinkingMessage(fmt::format(
      "I just called {} with the same arguments again. The result won't change \u2014 I already "
      "have this information. I need to try a completely different approach: different tool, "
      "different arguments, or start implementing with what I have.",
      tool_names)));
  return out;
}

// Turns [user, assistant, user] into [user, assistant, message, user], so the user's turn stays
// last. Without any user message the new one goes to the end. The input vector is left unchanged.
std::vector<AnthropicMessage> InsertBeforeLastUser(const std::vector<AnthropicMessage>& messages,
                                                   const AnthropicMessage& message) {
  std::vector<AnthropicMessage> out = messages;
  // The test comes before the decrement, so index 0 is still visited and the unsigned counter ends
  // the loop without being used after it wraps.
  for (size_t i = out.size(); i-- > 0;) {
    if (out[i].role == "user") {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), message);
      return out;
    }
  }
  out.push_back(message);
  return out;
}

// Lists each name once in order of first use: calls to Read, Grep and Read give "Read, Grep". No
// calls give an empty string.
std::string ExtractToolNames(const ToolCalls& calls) {
  std::string out;
  std::unordered_set<std::string> seen;
  for (const auto& c : calls) {
    if (!seen.insert(c.function.name).second) continue;
    if (!out.empty()) out += ", ";
    out += c.function.name;
  }
  return out;
}

}  // namespace vornami::requesttool
