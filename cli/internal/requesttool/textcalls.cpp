/*
 * Recovers tool calls that a model wrote as ordinary text. ParseTextToolCalls cuts off thinking
 * text and then runs several readers in a fixed order, each appending to one list, so results are
 * grouped by written form and not by position in the text. Names pass through ValidName or
 * resolveTextToolName, so a call is kept only if it leads to a member of the valid set, and
 * arguments are brought into the form of a JSON object. The readers rest on ForEachMatch, which
 * hands out views into the scanned text, so that text must stay alive while they are used.
 */
#include "requesttool/textcalls.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "requesttool/failure.h"
#include "requesttool/internal/patterns.h"

namespace vornami::requesttool {

namespace json = base::json;
using internal::ForEachMatch;
using Groups = std::vector<std::string_view>;

namespace internal {

// Group 1 is a name at the start of a line, group 2 the text up to the first closing parenthesis.
// That text may run over several lines, since only ")" ends it.
const RE2& LineCallPattern() {
  static const RE2 re(R"((?m)^([A-Za-z][A-Za-z0-9_-]*)\s*\(([^)]*)\))");
  return re;
}

// Matches just the opening of a Request_Tool call. It serves as a cheap test before the
// line-by-line unwrapping.
const RE2& MetaLinePattern() {
  static const RE2 re(R"((?m)^(Request_Tool)\s*\()");
  return re;
}

// Calls fn for each match from left to right, without overlaps; entry 0 is the whole match and the
// capture groups follow. The vector is overwritten for the next match, so a callback has to copy
// out what it wants to keep.
void ForEachMatch(std::string_view text, const RE2& re,
                  const std::function<void(const std::vector<std::string_view>&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  std::vector<std::string_view> groups(n);
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  // The whole input is passed with a start offset instead of a shortened view, so that ^ still
  // means a real line start and not the place where the last match ended.
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, sub.data(), n)) {
    for (int i = 0; i < n; ++i) {
      // A group that took no part in the match has null data and becomes an empty view.
      // KeyValuePattern depends on this, as only one of its two quote groups can match.
      groups[i] = sub[i].data() ? std::string_view(sub[i].data(), sub[i].size())
                                : std::string_view();
    }
    fn(groups);
    const size_t end = static_cast<size_t>(sub[0].data() - text.data()) + sub[0].size();
    // After an empty match the position moves one byte further, or the same match would be found
    // forever.
    pos = sub[0].empty() ? end + 1 : end;
  }
}

bool Matches(std::string_view text, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Copies the stretches between matches. Offsets come from pointer differences, which works because
// the groups point into text itself.
std::string RemoveAll(std::string_view text, const RE2& re) {
  std::string out;
  size_t last = 0;
  ForEachMatch(text, re, [&](const Groups& g) {
    const size_t start = static_cast<size_t>(g[0].data() - text.data());
    out.append(text.substr(last, start - last));
    last = start + g[0].size();
  });
  // The part after the last match, or the whole text when there was none.
  out.append(text.substr(last));
  return out;
}

// All or nothing: content that is not an array, or a single block that fails to decode, gives
// nullopt. An empty array gives an empty list.
std::optional<std::vector<translate::AnthropicContentBlock>> DecodeBlocks(
    const json::Raw& content) {
  auto items = json::ScanArray(content.text());
  if (!items) return std::nullopt;
  std::vector<translate::AnthropicContentBlock> blocks;
  blocks.reserve(items->size());
  for (const auto& raw : *items) {
    auto block = translate::AnthropicContentBlock::FromJSON(raw.text());
    if (!block) return std::nullopt;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace internal

namespace {

using internal::LineCallPattern;
using internal::Matches;
using internal::MetaLinePattern;
using internal::RemoveAll;

// Counted in bytes after trimming and compared with "less than": 79 bytes of other text still
// pass, 80 do not.
constexpr size_t kResidueLimit = 80;

const RE2& NotePattern() {
  static const RE2 re(R"(\[vornami\][^\n]*)");
  return re;
}
// Not tied to a line start, unlike LineCallPattern, so it finds a call anywhere inside the
// parentheses of Request_Tool.
const RE2& NestedCallPattern() {
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9_-]*)\s*\(([^)]*(?:\([^)]*\)[^)]*)*)\))");
  return re;
}
// The body may span lines and ends at the first closing fence that stands on a new line.
const RE2& ShellFencePattern() {
  static const RE2 re("(?s)```(?:bash|sh|shell)\\s*\\n(.+?)\\n```");
  return re;
}
const RE2& PlainFencePattern() {
  static const RE2 re("(?s)```\\s*\\n(.+?)\\n```");
  return re;
}
// Group 2 holds a double-quoted value, group 3 a single-quoted one.
const RE2& KeyValuePattern() {
  static const RE2 re(R"re((\w+)\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  return re;
}
// Ignores the case of the tag and needs no line break after it or before the closing fence.
const RE2& JSONFencePattern() {
  static const RE2 re("(?is)```json\\s*\\n?(.+?)```");
  return re;
}

// Tried in this order; the first key with a non-empty string value supplies the name.
constexpr std::array<std::string_view, 4> kNameKeys = {"tool", "name", "function", "tool_name"};
// Here the first key that is present wins whatever its value, so a null "arguments" hides a usable
// "input".
constexpr std::array<std::string_view, 5> kArgKeys = {"arguments", "parameters", "args", "input",
                                                      "tool_input"};
// Written in lower case because the command is lowered before comparing. The trailing space
// demands a complete word followed by an argument; "pwd" has none because it usually stands alone.
constexpr std::array<std::string_view, 19> kShellPrefixes = {
    "git ", "cd ",  "ls ",   "cat ",    "grep ",  "find ", "echo ", "curl ", "make ", "go ",
    "npm ", "pnpm ", "docker ", "mkdir ", "rm ",   "cp ",   "mv ",   "chmod ", "pwd",
};

using Args = std::map<std::string, std::string>;

// The map iterates in key order, so arguments come out sorted and not as written. The values are
// all strings, and an empty map gives an empty object.
json::Raw EncodeArgs(const Args& args) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : args) w.Field(k, v);
  w.EndObject();
  return w.TakeRaw();
}

translate::OllamaToolCall MakeCall(std::string name, json::Raw args) {
  translate::OllamaToolCall call;
  call.function.name = std::move(name);
  call.function.arguments = std::move(args);
  return call;
}

// Key="value" and key='value' pairs; unquoted values are not read.
Args parseToolArgs(std::string_view text) {
  Args out;
  ForEachMatch(text, KeyValuePattern(), [&](const Groups& g) {
    // A repeated key keeps its last value. An empty group 2 means single quotes or "", and for ""
    // group 3 is empty too, so the value is still the empty string.
    out[std::string(g[1])] = std::string(g[2].empty() ? g[3] : g[2]);
  });
  return out;
}

// The name itself when valid, else what it resolves to ("" for nothing).
std::string ValidName(std::string_view name, const ToolNames* valid) {
  // The exact member must be tried first. With the set mcp__a__Read, Read, the looser search for
  // "Read" would stop at the namespaced tool.
  if (valid && valid->contains(name)) return std::string(name);
  return resolveTextToolName(name, valid);
}

// Reads Request_Tool calls line by line, so a call has to fit on one line. The nested form is
// tried before the keyword form, and a call whose name leads to no valid tool is dropped.
void unwrapRequestToolCalls(std::string_view t, const ToolNames* valid, ToolCalls& out) {
  static constexpr std::string_view kOpen = "Request_Tool(";
  for (std::string_view raw_line : base::Split(t, "\n")) {
    const std::string line = base::TrimSpace(raw_line);
    if (!line.starts_with(kOpen)) continue;
    // Inner text up to the parenthesis that closes the call, or the line end.
    const size_t open = kOpen.size() - 1;
    // For Request_Tool(Glob(pattern="*.go")) the depth is 1 at index 12 and 2 at 17, and returns
    // to 0 at 33, leaving the 20 bytes of the Glob call. Without a closing parenthesis the end
    // stays at the line's end.
    size_t end = line.size();
    int depth = 0;
    for (size_t i = open; i < line.size(); ++i) {
      if (line[i] == '(') {
        ++depth;
      } else if (line[i] == ')') {
        if (--depth == 0) {
          end = i;
          break;
        }
      }
    }
    const std::string_view inner = std::string_view(line).substr(open + 1, end - open - 1);
    if (inner.empty()) continue;

    // Nested form: Request_Tool(Glob(pattern="*.go")).
    std::string nested_name, nested_args;
    bool nested = false;
    ForEachMatch(inner, NestedCallPattern(), [&](const Groups& g) {
      // ForEachMatch cannot be stopped, so this flag makes it ignore all but the first nested
      // call.
      if (nested) return;
      nested = true;
      nested_name = std::string(g[1]);
      nested_args = std::string(g[2]);
    });
    if (nested) {
      if (nested_name == "agent") nested_name = "Agent";
      const bool is_valid = valid && valid->contains(nested_name);
      std::string resolved = is_valid ? std::string() : resolveTextToolName(nested_name, valid);
      // An unresolved nested name is no failure. In tool_name="Glob", pattern="f(x)" the quoted
      // value looks like a call of f, and the line must still reach the keyword reading below.
      if (is_valid || !resolved.empty()) {
        out.push_back(MakeCall(is_valid ? nested_name : resolved,
                               EncodeArgs(parseToolArgs(nested_args))));
        continue;
      }
    }

    // Keyword form: Request_Tool(tool_name="Glob", pattern="*.go").
    Args args = parseToolArgs(inner);
    std::string name;
    if (auto it = args.find("tool_name"); it != args.end() && !it->second.empty()) {
      name = it->second;
    } else if (auto a = args.find("agent"); a != args.end() && !a->second.empty()) {
      name = a->second;
    }
    if (name.empty()) continue;
    name = ValidName(name, valid);
    if (name.empty()) continue;
    // Only tool_name is removed. A name taken from agent also stays as an argument, since the tool
    // may need it.
    args.erase("tool_name");
    out.push_back(MakeCall(std::move(name), EncodeArgs(args)));
  }
}

// Arguments as a JSON object text: objects pass, a string holding an object
// is unwrapped, anything else is "{}".
json::Raw normalizeJSONArgs(std::string_view raw) {
  const std::string t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return json::Raw::Trusted("{}");
  std::string candidate;
  if (t.starts_with('{')) {
    candidate = t;
  } else if (t.starts_with('"')) {
    // Handles arguments that were encoded twice: the string "{\"p\":1}" is decoded to {"p":1}.
    auto s = json::DecodeString(t);
    if (!s) return json::Raw::Trusted("{}");
    candidate = base::TrimSpace(*s);
    if (!candidate.starts_with('{')) return json::Raw::Trusted("{}");
  } else {
    return json::Raw::Trusted("{}");
  }
  // A string that only looks like an object must not reach the wire.
  auto parsed = json::Raw::Parse(candidate);
  if (!parsed || !parsed->IsObject()) return json::Raw::Trusted("{}");
  return *parsed;
}

// Gives nullopt for anything but an object, for an object without a usable name, and for a name
// that no valid tool answers to.
std::optional<translate::OllamaToolCall> jsonObjectToToolCall(std::string_view raw,
                                                              const ToolNames* valid) {
  auto obj = json::ScanObject(raw);
  if (!obj) return std::nullopt;
  std::string name;
  for (std::string_view key : kNameKeys) {
    auto it = obj->find(key);
    if (it == obj->end()) continue;
    // A value that is not a string, or is empty, does not end the search:
    // {"tool":{"x":1},"name":"Read"} still gives Read.
    auto s = json::DecodeString(it->second.text());
    if (s && !s->empty()) {
      name = std::move(*s);
      break;
    }
  }
  if (name.empty()) return std::nullopt;
  name = ValidName(name, valid);
  if (name.empty()) return std::nullopt;
  std::string_view args;
  for (std::string_view key : kArgKeys) {
    if (auto it = obj->find(key); it != obj->end()) {
      args = it->second.text();
      break;
    }
  }
  return MakeCall(std::move(name), normalizeJSONArgs(args));
}

// Takes one object or an array of them. Unusable elements are skipped one by one, so the rest of
// the array still counts.
void parseJSONToolObjects(std::string_view text, const ToolNames* valid, ToolCalls& out) {
  const std::string t = base::TrimSpace(text);
  if (t.empty()) return;
  if (auto arr = json::ScanArray(t)) {
    for (const auto& el : *arr) {
      if (auto call = jsonObjectToToolCall(el.text(), valid)) out.push_back(std::move(*call));
    }
    return;
  }
  if (auto call = jsonObjectToToolCall(t, valid)) out.push_back(std::move(*call));
}

// Once there is any JSON fence, even one without a usable call, the bare text is not tried.
// Without fences, the reply itself must begin with a brace or bracket, which keeps objects inside
// prose from being read as calls.
void parseJSONFencedToolCalls(std::string_view t, const ToolNames* valid, ToolCalls& out) {
  bool any = false;
  ForEachMatch(t, JSONFencePattern(), [&](const Groups& g) {
    any = true;
    parseJSONToolObjects(g[1], valid, out);
  });
  if (any) return;
  const std::string trimmed = base::TrimSpace(t);
  if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
    parseJSONToolObjects(trimmed, valid, out);
  }
}

// The name is fixed and not checked here, so callers must first make sure that Bash is in the
// valid set.
translate::OllamaToolCall BashCall(std::string_view command) {
  return MakeCall("Bash", EncodeArgs(Args{{"command", std::string(command)}}));
}

}  // namespace

std::string resolveTextToolName(std::string_view name, const ToolNames* valid) {
  if (!valid) return "";
  const std::string lower = base::ToLower(name);
  std::string norm = lower;
  std::replace(norm.begin(), norm.end(), '-', '_');
  const std::string suffix_lower = "__" + lower;
  const std::string suffix_norm = "__" + norm;
  for (const auto& c : valid->names()) {
    // For "read_text" and the member mcp__files__read-text, only the form with hyphens replaced
    // ends in "__read_text". The member is returned in its own spelling. The leading "__" keeps
    // "fetch" from matching a name that ends in "web-fetch".
    const std::string cl = base::ToLower(c);
    if (cl == lower || cl.ends_with(suffix_lower) || cl.ends_with(suffix_norm)) return c;
    std::string cn = cl;
    std::replace(cn.begin(), cn.end(), '-', '_');
    if (cn.ends_with(suffix_norm)) return c;
  }
  return "";
}

bool bashBlocksLookLikeToolCall(std::string_view text) {
  if (!Matches(text, ShellFencePattern())) return false;
  const std::string rest = RemoveAll(RemoveAll(text, ShellFencePattern()), LineCallPattern());
  return base::TrimSpace(rest).size() < kResidueLimit;
}

// The order of the steps below is the order of the returned calls, and the plain fence step
// depends on the earlier ones having found nothing.
std::pair<ToolCalls, bool> ParseTextToolCalls(std::string_view text, const ToolNames* valid) {
  ToolCalls calls;
  const std::string_view t = StripThinkingPrefix(text);
  if (t.empty() || !valid || valid->empty()) return {std::move(calls), false};

  if (Matches(t, MetaLinePattern())) unwrapRequestToolCalls(t, valid, calls);

  ForEachMatch(t, LineCallPattern(), [&](const Groups& g) {
    // These lines match the general pattern as well, but they were already handled by the
    // unwrapping above.
    if (g[1] == "Request_Tool") return;
    std::string name = ValidName(g[1], valid);
    if (name.empty()) return;
    calls.push_back(MakeCall(std::move(name), EncodeArgs(parseToolArgs(g[2]))));
  });

  parseJSONFencedToolCalls(t, valid, calls);

  const bool bash_valid = valid->contains("Bash");
  if (bash_valid && bashBlocksLookLikeToolCall(t)) {
    ForEachMatch(t, ShellFencePattern(), [&](const Groups& g) {
      const std::string body = base::TrimSpace(g[1]);
      if (!body.empty()) calls.push_back(BashCall(body));
    });
  }

  // An untagged fence may hold any kind of code, so it is a last resort and needs both little
  // surrounding text and a known command at its start.
  if (calls.empty() && bash_valid) {
    std::string residue = base::TrimSpace(
        RemoveAll(RemoveAll(t, PlainFencePattern()), LineCallPattern()));
    // The program's own bracketed notes are not prose by the model and must not use up the byte
    // limit.
    residue = base::TrimSpace(RemoveAll(residue, NotePattern()));
    if (residue.size() < kResidueLimit) {
      ForEachMatch(t, PlainFencePattern(), [&](const Groups& g) {
        const std::string body = base::TrimSpace(g[1]);
        if (body.empty()) return;
        const std::string lower = base::ToLower(body);
        for (std::string_view prefix : kShellPrefixes) {
          if (lower.starts_with(prefix)) {
            calls.push_back(BashCall(body));
            // Leaves only this callback, so one fence gives one call even if several prefixes fit,
            // and later fences are still read.
            return;
          }
        }
      });
    }
  }

  // Must be worked out before the move on the next line empties the list.
  const bool found = !calls.empty();
  return {std::move(calls), found};
}

}  // namespace vornami::requesttool
