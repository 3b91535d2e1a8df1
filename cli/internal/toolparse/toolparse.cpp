#include "toolparse/toolparse.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>

#include "base/text.h"

namespace vornami::toolparse {
namespace {

namespace json = base::json;

// Tag blocks, as (?s)<open>\s*(.*?)\s*<close>, found by base::FindTagBlock.
constexpr std::pair<std::string_view, std::string_view> kTags[] = {
    {"<tool_call>", "</tool_call>"},
    {"<function_call>", "</function_call>"},
    {"<tool_use>", "</tool_use>"},
    {"<|tool_call|>", "<|/tool_call|>"},
};

// Only the fenced block needs the engine's groups; the others are read from
// the whole match, which the engine finds without its slower group search.
struct Patterns {
  RE2 fenced{R"re((?s)```(?:json)?\s*\n(.*?)\n\s*```)re"};
  RE2 bare{
      R"re((?s)\{[^{}]*"name"\s*:\s*"[^"]+"\s*,\s*(?:"arguments"|"parameters")\s*:\s*\{[^}]*\}[^}]*\})re"};
  // Name(args): the name holds no "(" and the arguments no ")".
  RE2 call{R"re([A-Z][a-zA-Z_]*\([^)]*\))re"};
  RE2 mcp_call{R"re(mcp__[a-zA-Z0-9_-]+__[a-zA-Z_]+\([^)]*\))re"};
};

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Names that look like calls in code or prose but are never tools.
bool IsCommonWord(std::string_view name) {
  static const std::unordered_set<std::string_view> kWords = {
      "String", "Int",    "Float",  "Bool",     "Error",     "Printf", "Sprintf", "Fprintf",
      "Println", "Print", "Log",    "Fatal",    "Panic",     "New",    "Make",    "Append",
      "Len",    "Cap",    "Close",  "Delete",   "Copy",      "Range",  "Map",     "Slice",
      "If",     "For",    "Switch", "Select",   "Return",    "Break",  "Continue", "Goto",
      "Type",   "Struct", "Interface", "Func",  "Var",       "Const",  "Package", "Import"};
  return kWords.contains(name);
}

// Calls fn(match, groups...) for every non-overlapping match, left to right.
// `groups` receives the capture groups (group 1 first).
template <class Fn>
void ForEachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(n + 1);
  std::vector<std::string_view> groups(n);
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  m.data(), n + 1)) {
      break;
    }
    std::string_view whole(m[0].data(), m[0].size());
    for (int i = 1; i <= n; ++i) groups[i - 1] = std::string_view(m[i].data(), m[i].size());
    fn(whole, groups);
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    pos = m[0].empty() ? end + 1 : end;
  }
}

// The calls found so far, by name and arguments: an open-addressing table of
// their positions in the list of found calls, so that a call costs no
// allocation to remember.
class SeenCalls {
 public:
  explicit SeenCalls(const std::vector<ParsedToolCall>& found) : found_(found) {}

  // True when no call in the list has this name and these arguments; the
  // caller then appends the call.
  bool Add(const ParsedToolCall& call) {
    const uint32_t hash = Hash(call);
    if (2 * (found_.size() + 1) > slots_.size()) Grow();
    size_t at = hash & (slots_.size() - 1);
    for (;; at = (at + 1) & (slots_.size() - 1)) {
      const uint64_t slot = slots_[at];
      if (slot == 0) break;
      const ParsedToolCall& other = found_[static_cast<uint32_t>(slot) - 1];
      if ((slot >> 32) == hash && other.name == call.name && other.arguments == call.arguments) {
        return false;
      }
    }
    slots_[at] = (uint64_t{hash} << 32) | (found_.size() + 1);
    return true;
  }

 private:
  static uint32_t Hash(const ParsedToolCall& call) {
    const size_t h = std::hash<std::string_view>{}(call.name) * 0x9E3779B97F4A7C15ull ^
                     std::hash<std::string_view>{}(call.arguments);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  void Grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, 2 * old.size()), 0);
    for (uint64_t slot : old) {
      if (slot == 0) continue;
      size_t at = (slot >> 32) & (slots_.size() - 1);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  const std::vector<ParsedToolCall>& found_;
  std::vector<uint64_t> slots_;  // (hash << 32) | (position + 1); 0 is free
};

// A JSON object naming a tool: {"name": "...", "arguments"|"parameters": ...}.
// The arguments keep their text exactly as written; of duplicate keys the
// last counts.
std::optional<ParsedToolCall> ParseBody(std::string_view body) {
  // One capture, so the visitor fits in the function wrapper without an
  // allocation.
  struct {
    std::optional<std::string_view> name, arguments, parameters;
  } m;
  auto st = json::VisitMembers(body, [&m](std::string_view key, std::string_view value) {
    if (key == "name") {
      m.name = value;
    } else if (key == "arguments") {
      m.arguments = value;
    } else if (key == "parameters") {
      m.parameters = value;
    }
  });
  if (!st || !m.name) return std::nullopt;
  auto decoded = json::DecodeString(*m.name);
  if (!decoded || decoded->empty()) return std::nullopt;
  ParsedToolCall call;
  call.name = std::move(*decoded);
  call.arguments = std::string(m.arguments ? *m.arguments : m.parameters ? *m.parameters : "{}");
  return call;
}

// k=v, k2="v 2" -> {k: v, k2: v 2}. Commas split outside quotes only;
// brackets do not protect them.
std::optional<std::map<std::string, std::string>> ParseCallArgs(std::string_view raw) {
  std::map<std::string, std::string> out;
  std::string text = base::TrimSpace(raw);
  if (text.empty()) return out;
  std::vector<std::string> parts;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      cur.push_back(c);
    } else if (c == '"' || c == '\'') {
      quote = c;
      cur.push_back(c);
    } else if (c == ',') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  for (const std::string& raw_part : parts) {
    std::string part = base::TrimSpace(raw_part);
    size_t eq = part.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    std::string key = base::TrimSpace(std::string_view(part).substr(0, eq));
    std::string value = base::TrimSpace(std::string_view(part).substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out[std::move(key)] = std::move(value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string EncodeArgs(const std::map<std::string, std::string>& args) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : args) w.Field(k, v);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kXML: return "xml";
    case Format::kJSONBlock: return "json_block";
    case Format::kBareJSON: return "bare_json";
    case Format::kFunctionCall: return "function_call";
  }
  return "";
}

void ParsedToolCall::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("name", name).Key("arguments");
  if (auto raw = json::Raw::Parse(arguments)) {
    w.RawValue(*raw);
  } else {
    w.Null();
  }
  w.Field("raw_match", raw_match).Field("format", FormatName(format)).EndObject();
}

std::string ParsedToolCall::ToJSON() const {
  json::Writer w;
  ToJSON(w);
  return w.Take();
}

base::Result<ParsedToolCall> ParsedToolCall::FromJSON(std::string_view text) {
  auto obj = json::ScanObject(text);
  if (!obj) return base::WrapFail("toolparse: decode ParsedToolCall", obj.error());
  ParsedToolCall call;
  auto str = [&](std::string_view key, std::string& out) -> base::Status {
    auto it = obj->find(key);
    if (it == obj->end() || it->second.IsNull()) return {};
    auto v = json::DecodeString(it->second.text());
    if (!v) return base::WrapFail("toolparse: decode ParsedToolCall", v.error());
    out = std::move(*v);
    return {};
  };
  std::string format;
  if (auto s = str("name", call.name); !s) return std::unexpected(s.error());
  if (auto s = str("raw_match", call.raw_match); !s) return std::unexpected(s.error());
  if (auto s = str("format", format); !s) return std::unexpected(s.error());
  if (auto it = obj->find("arguments"); it != obj->end()) call.arguments = it->second.text();
  if (format == "json_block") {
    call.format = Format::kJSONBlock;
  } else if (format == "bare_json") {
    call.format = Format::kBareJSON;
  } else if (format == "function_call") {
    call.format = Format::kFunctionCall;
  } else if (format == "xml" || format.empty()) {
    call.format = Format::kXML;
  } else {
    return base::Fail("toolparse: decode ParsedToolCall: unknown format " + base::Quote(format),
                      base::ErrorCode::kInvalidArgument);
  }
  return call;
}

std::vector<ParsedToolCall> Extract(std::string_view text, const NameSet* known) {
  std::vector<ParsedToolCall> found;
  if (text.empty()) return found;
  const Patterns& p = P();

  // A call already found (same name and arguments) is dropped as it comes,
  // so no second list of every call is built.
  SeenCalls seen(found);
  auto add = [&](ParsedToolCall call) {
    if (seen.Add(call)) found.push_back(std::move(call));
  };
  auto add_body = [&](std::string_view match, std::string_view body, Format format) {
    if (auto call = ParseBody(body)) {
      call->raw_match = std::string(match);
      call->format = format;
      add(std::move(*call));
    }
  };
  for (const auto& [open, close] : kTags) {
    size_t from = 0;
    while (auto block = base::FindTagBlock(text, open, close, from)) {
      add_body(text.substr(block->begin, block->end - block->begin), base::TrimSpace(block->inner),
               Format::kXML);
      from = block->end;
    }
  }
  ForEachMatch(p.fenced, text, [&](std::string_view match, const std::vector<std::string_view>& g) {
    add_body(match, base::TrimSpace(g[0]), Format::kJSONBlock);
  });
  ForEachMatch(p.bare, text, [&](std::string_view match, const std::vector<std::string_view>&) {
    add_body(match, match, Format::kBareJSON);
  });

  for (const RE2* re : {&p.call, &p.mcp_call}) {
    ForEachMatch(*re, text, [&](std::string_view match, const std::vector<std::string_view>&) {
      size_t paren = match.find('(');
      std::string name(match.substr(0, paren));
      if (IsCommonWord(name)) return;
      auto args = ParseCallArgs(match.substr(paren + 1, match.size() - paren - 2));
      if (!args) return;
      if (known != nullptr && !known->contains(name)) return;
      if (args->empty() && known == nullptr) return;
      add(ParsedToolCall{.name = std::move(name),
                         .arguments = EncodeArgs(*args),
                         .raw_match = std::string(match),
                         .format = Format::kFunctionCall});
    });
  }

  return found;
}

}  // namespace vornami::toolparse
