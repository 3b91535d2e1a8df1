/*
 * Builds an Ollama chat request in one pass: system prompt, messages, sampling options, tools and
 * then thinking, which comes last because it depends on the tools chosen. A message's content is
 * first reduced to a FlatContent, whose blocks live either in the caller's ContentMemo or in the
 * FlatContent itself. The flattened system prompt and the converted tool list are kept between
 * calls in function-local statics keyed by their source text. FixupToolCallArgs is a separate
 * entry point that shares TruncateWords and the JSON helpers but none of that state.
 */
#include "translate/request.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/last_result.h"
#include "base/text.h"
#include "logx/logx.h"
#include "translate/content_memo.h"

namespace vornami::translate {
namespace {

constexpr std::string_view kBillingHeader = "x-anthropic-billing-header:";
constexpr int64_t kDefaultNumPredict = 4096;
constexpr double kDefaultRepeatPenalty = 1.1;
// Inclusive limit: with omit_tools_field set and no MCP tools in the list, 50 tools still go out
// natively and 51 are left out.
constexpr size_t kMaxNativeToolsWhenOmitting = 50;
// Parameters for a tool whose schema is absent or null, so that its definition still carries an
// object.
constexpr std::string_view kEmptySchema = R"({"type":"object","properties":{}})";

// Go's unicode.IsSpace for the rune starting at s[i]; `len` gets its size.
bool IsSpaceAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = s[i];
  *len = 1;
  // The range '\t' to '\r' takes in tab, newline, vertical tab, form feed and carriage return.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  // The bound is checked before the byte is read, so a sequence cut short by the end of the text
  // ends in the last branch with a length of 1.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  uint32_t r = 0;
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    // For the bytes C2 A0 this is (0x02 << 6) | 0x20 = 0xA0, the no-break space, with a length of
    // 2.
    r = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    *len = 2;
  } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    r = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    *len = 3;
  } else {
    // The length stays 1 here, so a caller walks a 4-byte character byte by byte. Its continuation
    // bytes land here too, so the character is never split as if it held a space.
    return false;  // 4-byte runes and invalid bytes are never spaces
  }
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

template <class T>
T Clamp(T v, T lo, T hi) {
  return std::min(std::max(v, lo), hi);
}

// A raw list read as records of T; nullopt when it is not such a list. A JSON
// null reads as an empty list.
// The items are read as views of the list's text (no copy of each); a list
// not in compact form is scanned into copies first.
template <class T>
std::optional<std::vector<T>> ReadList(const json::Raw& raw) {
  // Both ways of reading append to this vector, so the slower one relies on ReadRecords leaving it
  // empty when it returns false.
  std::vector<T> out;
  if (raw.IsNull()) return out;
  // The items and their members in one walk; a list it does not vouch for
  // is read as below.
  if (json::ReadRecords(raw.text(), raw.checked(), out)) return out;
  std::vector<std::string_view> items;
  // When the fallback scan runs, `items` holds views into these copies, so they have to stay alive
  // until the decoding loop is done.
  std::vector<json::Raw> scanned;
  if (!(raw.checked() ? json::CheckedItems(raw.text(), items) : json::CompactItems(raw.text(), items))) {
    auto all = json::ScanArray(raw);
    if (!all) return std::nullopt;
    scanned = std::move(*all);
    // Drops whatever the failed walk collected before the views of the scanned copies go in.
    items.clear();
    for (const json::Raw& item : scanned) items.push_back(item.text());
  }
  out.reserve(items.size());
  for (std::string_view item : items) {
    auto v = json::FromChecked<T>(item);
    // One item that does not decode fails the whole list: a text block with "text":7 makes its
    // neighbours unreadable as well.
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// An empty vector gives "[]", not an empty Raw. Callers that want the field left out, or null,
// must check for that before they call.
template <class T>
json::Raw WriteList(const std::vector<T>& items) {
  json::Writer w;
  w.BeginArray();
  for (const T& item : items) item.ToJSON(w);
  w.EndArray();
  return w.TakeRaw();
}

// A list of content blocks: the memo's when there is one (it reads a list
// exactly as ReadList does), else decoded into `own`. Null when the content
// is not such a list.
const std::vector<AnthropicContentBlock>* BlocksOf(const json::Raw& content, ContentMemo* memo,
                                                   std::optional<std::vector<AnthropicContentBlock>>& own) {
  // With a memo `own` stays unset and the result belongs to the memo. Without one the result
  // points into `own`, which the caller must keep as long as it uses the blocks.
  if (memo != nullptr) {
    const BlockList* list = memo->Blocks(content);
    return list == nullptr ? nullptr : &list->blocks;
  }
  own = ReadList<AnthropicContentBlock>(content);
  return own ? &*own : nullptr;
}

// A JSON string's text: the memo's when there is one.
std::optional<std::string> StringOf(const json::Raw& content, ContentMemo* memo) {
  if (memo != nullptr) {
    const std::string* s = memo->String(content);
    // Copied, because callers move the returned string away while the memo's entry has to stay
    // whole.
    return s == nullptr ? std::nullopt : std::optional<std::string>(*s);
  }
  auto s = json::DecodeString(content.text());
  return s ? std::optional<std::string>(std::move(*s)) : std::nullopt;
}

// One message's content reduced to what Ollama takes. The tool blocks point
// into `own` or the memo.
struct FlatContent {
  std::string text;
  std::vector<const AnthropicContentBlock*> tool_uses;
  std::vector<const AnthropicContentBlock*> tool_results;
  std::vector<std::string> images;
  // Backs the pointers above when there is no memo. A copy of this struct would still point into
  // the original's blocks, so it is filled in place and used there.
  std::optional<std::vector<AnthropicContentBlock>> own;
};

// Text and thinking are appended in block order, while tool blocks and images are collected apart.
// Content that is neither a string nor a readable list leaves `out` empty, and block types not
// named here are skipped.
void FlattenContent(const json::Raw& content, ContentMemo* memo, FlatContent& out) {
  if (content.IsString()) {
    if (auto s = StringOf(content, memo)) out.text = std::move(*s);
    return;
  }
  if (!content.IsArray()) return;
  const std::vector<AnthropicContentBlock>* blocks = BlocksOf(content, memo, out.own);
  if (blocks == nullptr) return;
  for (const AnthropicContentBlock& b : *blocks) {
    if (b.type == "text") {
      out.text += b.text;
    } else if (b.type == "thinking") {
      // An empty thinking block is passed over so that the text gets no bare pair of tags.
      if (!b.thinking.empty()) out.text.append("<think>").append(b.thinking).append("</think>");
    } else if (b.type == "image") {
      if (b.source && !b.source->data.empty()) out.images.push_back(b.source->data);
    } else if (b.type == "tool_use") {
      out.tool_uses.push_back(&b);
    } else if (b.type == "tool_result") {
      out.tool_results.push_back(&b);
    }
  }
}

// Falls back step by step: no content gives "", a string its decoded text, a list its text blocks,
// and what remains its own JSON. So 5 becomes "5" and {"k":"v"} is sent as written, as is a list
// that cannot be read as blocks.
std::string ToolResultText(const json::Raw& content, ContentMemo* memo) {
  if (content.empty()) return "";
  if (content.IsString()) {
    if (auto s = StringOf(content, memo)) return std::move(*s);
    return content.text();
  }
  if (content.IsArray()) {
    std::optional<std::vector<AnthropicContentBlock>> own;
    if (const auto* blocks = BlocksOf(content, memo, own)) {
      std::string text;
      for (const auto& b : *blocks) {
        // Joined without a separator: "a.go" and " b.go" give "a.go b.go".
        if (b.type == "text") text += b.text;
      }
      return text;
    }
  }
  return content.text();
}

// A tool result's message. A text the agent wrote as json::Quote writes it
// goes out as it came: the largest texts of a request are not escaped again
// on every turn.
OllamaMessage ToolMessage(const json::Raw& content, ContentMemo* memo) {
  if (memo != nullptr && content.IsString()) {
    bool as_quoted = false;
    if (const std::string* text = memo->String(content, as_quoted)) {
      // The decoded text is set in both cases; the quoted form is added only when the memo reports
      // that it matches what the writer would produce.
      return {.role = "tool", .content = *text, .content_quoted = as_quoted ? content : json::Raw{}};
    }
  }
  return {.role = "tool", .content = ToolResultText(content, memo)};
}

// An unreadable list counts as 0, so the size check in ChooseTools treats it like a list without
// tools.
size_t CountTools(const json::Raw& tools) {
  if (tools.empty()) return 0;
  auto items = json::ScanArray(tools);
  return items ? items->size() : 0;
}

// Tools in Ollama's form; an unreadable list gives none, an empty one null.
json::Raw ConvertToolsToOllamaOnce(const json::Raw& tools) {
  if (tools.empty()) return {};
  auto list = ReadList<AnthropicTool>(tools);
  if (!list) return {};
  // Null is not an empty Raw: AnthropicToOllama then still sees a tools field, and turns thinking
  // off for it.
  if (list->empty()) return json::Raw::Null();
  std::vector<OllamaToolDef> defs;
  defs.reserve(list->size());
  for (AnthropicTool& t : *list) {
    OllamaToolDef def;
    // The fields are moved out of the freshly decoded list, so the request itself stays as it was.
    def.function.name = std::move(t.name);
    def.function.description = std::move(t.description);
    def.function.parameters = (t.input_schema.empty() || t.input_schema.IsNull())
                                  ? json::Raw::Trusted(std::string(kEmptySchema))
                                  : std::move(t.input_schema);
    defs.push_back(std::move(def));
  }
  return WriteList(defs);
}

// An agent offers the same tools on every request of a session: the last
// list converted is kept with its result (a pure function of the text).
json::Raw ConvertToolsToOllama(const json::Raw& tools) {
  // Filtering happens before this call, so a filtered list has a text of its own and cannot be
  // answered with the result for the full list.
  static base::LastResult<json::Raw> last;
  return last.Get(tools.text(), [&] { return ConvertToolsToOllamaOnce(tools); });
}

// Gives an empty Raw both when the list is unreadable and when nothing is kept; ChooseTools tests
// for that to take its next step. The result is still in the incoming form and needs converting
// afterwards.
template <class Keep>
json::Raw FilterTools(const json::Raw& tools, Keep&& keep) {
  auto list = ReadList<AnthropicTool>(tools);
  if (!list) return {};
  std::vector<AnthropicTool> kept;
  for (AnthropicTool& t : *list) {
    if (keep(t)) kept.push_back(std::move(t));
  }
  if (kept.empty()) return {};
  return WriteList(kept);
}

json::Raw FilterToolsByName(const json::Raw& tools, const std::vector<std::string>& names) {
  // The set holds views into `names`, which outlives the filtering below.
  std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  return FilterTools(tools, [&](const AnthropicTool& t) { return wanted.contains(t.name); });
}

json::Raw FilterMCPTools(const json::Raw& tools) {
  return FilterTools(tools, [](const AnthropicTool& t) { return t.name.starts_with("mcp__"); });
}

// The options are tried in a fixed order: stripping wins over the keep list, which wins over
// omitting, and with none of them set the whole list is converted. An empty Raw means that no
// tools field is wanted.
json::Raw ChooseTools(const json::Raw& tools, const TranslateOptions& opt) {
  if (opt.strip_all_tools) {
    logx::Printf("[translate] stripping ALL tools (including MCP) — JSON parse fallback");
    return {};
  }
  if (!opt.keep_only_tools.empty()) {
    json::Raw kept = FilterToolsByName(tools, opt.keep_only_tools);
    // A keep list that matches nothing sends no tools; it does not fall back to the full list.
    if (kept.empty()) {
      logx::Printf("[translate] KeepOnlyTools filtered all tools — none matched {}",
                   base::FormatList(opt.keep_only_tools));
      return {};
    }
    logx::Printf("[translate] keeping {}/{} tools (simple-schema only) — JSON parse recovery",
                 CountTools(kept), CountTools(tools));
    return ConvertToolsToOllama(kept);
  }
  if (!opt.omit_tools_field) return ConvertToolsToOllama(tools);
  // One MCP tool is enough to drop the ordinary ones: of three ordinary tools and one MCP tool,
  // just the MCP tool is sent.
  json::Raw mcp = FilterMCPTools(tools);
  if (!mcp.empty()) {
    logx::Printf("[translate] {} MCP tool(s) still in native format (not converted to text)",
                 CountTools(mcp));
    return ConvertToolsToOllama(mcp);
  }
  size_t n = CountTools(tools);
  // The lower bound keeps an empty list from being converted to null while the field is to be
  // omitted.
  if (n >= 1 && n <= kMaxNativeToolsWhenOmitting) {
    logx::Printf("[translate] OmitToolsField=true but only {} non-MCP tools remain — sending natively", n);
    return ConvertToolsToOllama(tools);
  }
  return {};
}

// Needs the exact value "enabled"; other members such as budget_tokens are not looked at, and a
// value that cannot be read counts as off.
bool ThinkingEnabled(const json::Raw& thinking) {
  if (!thinking.IsObject()) return false;
  auto obj = json::ScanObject(thinking);
  if (!obj) return false;
  auto it = obj->find("type");
  if (it == obj->end()) return false;
  auto type = json::DecodeString(it->second.text());
  return type && *type == "enabled";
}

// The member `key` of `obj` when it is a non-empty string.
const std::string* NonEmptyString(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  // The returned pointer refers into `obj`, so it must not be used once that member is replaced or
  // erased.
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

}  // namespace

std::string StripBillingHeaderText(std::string_view text) {
  if (!text.starts_with(kBillingHeader)) return std::string(text);
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return "";
  std::string_view rest = text.substr(nl + 1);
  // Skips further line ends but not blanks, so an indent on the first remaining line is kept.
  size_t start = rest.find_first_not_of("\r\n");
  return start == std::string_view::npos ? "" : std::string(rest.substr(start));
}

namespace {
std::string FlattenSystemOnce(const json::Raw& system) {
  if (system.IsString()) {
    auto s = json::DecodeString(system.text());
    return s ? StripBillingHeaderText(*s) : "";
  }
  if (!system.IsArray()) return "";
  auto blocks = ReadList<AnthropicContentBlock>(system);
  if (!blocks) return "";
  std::string out;
  bool first = true;
  for (const auto& b : *blocks) {
    if (b.type != "text") continue;
    std::string text = StripBillingHeaderText(b.text);
    // A block holding just the billing header is empty by now. Skipping it before the separator is
    // written means "You code." after such a block gets no leading newline.
    if (text.empty()) continue;
    if (!first) out.push_back('\n');
    out += text;
    first = false;
  }
  return out;
}
}  // namespace

// The system prompt is the same on every request of a session: the last one
// flattened is kept with its text.
std::string FlattenSystem(const json::Raw& system) {
  static base::LastResult<std::string> last;
  return last.Get(system.text(), [&] { return FlattenSystemOnce(system); });
}

std::string TruncateWords(std::string_view text, int n) {
  std::string out;
  int words = 0;
  size_t i = 0;
  while (i < text.size() && words < n) {
    size_t len = 0;
    while (i < text.size() && IsSpaceAt(text, i, &len)) i += len;
    // Trailing white space ends here, before a separator could be added for a word that does not
    // exist.
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && !IsSpaceAt(text, i, &len)) i += len;
    if (words > 0) out.push_back(' ');
    out.append(text.substr(start, i - start));
    ++words;
  }
  return out;
}

OllamaRequest AnthropicToOllama(const AnthropicRequest& req, const TranslateOptions& opt) {
  OllamaRequest out;
  out.model = req.model;
  out.stream = true;

  std::string system = FlattenSystem(req.system);
  if (!system.empty()) out.messages.push_back({.role = "system", .content = std::move(system)});

  for (const AnthropicMessage& msg : req.messages) {
    FlatContent flat;
    FlattenContent(msg.content, opt.contents, flat);
    // Results go out first, one message per block, and the text follows as a user message even
    // when its block came before them.
    if (!flat.tool_results.empty()) {
      for (const AnthropicContentBlock* result : flat.tool_results) {
        if (result->tool_use_id.empty()) {
          logx::Printf("[WARN] tool_result block missing tool_use_id — Ollama uses message ordering");
        }
        // The message carries no tool_use_id, so the order of the blocks is all that ties a result
        // to its call.
        out.messages.push_back(ToolMessage(result->content, opt.contents));
      }
      if (!flat.text.empty()) out.messages.push_back({.role = "user", .content = std::move(flat.text)});
      continue;
    }
    // Sent even when nothing readable was found, so the turn keeps its place with empty content.
    OllamaMessage m{.role = msg.role, .content = std::move(flat.text), .images = std::move(flat.images)};
    if (!flat.tool_uses.empty()) {
      std::vector<OllamaToolCall> calls;
      calls.reserve(flat.tool_uses.size());
      for (const AnthropicContentBlock* use : flat.tool_uses) {
        calls.push_back({.function = {.name = use->name, .arguments = use->input}});
      }
      m.tool_calls = WriteList(calls);
    }
    out.messages.push_back(std::move(m));
  }

  OllamaOptions& o = out.options;
  o.num_ctx = opt.num_ctx;
  o.num_gpu = opt.num_gpu;
  o.num_predict = req.max_tokens.value_or(kDefaultNumPredict);
  o.temperature = req.temperature;
  o.top_p = req.top_p;
  o.top_k = req.top_k;
  o.stop = req.stop_sequences;
  // This one gets a default, unlike the other penalties, which stay unset when absent. A request
  // for 0.5 becomes 1 and one for 3 becomes 2.
  o.repeat_penalty = req.repetition_penalty ? Clamp(*req.repetition_penalty, 1.0, 2.0) : kDefaultRepeatPenalty;
  if (req.frequency_penalty) o.frequency_penalty = Clamp(*req.frequency_penalty, 0.0, 2.0);
  if (req.presence_penalty) o.presence_penalty = Clamp(*req.presence_penalty, 0.0, 2.0);
  // The type is spelled out because the int bounds would not deduce to the same T. So -5 becomes 0
  // and 1000 becomes 256.
  if (req.repeat_last_n) o.repeat_last_n = Clamp<int64_t>(*req.repeat_last_n, 0, 256);
  o.num_keep = opt.num_keep;
  out.truncate = opt.truncate;
  out.keep_alive = opt.keep_alive;

  out.tools = ChooseTools(req.tools, opt);
  // Logged for tools that were offered and then dropped, so a request without tools stays silent.
  if (opt.omit_tools_field && !req.tools.empty() && out.tools.empty()) {
    logx::Printf("[translate] omitting tools field for Ollama (parser workaround)");
  }

  out.think = ThinkingEnabled(req.thinking);
  // Looks at the tools that are really sent: a request whose tools were all stripped above may
  // still think.
  if (!out.tools.empty() && *out.think && !opt.allow_thinking_with_tools) {
    logx::Printf("[WARN] Disabling thinking mode: incompatible with tool calling (Ollama issue #10976)");
    out.think = false;
  }
  return out;
}

json::Raw FixupToolCallArgs(std::string_view name, const json::Raw& arguments) {
  // Other tools leave before anything is decoded, so their arguments keep their exact bytes and
  // key order.
  if (name != "Agent" && name != "TaskCreate" && name != "AskUserQuestion") return arguments;
  if (!arguments.IsObject()) return arguments;
  auto decoded = json::DecodeValue(arguments.text());
  if (!decoded || !decoded->is_object()) return arguments;
  nlohmann::json& args = *decoded;

  if (name == "Agent") {
    const std::string* prompt = NonEmptyString(args, "prompt");
    // A description that is present but empty still counts as present and blocks the repair.
    if (args.contains("description") || prompt == nullptr) return arguments;
    std::string description = TruncateWords(*prompt, 5);
    args["description"] = description;
    logx::Printf("[translate] fixup: Agent — auto-populated description={}", base::Quote(description));
  } else if (name == "TaskCreate") {
    if (args.contains("subject") || !args.contains("title")) return arguments;
    // The title is copied before it is erased, whatever its type; the two members erased after it
    // are not carried over.
    args["subject"] = args["title"];
    args.erase("title");
    args.erase("project_id");
    args.erase("status");
    logx::Printf("[translate] fixup: TaskCreate — remapped title to subject");
  } else {
    const std::string* question = NonEmptyString(args, "question");
    if (args.contains("questions") || question == nullptr) return arguments;
    std::string header = TruncateWords(*question, 2);
    // The limit is in bytes: "Überprüfen äöü?" is cut to "Überprüfen", whose two umlauts bring its
    // ten characters to exactly 12.
    header.resize(base::Utf8CutPoint(header, 12));  // never split a character
    nlohmann::json item = {
        {"question", *question},
        {"header", header},
        {"multiSelect", false},
        {"options",
         nlohmann::json::array({{{"label", "Yes"}, {"description", "Proceed with this"}},
                                {{"label", "No"}, {"description", "Do not proceed"}}})},
    };
    // Must come before `args` is replaced, since `question` points into it.
    logx::Printf("[translate] fixup: AskUserQuestion — transformed question={} to structured format",
                 base::Quote(*question));
    // The whole object is replaced, so members other than the question are dropped.
    args = nlohmann::json{{"questions", nlohmann::json::array({std::move(item)})}};
  }
  return json::Raw::Trusted(json::Marshal(args));
}

}  // namespace vornami::translate
