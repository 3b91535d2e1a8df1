/*
 * Supplies the tool, schema and text operations that decide which tools a request carries and how
 * small they are. A tool is kept if it is essential, mentioned by the user, already loaded or
 * needed by the active mode; the kept ones lose their descriptions and the dropped ones can be
 * listed in a catalogue. The text side reads system prompts and messages that may be a JSON string
 * or an array of blocks, and cuts system reminders out of user messages. Malformed JSON mostly
 * yields an empty or absent result, or the input unchanged, instead of an error.
 */
#include "optimize/helpers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "base/last_result.h"
#include "base/text.h"
#include "optimize/block_rewrite.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

namespace json = base::json;
using translate::AnthropicTool;

namespace {

constexpr std::array<std::string_view, 10> kEssential = {
    "Bash", "Read", "Write", "Edit", "Glob", "Grep", "Agent", "ToolSearch", "WebSearch", "WebFetch"};
// Being on this list protects a tool's description and schema, not its place in the request:
// filterEssentialTools can still drop ExitPlanMode or AskUserQuestion.
constexpr std::array<std::string_view, 3> kNeverStripped = {"Agent", "ExitPlanMode",
                                                            "AskUserQuestion"};

struct Phrase {
  std::string_view key;
  std::string_view phrase;
};
// Maps a whole tool name to the words a user would type for it. Keys are compared with a
// lowercased name, so a key with a capital would never match.
constexpr std::array<Phrase, 13> kCompoundNames = {{
    {"websearch", "web search"},
    {"webfetch", "web fetch"},
    {"enterplanmode", "enter plan mode"},
    {"exitplanmode", "exit plan mode"},
    {"askuserquestion", "ask user question"},
    {"taskcreate", "task create"},
    {"taskupdate", "task update"},
    {"taskget", "task get"},
    {"tasklist", "task list"},
    {"taskoutput", "task output"},
    {"taskstop", "task stop"},
    {"notebookedit", "notebook edit"},
    {"enterworktree", "enter worktree"},
}};

// Copies the gaps between the spans. They must be in ascending order without overlap, as
// findSystemReminders returns them, or `s.begin - at` would wrap around.
std::string RemoveReminders(std::string_view text, const std::vector<TextSpan>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& s : spans) {
    out.append(text.substr(at, s.begin - at));
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

bool IsCollapsibleSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Splits at every "__", at most `limit` pieces (0: no limit).
std::vector<std::string_view> SplitDouble(std::string_view s, size_t limit) {
  std::vector<std::string_view> parts;
  // The last slot is held back for the unsplit rest: with a limit of 2, "mcp__srv__tool" gives
  // "mcp" and "srv__tool"; with 0 it gives all three parts.
  while (limit == 0 || parts.size() + 1 < limit) {
    auto pos = s.find("__");
    if (pos == std::string_view::npos) break;
    parts.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 2);
  }
  parts.push_back(s);
  return parts;
}

std::string ReplaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Cuts at the first "__" after the prefix, so "mcp__srv__a__b" gives "srv" and "a__b", and
// "mcp__srv" gives nothing. The returned views point into `name`, which has to outlive them.
std::optional<std::pair<std::string_view, std::string_view>> splitMCPName(std::string_view name) {
  if (name.size() <= 4 || !name.starts_with("mcp__")) return std::nullopt;
  std::string_view rest = name.substr(5);
  const size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, sep), rest.substr(sep + 2)};
}

bool isEssentialTool(std::string_view name) {
  return std::find(kEssential.begin(), kEssential.end(), name) != kEssential.end();
}

bool isNeverStrippedTool(std::string_view name) {
  return std::find(kNeverStripped.begin(), kNeverStripped.end(), name) != kNeverStripped.end();
}

AnthropicTool requestToolDefinition() {
  return AnthropicTool{
      .name = "Request_Tool",
      .description = "Request a tool to be loaded. Call this with the tool name when you need a "
                     "tool that isn't currently available.",
      .input_schema = json::Raw::Trusted(
          R"j({"type":"object","properties":{"tool_name":{"type":"string","description":"Name of the tool to load"}},"required":["tool_name"]})j"),
  };
}

AnthropicTool requestContextDefinition() {
  return AnthropicTool{
      .name = "Request_Context",
      .description = "Request the full content of a previously pruned tool result. Use this when "
                     "you see a <shadow ref=...> marker and need the original content to proceed.",
      .input_schema = json::Raw::Trusted(
          R"j({"type":"object","properties":{"ref":{"type":"string","description":"The ref ID from the shadow marker (e.g., toolu_abc123)"}},"required":["ref"]})j"),
  };
}

// Builds lowercase search words, starting with the full name. For "mcp__my-srv__get_item" the rest
// are "my-srv", "my_srv", "get_item" and "get item"; for "WebFetch" it is "web fetch".
std::vector<std::string> toolNameKeywords(std::string_view name) {
  std::string lower = base::ToLower(name);
  std::vector<std::string> keywords{lower};
  if (name.size() > 4 && name.starts_with("mcp__")) {
    for (auto part : SplitDouble(name, 0)) {
      std::string p = base::ToLower(part);
      // "mcp" is part of each such name, so as a keyword it would keep all MCP tools as soon as
      // the user mentioned one.
      if (p.empty() || p == "mcp") continue;
      keywords.push_back(p);
      if (p.find('-') != std::string::npos) keywords.push_back(ReplaceAll(p, '-', '_'));
      if (p.find('_') != std::string::npos) keywords.push_back(ReplaceAll(p, '_', ' '));
    }
    return keywords;
  }
  for (const auto& row : kCompoundNames) {
    if (row.key == lower) {
      keywords.emplace_back(row.phrase);
      break;
    }
  }
  return keywords;
}

// `lowered_text` must already be lowercase, since the keywords are. The match is a plain substring
// search, so a keyword inside a longer word counts as well. With no text, only essential tools
// pass.
bool shouldKeepTool(std::string_view name, std::string_view lowered_text) {
  if (isEssentialTool(name)) return true;
  if (lowered_text.empty()) return false;
  for (const auto& kw : toolNameKeywords(name)) {
    if (lowered_text.find(kw) != std::string_view::npos) return true;
  }
  return false;
}

// Returns the kept tools first and the dropped ones second, each in input order. Dropped tools are
// copied whole, while kept ones are rebuilt with an empty description and a simplified schema
// unless they are never stripped.
std::pair<Tools, Tools> filterEssentialTools(const Tools& tools, std::string_view user_text,
                                             const std::optional<NameSet>& loaded,
                                             const std::optional<NameSet>& mode_essential) {
  std::pair<Tools, Tools> out;
  if (tools.empty()) return out;
  const std::string lowered = base::ToLower(user_text);
  for (const auto& tool : tools) {
    bool keep = shouldKeepTool(tool.name, lowered) || (loaded && loaded->contains(tool.name)) ||
                (mode_essential && mode_essential->contains(tool.name));
    if (!keep) {
      out.second.push_back(tool);
      continue;
    }
    if (isNeverStrippedTool(tool.name)) {
      out.first.push_back(tool);
      continue;
    }
    out.first.push_back(AnthropicTool{.name = tool.name,
                                      .description = "",
                                      .input_schema = SimplifySchema(tool.input_schema)});
  }
  return out;
}

// Lists names only, one line for plain tools and one for each MCP server. Sorting the names, with
// the map ordering the servers, makes the text independent of the order in which tools were
// dropped. "mcp__srv__b" and "mcp__srv__a" become "- MCP srv: a, b".
std::string buildToolCatalog(const Tools& dropped) {
  if (dropped.empty()) return "";
  std::vector<std::string> plain;
  std::map<std::string, std::vector<std::string>> servers;
  for (const auto& tool : dropped) {
    if (auto parts = splitMCPName(tool.name)) {
      servers[std::string(parts->first)].emplace_back(parts->second);
      continue;
    }
    plain.push_back(tool.name);
  }
  std::vector<std::string> lines{"Available tools not currently loaded (use Request_Tool to load):"};
  if (!plain.empty()) {
    std::sort(plain.begin(), plain.end());
    lines.push_back("- " + Join(plain, ", "));
  }
  for (auto& [server, actions] : servers) {
    std::sort(actions.begin(), actions.end());
    lines.push_back("- MCP " + server + ": " + Join(actions, ", "));
  }
  return Join(lines, "\n");
}

std::string extractLatestUserText(const Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    // Stops at the newest user message even when it holds no text, such as one with tool results
    // alone; older messages are not searched.
    return extractMessageText(it->role, it->content);
  }
  return "";
}

// An absent key, a value that is not an array, or a single element that is not a string gives no
// set at all. An empty array gives an empty set, which callers can tell apart.
std::optional<NameSet> extractLoadedTools(const json::RawObject& obj) {
  auto it = obj.find("x_loaded_tools");
  if (it == obj.end()) return std::nullopt;
  auto items = json::ScanArray(it->second);
  if (!items) return std::nullopt;
  NameSet names;
  for (const auto& item : *items) {
    auto s = json::DecodeString(item.text());
    if (!s) return std::nullopt;
    names.insert(std::move(*s));
  }
  return names;
}

std::vector<TextSpan> findSystemReminders(std::string_view text) {
  std::vector<TextSpan> spans;
  for (size_t from = 0;;) {
    auto block = base::FindTagBlock(text, "<system-reminder>", "</system-reminder>", from);
    if (!block) break;
    spans.push_back({block->begin, block->end});
    // Resuming at the end of the last block keeps the spans ordered and apart, which
    // RemoveReminders relies on.
    from = block->end;
  }
  return spans;
}

Messages stripSystemReminders(Messages messages, translate::ContentMemo* contents) {
  std::optional<translate::ContentMemo> own;
  // Without a caller's memo a local one serves for this call, so the code below has a single path.
  translate::ContentMemo& memo = contents != nullptr ? *contents : own.emplace();
  Messages out = std::move(messages);
  for (auto& msg : out) {
    if (msg.role != "user") continue;
    if (const RawBlockList* list = memo.Blocks(msg.content)) {
      // Only the text blocks that held a reminder change; every other block
      // keeps its bytes. Blank text blocks go too once anything changed.
      const bool changed = std::any_of(list->blocks.begin(), list->blocks.end(), [](const auto& b) {
        return b.type == "text" && !findSystemReminders(b.text).empty();
      });
      if (!changed) continue;
      // The blocks written, kept for the memo to adopt the new content with.
      translate::BlockList kept;
      bool exact = true;
      for (size_t i = 0; i < list->blocks.size(); ++i) {
        const auto& b = list->blocks[i];
        if (b.type != "text") {
          kept.raw.push_back(list->raw[i]);
          kept.blocks.push_back(b);
          continue;
        }
        auto spans = findSystemReminders(b.text);
        if (spans.empty()) {
          if (!base::TrimSpaceView(b.text).empty()) {
            kept.raw.push_back(list->raw[i]);
            kept.blocks.push_back(b);
          }
          continue;
        }
        std::string text = collapseWhitespace(RemoveReminders(b.text, spans));
        // A block that held nothing but reminders is dropped instead of being left as empty text.
        if (text.empty()) continue;
        kept.raw.push_back(withMember(list->raw[i], "text", mustMarshal(text)));
        // Text that is not UTF-8 reads back otherwise (the writer puts U+FFFD).
        exact = exact && isStrictUTF8(text);
        kept.blocks.emplace_back(b).text = std::move(text);
      }
      if (kept.raw.empty()) {
        // With no block left, a lone "." keeps the message from going out empty.
        setTextBlock(msg, ".", &memo);
        continue;
      }
      msg.content = joinRawBlocks(kept.raw);
      // Hands over the blocks just written so that the new content need not be parsed again. This
      // is right only while they equal what a parse would return, hence the check.
      if (exact) memo.Adopt(msg.content, std::move(kept));
      continue;
    }
    const std::string* text = memo.String(msg.content);
    if (text == nullptr) continue;
    auto spans = findSystemReminders(*text);
    if (spans.empty()) continue;
    std::string stripped = collapseWhitespace(RemoveReminders(*text, spans));
    if (stripped.empty()) stripped = ".";
    msg.content = mustMarshal(stripped);
  }
  return out;
}

// Turns each run of whitespace into one space and drops it at both ends: "  a \n b " becomes "a
// b". Line breaks go too, so text that had a reminder cut out ends up on one line.
std::string collapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (char c : text) {
    if (IsCollapsibleSpace(c)) {
      in_space = true;
      continue;
    }
    // The space is written only once another character follows, so a trailing run leaves nothing
    // behind, and the test on `out` does the same for a leading one.
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c;
  }
  return base::TrimSpace(out);
}

// Removes description texts from the schema, its properties and their items, descending through
// nested objects. Types, required lists and other keys stay. Input that is empty or not an object
// comes back unchanged.
json::Raw SimplifySchema(const json::Raw& schema) {
  if (schema.empty()) return schema;
  auto obj = json::ScanObject(schema);
  if (!obj) return schema;
  obj->erase("description");
  if (auto props_it = obj->find("properties"); props_it != obj->end()) {
    if (auto props = json::ScanObject(props_it->second); props) {
      // The keys here are property names, so a property that is itself called "description"
      // survives; only the member inside each property's schema is erased.
      for (auto& [name, value] : *props) {
        auto prop = json::ScanObject(value);
        if (!prop) continue;
        if (prop->contains("properties")) {
          value = SimplifySchema(value);
          continue;
        }
        prop->erase("description");
        if (auto items = prop->find("items"); items != prop->end()) {
          items->second = SimplifySchema(items->second);
        }
        json::Writer w;
        w.Object(*prop);
        value = w.TakeRaw();
      }
      json::Writer w;
      w.Object(*props);
      // Each level is a parsed copy, so changes have to be written back from the inside out before
      // the enclosing object is serialized.
      props_it->second = w.TakeRaw();
    }
  }
  json::Writer w;
  w.Object(*obj);
  return w.TakeRaw();
}

std::optional<NameSet> activeModeEssentials(const json::Raw& system, const Messages& messages) {
  // The line break keeps a marker from matching across the seam between the two texts.
  std::string text = extractSystemText(system) + "\n" + extractLatestUserText(messages);
  static constexpr std::string_view kPlanModeMarkers[] = {"Plan mode is active",
                                                          "Plan mode still active"};
  if (!containsAnySubstring(text, kPlanModeMarkers)) {
    return std::nullopt;
  }
  // An empty optional means that no mode is active, while a set names the tools the mode cannot do
  // without.
  return NameSet{"ExitPlanMode", "AskUserQuestion"};
}

std::optional<NameSet> activeModeEssentials(const RequestContext& ctx) {
  static const Messages kNone;
  return activeModeEssentials(ctx.System, ctx.Messages ? *ctx.Messages : kNone);
}

// An empty needle matches any text; an empty list matches none.
bool containsAnySubstring(std::string_view text, std::span<const std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Accepts only well-formed UTF-8. Stray continuation bytes, the lead bytes C0 and C1, and those
// above F4 fall through to the final rejection.
bool isStrictUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // No high bit set in any of the eight bytes means they are all ASCII and can be skipped at
      // once. The memcpy avoids an unaligned read.
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const auto left = end - p;
    auto cont = [&](int k) { return (p[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || !cont(1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !cont(1) || !cont(2)) return false;
      // After E0, a second byte below A0 would be an overlong form; after ED, one from A0 up would
      // encode a surrogate, as ED A0 80 does for U+D800.
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      // The same kind of limits for four bytes: F0 needs at least 90 to avoid an overlong form,
      // and F4 with 90 or more would pass U+10FFFF.
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

std::string readSystemText(const json::Raw& system) {
  if (auto s = json::DecodeString(system.text()); s) return std::move(*s);
  auto items = json::ScanArray(system);
  if (!items) return "";
  std::vector<std::string> texts;
  for (const auto& item : *items) {
    auto obj = json::ScanObject(item);
    if (!obj) return "";
    std::string type, text;
    // A missing or null member leaves its string empty, but one of another type makes the whole
    // prompt read as empty.
    for (auto [key, out] : {std::pair{"type", &type}, std::pair{"text", &text}}) {
      auto it = obj->find(key);
      if (it == obj->end() || it->second.IsNull()) continue;
      auto s = json::DecodeString(it->second.text());
      if (!s) return "";
      *out = std::move(*s);
    }
    if (type == "text" && !text.empty()) texts.push_back(std::move(text));
  }
  // System blocks are joined by a blank line, whereas extractMessageText joins its blocks with a
  // single space.
  return Join(texts, "\n\n");
}

}  // namespace

// Several stages read it on every request, and an agent sends the same
// system prompt turn after turn: the text of the last one is kept.
std::string extractSystemText(const json::Raw& system) {
  static base::LastResult<std::string> last;
  // The JSON text itself is the key, so a changed prompt is parsed afresh.
  return last.Get(system.text(), [&] { return readSystemText(system); });
}

// Gives the same reading as the overload without a memo but reuses parsed content. A change to
// which blocks count, or to the separator, has to be made in both.
std::string extractMessageText(std::string_view role, const json::Raw& content,
                               translate::ContentMemo* memo) {
  if (memo == nullptr) return extractMessageText(role, content);
  if (const std::string* s = memo->String(content)) return *s;
  const translate::BlockList* list = memo->Blocks(content);
  if (list == nullptr) return "";
  std::vector<std::string> texts;
  for (const auto& b : list->blocks) {
    if (b.type == "text" && !b.text.empty()) texts.push_back(b.text);
  }
  return Join(texts, " ");
}

std::string extractMessageText(std::string_view /*role*/, const json::Raw& content) {
  if (auto s = json::DecodeString(content.text()); s) return std::move(*s);
  auto blocks = DecodeBlocks(content);
  if (!blocks) return "";
  std::vector<std::string> texts;
  for (const auto& b : *blocks) {
    if (b.type == "text" && !b.text.empty()) texts.push_back(b.text);
  }
  return Join(texts, " ");
}

}  // namespace vornami::optimize
