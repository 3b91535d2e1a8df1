/*
 * Rewrites a request in place so that it suits one model, and builds the tool texts this takes.
 * Apply reads the profile, settles limits and fields, then passes the system value through up to
 * three edits: the notice is cut, the instructions go in front, the hint goes behind. JSON is
 * handled as raw text here; an edit returns a new raw value, or the one it was given when that
 * cannot be read. Tools that the model cannot call go first, because the later steps look at what
 * is left of the tool list. The system edits remember their last result in function statics, keyed
 * by their input texts.
 */
#include "optimize/prompt_curator.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/last_result.h"
#include "base/text.h"
#include "logx/logx.h"
#include "optimize/helpers.h"
#include "optimize/spotter.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// Compared with whole lower-cased words, so "claude_ai_gmail" is left with "gmail" as its one
// scoring word.
constexpr std::array<std::string_view, 3> kMCPStopWords = {"claude", "ai", "mcp"};

// Counts the words of `part` that occur anywhere in `text`, inside longer words too: "issue" is
// found in "issues". The words are lower-cased here but `text` is not, so the caller has to do
// that.
int64_t ScorePart(std::string_view part, std::string_view text) {
  int64_t score = 0;
  size_t start = 0;
  for (size_t i = 0; i <= part.size(); ++i) {
    // The end of `part` closes the last word as a separator would; the size test comes first so
    // that part[i] is not read past the end.
    if (i < part.size() && part[i] != '_' && part[i] != '-') continue;
    std::string word = base::ToLower(part.substr(start, i - start));
    start = i + 1;
    // Doubled separators give empty words, which find() would report as present in any text; a
    // single letter would match nearly as often.
    if (word.size() <= 1) continue;
    if (std::find(kMCPStopWords.begin(), kMCPStopWords.end(), word) != kMCPStopWords.end()) {
      continue;
    }
    if (text.find(word) != std::string_view::npos) {
      // A plural gets a second try without its "s": "tickets" finds "ticket". Words of three bytes
      // or fewer do not, since "bus" would then match on "bu".
      ++score;
    } else if (word.size() > 3 && word.back() == 's' &&
               text.find(std::string_view(word).substr(0, word.size() - 1)) !=
                   std::string_view::npos) {
      ++score;
    }
  }
  return score;
}

struct Param {
  std::string name;
  std::string type;
  std::vector<std::string> enumeration;
  bool required = false;
};

// Enum values win over the type, joined as alternatives: ["a","b"] gives "a"|"b" with the quotes.
// A missing or unlisted type, "object" for one, falls through to the quoted dots.
std::string ExampleValue(const Param& p) {
  if (!p.enumeration.empty()) {
    std::string out;
    for (size_t i = 0; i < p.enumeration.size(); ++i) {
      if (i > 0) out += '|';
      out += '"' + p.enumeration[i] + '"';
    }
    return out;
  }
  if (p.type == "number" || p.type == "integer") return "0";
  if (p.type == "boolean") return "true";
  if (p.type == "array") return "[]";
  return "\"...\"";
}

// The schema's parameters; false when it does not read as
// {"properties": {name: {"type": string, "enum": [string]}}, "required": [string]}.
bool ReadParams(std::string_view schema, std::vector<Param>& out) {
  // The third argument turns exceptions off, so malformed text gives a discarded value instead of
  // a throw.
  auto doc = nlohmann::json::parse(schema, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return false;
  // A null schema counts as read, with no parameters, just like an object without properties.
  if (doc.is_null()) return true;
  std::vector<std::string> required;
  if (auto it = doc.find("required"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& r : *it) {
      if (!r.is_string()) return false;
      required.push_back(r.get<std::string>());
    }
  }
  auto props = doc.find("properties");
  if (props == doc.end() || props->is_null()) return true;
  if (!props->is_object()) return false;
  // A false return from inside this loop leaves the parameters read so far in `out`, so a caller
  // must test the result before using the list.
  for (const auto& [name, def] : props->items()) {
    Param p;
    p.name = name;
    if (!def.is_null()) {
      if (!def.is_object()) return false;
      if (auto t = def.find("type"); t != def.end() && !t->is_null()) {
        if (!t->is_string()) return false;
        p.type = t->get<std::string>();
      }
      if (auto e = def.find("enum"); e != def.end() && !e->is_null()) {
        if (!e->is_array()) return false;
        for (const auto& v : *e) {
          if (!v.is_string()) return false;
          p.enumeration.push_back(v.get<std::string>());
        }
      }
    }
    p.required = std::find(required.begin(), required.end(), name) != required.end();
    out.push_back(std::move(p));
  }
  return true;
}

// The prefix alone decides, so "mcp__only" counts as an MCP tool although MCPMatchScore gives it 0
// for want of a third part.
bool IsMCPName(std::string_view name) { return name.size() > 4 && name.starts_with("mcp__"); }

const RE2& FastModePattern() {
  // (?s) lets the dot cross line breaks, and the lazy .*? stops at the first closing tag, so text
  // between two notices survives. The newlines on both sides belong to the match, which lets one
  // "\n" replace the whole gap.
  static const RE2 re(R"re((?s)\n*<fast_mode_info>.*?</fast_mode_info>\n*)re");
  return re;
}

// Writes the compact value `v` as nlohmann reads it and Writer::Value writes
// it back (keys in byte order, the last of a duplicate key kept, strings
// escaped our way), without building it. False, with `w` unusable, where the
// two readers could part or the reading is not worth copying: a number, a
// surrogate's escape (checked by the caller), deep nesting.
bool WriteGeneric(json::Writer& w, std::string_view v, int depth) {
  // The depth limit bounds the recursion; a value nested deeper is left to the full reading.
  if (v.empty() || depth > 64) return false;
  bool ok = true;
  switch (v.front()) {
    case '{': {
      // The map gives the byte order, and insert_or_assign lets a later duplicate win:
      // "text":"first" followed by "text":"last" is written once, as "last".
      std::map<std::string, std::string_view> members;
      ok = json::VisitCompactMembers(v, [&](std::string_view key, std::string_view value) {
        members.insert_or_assign(std::string(key), value);
      });
      if (!ok) return false;
      w.BeginObject();
      for (const auto& [key, value] : members) {
        w.Key(key);
        if (!WriteGeneric(w, value, depth + 1)) return false;
      }
      w.EndObject();
      return true;
    }
    case '[': {
      std::vector<std::string_view> items;
      if (!json::VisitCompactItems(v, [&](std::string_view item) { items.push_back(item); })) return false;
      w.BeginArray();
      for (std::string_view item : items) {
        if (!WriteGeneric(w, item, depth + 1)) return false;
      }
      w.EndArray();
      return true;
    }
    case '"': {
      auto s = json::DecodeString(v);
      if (!s) return false;
      w.String(*s);
      return true;
    }
    default:
      if (v == "true" || v == "false") {
        w.Bool(v == "true");
        return true;
      }
      if (v == "null") {
        w.Null();
        return true;
      }
      // Numbers end here. Spellings such as 1e2 or -0.0 need not come out of a full reading as
      // they went in, so copying their text could give a different result.
      return false;
  }
}

// Whether `text` may hold a \u escape of a surrogate, which nlohmann reads
// otherwise than we do (a lone one fails it). Escapes of any other character
// (our writer's \u003c among them) read the same.
bool MayEscapeSurrogate(std::string_view text) {
  // An escaped backslash followed by "ud800" is reported as well, though it is no surrogate. That
  // costs the slower reading and never a wrong result.
  for (size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
    if (at + 3 >= text.size()) return true;
    const char hi = text[at + 2], next = text[at + 3];
    if ((hi == 'd' || hi == 'D') && std::string_view("89abcdefABCDEF").find(next) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The system's blocks as DecodeValue and Writer::Value write them; absent
// when one needs the full reading (or is no object), which then decides.
std::optional<std::vector<json::Raw>> GenericBlocks(const std::vector<json::Raw>& items) {
  std::vector<json::Raw> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const std::string& t = item.text();
    // nlohmann refuses malformed UTF-8, which a plain copy would let through, so such a block goes
    // to the full reading too.
    if (!item.IsObject() || MayEscapeSurrogate(t) || !isStrictUTF8(t)) return std::nullopt;
    json::Writer w(t.size());
    // It is all or nothing: one block with a number in it sends the whole list to the full
    // reading. The writer belongs to this block, so its half-written output is dropped with it.
    if (!WriteGeneric(w, t, 0)) return std::nullopt;
    out.push_back(w.TakeRaw());
  }
  return out;
}

// Adds `text` as a first or last text block, or around a string system.
json::Raw AddSystemText(const json::Raw& system, std::string_view text, bool prepend) {
  if (system.empty() || system.IsNull()) return mustMarshal(text);
  if (system.IsString()) {
    auto old = json::DecodeString(system.text());
    if (!old) return system;
    return mustMarshal(prepend ? fmt::format("{}\n\n{}", text, *old) : fmt::format("{}\n\n{}", *old, text));
  }
  if (!system.IsArray()) return system;
  auto items = json::ScanArray(system);
  if (!items) return system;
  // Every block is written as a generic object: keys in byte order.
  json::Writer w(system.text().size() + text.size() + 32);
  // "text" comes before "type" to match the byte order of the other blocks.
  auto added = [&] { w.BeginObject().Field("text", text).Field("type", "text").EndObject(); };
  if (auto blocks = GenericBlocks(*items)) {
    w.BeginArray();
    if (prepend) added();
    for (const auto& b : *blocks) w.RawValue(b);
    if (!prepend) added();
    w.EndArray();
    return w.TakeRaw();
  }
  // The full reading. Every block is decoded before the array is begun, so a list like [1] can
  // still be returned as it came; `w` is untouched up to here because GenericBlocks uses writers
  // of its own.
  std::vector<nlohmann::json> objects;
  for (const auto& item : *items) {
    auto v = json::DecodeValue(item.text());
    if (!v || !v->is_object()) return system;
    objects.push_back(std::move(*v));
  }
  w.BeginArray();
  if (prepend) added();
  for (const auto& o : objects) w.Value(o);
  if (!prepend) added();
  w.EndArray();
  return w.TakeRaw();
}

// The key's presence decides, not its value, so a field the request sets to null would also be
// kept.
void SetIfAbsent(json::RawObject& obj, std::string_view key, json::Raw value) {
  if (obj.find(key) != obj.end()) return;
  obj.emplace(std::string(key), std::move(value));
}

json::Raw Number(double v) { return json::Raw::Trusted(json::FormatDouble(v)); }
json::Raw Integer(int64_t v) { return json::Raw::Trusted(std::to_string(v)); }

}  // namespace

int64_t MCPMatchScore(std::string_view name, std::string_view text) {
  std::vector<std::string_view> parts = base::Split(name, "__");
  // At most three parts: anything past the second separator stays in the action.
  if (parts.size() < 3) return 0;
  if (parts.size() > 3) {
    // For "mcp__a__b__c" this is 3 + 2 + 1 + 2 = 8, where "b__c" begins.
    size_t action_start = parts[0].size() + 2 + parts[1].size() + 2;
    parts.resize(2);
    parts.push_back(name.substr(action_start));
  }
  return ScorePart(parts[1], text) + ScorePart(parts[2], text);
}

std::string mcpToolSignature(std::string_view name, std::string_view schema) {
  std::vector<Param> params;
  if (!ReadParams(schema, params) || params.empty()) return std::string(name) + "()";
  // Required parameters come first and names are sorted within each group, so the signature does
  // not depend on the order in the schema.
  std::stable_sort(params.begin(), params.end(), [](const Param& a, const Param& b) {
    if (a.required != b.required) return a.required;
    return a.name < b.name;
  });
  std::string out(name);
  out += '(';
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    std::string item = params[i].name + "=" + ExampleValue(params[i]);
    out += params[i].required ? item : "[" + item + "]";
  }
  out += ')';
  return out;
}

std::string RenderSuffixRecoverySchema(std::string_view name, std::string_view description,
                                       std::string_view schema) {
  std::string out = "[vornami] The tool '";
  out.append(name);
  out += "' is now available for this conversation. ";
  out += "It is NOT in your tools list — invoke it by writing the call exactly in this format on "
         "its own line:\n";
  out += mcpToolSignature(name, schema);
  if (!description.empty()) {
    out += "\nDescription: ";
    out.append(description);
  }
  return out;
}

ContextLimits modelContextLimits(const ModelProfile& p, const OptimizeConfig& cfg) {
  int64_t budget = p.MaxContextTokens;
  // The window the model really runs with decides; the profile's budget
  // scales with it, down as well as up.
  if (cfg.ContextWindowTokens > 0 && p.OllamaContextWindow > 0 &&
      cfg.ContextWindowTokens != p.OllamaContextWindow) {
    // A profile of 28000 tokens for a window of 32768, run with 16384, scales to 14000. The limit
    // below is then 16384 - 4096 = 12288, which becomes the budget.
    budget = static_cast<int64_t>(static_cast<double>(p.MaxContextTokens) *
                                  (static_cast<double>(cfg.ContextWindowTokens) /
                                   static_cast<double>(p.OllamaContextWindow)));
  }
  if (cfg.ContextMaxTokens > 0 && cfg.ContextMaxTokens < budget) budget = cfg.ContextMaxTokens;

  const int64_t window = cfg.ContextWindowTokens > 0 ? cfg.ContextWindowTokens : p.OllamaContextWindow;
  // With no window known there is nothing to take a reserve from, so the budget serves as the
  // limit too.
  if (window <= 0) return {.Budget = budget, .HardLimit = budget};
  // An answer cap of 2048 reserves 2048; a cap of 8192, or none, reserves 4096.
  const int64_t reserve = p.NumPredict >= 1 && p.NumPredict <= 4096 ? p.NumPredict : 4096;
  const int64_t hard = window - reserve;
  // A budget over what fits would let the earlier stages aim too high.
  if (hard > 0 && budget > hard) budget = hard;
  return {.Budget = budget, .HardLimit = hard};
}

namespace {

// The agent's system prompt comes again on every turn, with the same text
// added to it: each caller keeps its last result, by both texts.
json::Raw AddSystemTextKept(base::LastResult<json::Raw>& last, const json::Raw& system, std::string_view text,
                            bool prepend) {
  // The leading length marks where `text` ends: "a" with "b" gives "1:ab", while "ab" with nothing
  // gives "2:ab".
  const std::string key = fmt::format("{}:{}{}", text.size(), text, system.text());
  return last.Get(key, [&] { return AddSystemText(system, text, prepend); });
}

}  // namespace

json::Raw PrependSystemText(const json::Raw& system, std::string_view text) {
  // The key does not say which end the text goes to, so this must not be shared with
  // AppendSystemText: the same two texts would bring back the wrong result.
  static base::LastResult<json::Raw> last;
  return AddSystemTextKept(last, system, text, true);
}

json::Raw AppendSystemText(const json::Raw& system, std::string_view text) {
  static base::LastResult<json::Raw> last;
  return AddSystemTextKept(last, system, text, false);
}

std::pair<std::string, int64_t> mcpToolsToText(const Tools& tools, std::string_view text) {
  struct Scored {
    // Points into `tools`, so that list must stay as it is until the text is built; Apply erases
    // from it after the call.
    const translate::AnthropicTool* tool = nullptr;
    int64_t score = 0;
  };
  const std::string lower = base::ToLower(text);
  std::vector<Scored> scored;
  for (const auto& t : tools) {
    if (IsMCPName(t.name)) scored.push_back({&t, MCPMatchScore(t.name, lower)});
  }
  if (scored.empty()) return {"", 0};
  // A stable sort keeps tools with equal scores in the order of the tool list.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::string out = "MCP TOOLS:\n";
  for (size_t i = 0; i < scored.size(); ++i) {
    if (i > 0) out += '\n';
    const auto& t = *scored[i].tool;
    out += mcpToolSignature(t.name, t.input_schema.text());
    if (scored[i].score > 0) out += "  ← best match";
  }
  return {std::move(out), static_cast<int64_t>(scored.size())};
}

json::Raw stripFastModeInfo(const json::Raw& system) {
  if (!system.IsString()) return system;
  static base::LastResult<json::Raw> last;  // the same prompt on every turn
  return last.Get(system.text(), [&] {
    auto text = json::DecodeString(system.text());
    if (!text) return system;
    std::string out = *text;
    // Without a match the original value goes back, which keeps its escapes as they were written
    // instead of encoding the text again.
    if (RE2::GlobalReplace(&out, FastModePattern(), "\n") == 0 || out == *text) return system;
    return mustMarshal(out);
  });
}

base::Status ModelPromptCurator::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (!cfg.ModelEnabled) return {};
  const ModelProfile profile = lookup_(ctx.Model);
  if (ctx.Trace) {
    ctx.Trace->ProfileName = profile.NamePattern;
    ctx.Trace->ProfileMaxCtx = profile.MaxContextTokens;
    ctx.Trace->ProfileOllamaCtx = profile.OllamaContextWindow;
    ctx.Trace->ProfileSupportsTools = profile.SupportsTools;
  }
  const ContextLimits limits = modelContextLimits(profile, cfg);
  ctx.ContextBudget = limits.Budget;
  ctx.ContextHardLimit = limits.HardLimit;
  ctx.TruncateToolResults = profile.TruncateToolResults;

  if (!profile.SupportsTools && ctx.Tools && !ctx.Tools->empty()) {
    logx::Debugf("[optimize] model {} does not support tools — stripping {} tool definitions",
                 base::Quote(ctx.Model), ctx.Tools->size());
    // The list exists twice, parsed and as a raw field. Both must go, or the request could still
    // carry its tools; the empty parsed list also turns off the text form and the hint below.
    ctx.Tools.reset();
    ctx.Obj.erase("tools");
  }

  // Defaults only: a value the request carries is never changed.
  if (profile.Temperature) SetIfAbsent(ctx.Obj, "temperature", Number(*profile.Temperature));
  if (profile.TopP) SetIfAbsent(ctx.Obj, "top_p", Number(*profile.TopP));
  if (profile.TopK) SetIfAbsent(ctx.Obj, "top_k", Integer(*profile.TopK));
  if (profile.RepeatPenalty) SetIfAbsent(ctx.Obj, "repetition_penalty", Number(*profile.RepeatPenalty));
  if (profile.PresencePenalty) SetIfAbsent(ctx.Obj, "presence_penalty", Number(*profile.PresencePenalty));
  // Zero stands for no cap here, unlike the optional settings above, where a zero is a value to
  // send.
  if (profile.NumPredict > 0) SetIfAbsent(ctx.Obj, "max_tokens", Integer(profile.NumPredict));

  // Done before anything is added, so the pattern sees the request's own system text and not the
  // instructions.
  ctx.System = stripFastModeInfo(ctx.System);

  const bool tools_remain = ctx.Tools && !ctx.Tools->empty();
  if (cfg.OmitToolsField && !profile.ToolInstructions.empty() && tools_remain) {
    static const Messages kNone;
    const std::string spot = textForSpotting(ctx.Messages ? *ctx.Messages : kNone, ctx.Contents.get()).first;
    auto [text, count] = mcpToolsToText(*ctx.Tools, spot);
    std::string instructions = profile.ToolInstructions;
    if (!text.empty()) {
      instructions += "\n\n" + text;
      // These tools are now described in the text, so they leave the native list; this has to
      // follow mcpToolsToText, which reads them from it.
      std::erase_if(*ctx.Tools, [](const translate::AnthropicTool& t) { return IsMCPName(t.name); });
      logx::Debugf("[model] converted {} MCP tools to text notation", count);
    }
    // The instructions go in even when no MCP tool was found, since the remaining tools are called
    // by them as well.
    ctx.System = PrependSystemText(ctx.System, instructions);
  }

  if (cfg.ContextShadowRecovery && cfg.ContextShadowEnabled && ctx.Tools && !ctx.Tools->empty()) {
    ctx.System = AppendSystemText(ctx.System, kShadowRecoveryHint);
  }
  // Measured after the last edit, so it counts the raw JSON with its quotes and escapes.
  if (ctx.Trace) ctx.Trace->SystemBytesAfterModel = static_cast<int64_t>(ctx.System.text().size());
  return {};
}

}  // namespace vornami::optimize
