/*
 * Converts a Messages-API request into a request envelope and an envelope back into a request. On
 * the way in, the system prompt is flattened and split into plain text and reminders, each
 * message's raw JSON content is decoded into blocks, and an exchange builder groups the converted
 * messages. On the way out, the sections and reminders are joined into one system string and each
 * message is written as JSON again. Conversion moves strings out of the decoded blocks, so
 * whatever needs their text has to read it first. Malformed message content or tools fail the
 * whole request, while a malformed system prompt or thinking setting is ignored.
 */
#include "translate/vornami/envelope_translate.h"

#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "logx/logx.h"
#include "protocol/frames.h"
#include "protocol/ids.h"

namespace vornami::translatevornami {
namespace {

namespace json = base::json;
using base::Error;
using base::Result;
using protocol::ContentBlock;
using protocol::ContextItem;
using protocol::Message;

// ---------------------------------------------------------------------------
// Reading the request's content blocks.

struct ImageSrc {
  std::string type, media_type, data;
};

// The keys of a Messages-API block that the conversion reads; any other key
// (cache markers, thinking signatures) is ignored.
struct Block {
  std::string type, text, id, name;
  json::Raw input;
  std::string tool_use_id;
  // Stays raw because its shape varies: a string, a list of blocks or any other JSON value.
  // ToolResultText interprets it later.
  json::Raw content;
  bool is_error = false;
  std::string thinking;
  std::optional<ImageSrc> source;
};

// Reads one member; null and absence leave `out` as it is.
template <class T, class F>
base::Status Read(const json::RawObject& o, std::string_view key, T& out, F decode) {
  // The value is assigned only after it has decoded, so a failure also leaves `out` untouched. The
  // error is wrapped with the key to show which member was bad.
  auto it = o.find(key);
  if (it == o.end() || it->second.IsNull()) return {};
  auto v = decode(it->second.text());
  if (!v) return base::WrapFail(fmt::format("field {}", key), v.error());
  out = std::move(*v);
  return {};
}

base::Status ReadStr(const json::RawObject& o, std::string_view key, std::string& out) {
  return Read(o, key, out, json::DecodeString);
}

Result<Block> DecodeBlock(const json::Raw& raw) {
  Block b;
  // A null list entry becomes a block with an empty type and no text, which ConvertBlock later
  // drops, so it does not fail the request.
  if (raw.IsNull()) return b;
  auto obj = json::ScanObject(raw);
  if (!obj) return std::unexpected(obj.error());
  json::RawObject& o = *obj;
  base::Status st;
  // The chain stops at the first member that fails, and `st` then holds that member's error. Type
  // errors count for every block kind: a text block with a string in is_error is refused.
  if (!(st = ReadStr(o, "type", b.type)) || !(st = ReadStr(o, "text", b.text)) ||
      !(st = ReadStr(o, "id", b.id)) || !(st = ReadStr(o, "name", b.name)) ||
      !(st = ReadStr(o, "tool_use_id", b.tool_use_id)) ||
      !(st = ReadStr(o, "thinking", b.thinking)) ||
      !(st = Read(o, "is_error", b.is_error, json::DecodeBool))) {
    return std::unexpected(st.error());
  }
  // Input and content bypass Read, so an explicit null is kept as a JSON null instead of being
  // treated as absent.
  if (auto it = o.find("input"); it != o.end()) b.input = std::move(it->second);
  if (auto it = o.find("content"); it != o.end()) b.content = std::move(it->second);
  if (auto it = o.find("source"); it != o.end() && !it->second.IsNull()) {
    auto so = json::ScanObject(it->second);
    if (!so) return base::WrapFail("field source", so.error());
    // The source type is read, so a non-string value fails, but ConvertBlock passes on only the
    // media type and the data. The way back writes "base64" whatever stood here.
    ImageSrc src;
    if (!(st = ReadStr(*so, "type", src.type)) || !(st = ReadStr(*so, "media_type", src.media_type)) ||
        !(st = ReadStr(*so, "data", src.data))) {
      return base::WrapFail("field source", st.error());
    }
    b.source = std::move(src);
  }
  return b;
}

// Empty content gives no blocks; a string (null counting as "") one text
// block; a list its blocks; anything else fails.
Result<std::vector<Block>> DecodeContent(const json::Raw& content) {
  std::vector<Block> blocks;
  if (content.empty()) return blocks;
  if (content.IsNull() || content.IsString()) {
    Block b;
    b.type = "text";
    if (content.IsString()) {
      auto s = json::DecodeString(content.text());
      if (!s) return base::WrapFail("cannot parse content", s.error());
      b.text = std::move(*s);
    }
    blocks.push_back(std::move(b));
    return blocks;
  }
  auto items = json::ScanArray(content);
  if (!items) return base::WrapFail("cannot parse content", items.error());
  blocks.reserve(items->size());
  // One bad entry fails the whole list; no partial result is returned.
  for (const json::Raw& item : *items) {
    auto b = DecodeBlock(item);
    if (!b) return base::WrapFail("cannot parse content", b.error());
    blocks.push_back(std::move(*b));
  }
  return blocks;
}

// A string whole; a list of {"type","text"} entries: the non-empty texts of
// the "text" entries joined by "\n"; anything else "".
std::string FlattenText(const json::Raw& raw) {
  // Unlike DecodeContent this never reports an error. A system prompt of an unexpected shape
  // therefore counts as empty and does not stop the request.
  if (raw.empty()) return "";
  if (raw.IsString()) {
    auto s = json::DecodeString(raw.text());
    return s ? *s : "";
  }
  auto items = json::ScanArray(raw);
  if (!items) return "";
  std::vector<std::string> parts;
  for (const json::Raw& item : *items) {
    if (item.IsNull()) continue;
    auto o = json::ScanObject(item);
    // Null entries are skipped, but an entry that is not an object, or whose type or text is not a
    // string, discards the texts gathered so far as well.
    if (!o) return "";
    std::string type, text;
    if (!ReadStr(*o, "type", type) || !ReadStr(*o, "text", text)) return "";
    if (type == "text" && !text.empty()) parts.push_back(std::move(text));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reminders.

// The text after `marker`, skipping the rest of the marker's line; the whole
// body when the marker is missing. Trimmed.
std::string AfterMarker(std::string_view body, std::string_view marker) {
  // For "gitStatus: snapshot\nbranch x" and the marker "gitStatus:" the result is "branch x". With
  // no newline after the marker the rest of its line is kept, so "gitStatus: clean" gives "clean".
  size_t at = body.find(marker);
  if (at == std::string_view::npos) return base::TrimSpace(body);
  std::string_view rest = body.substr(at + marker.size());
  size_t nl = rest.find('\n');
  if (nl != std::string_view::npos) rest = rest.substr(nl + 1);
  return base::TrimSpace(rest);
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// Sorts one reminder body into a context item by its opening words or by phrases inside it; the
// first matching branch wins. A body that starts with "# claudeMd" and also mentions MEMORY.md is
// thus kept as project instructions, not dropped. Matching is case-sensitive, so "# CurrentDate"
// ends up as a general system reminder. Only the project instructions are marked cacheable.
std::optional<ContextItem> Categorise(std::string_view raw_body) {
  std::string body = base::TrimSpace(raw_body);
  ContextItem item;
  item.refresh_policy = "per_request";
  item.visibility = "model_and_user";
  if (body.starts_with("# claudeMd") || (Contains(body, "Contents of") && Contains(body, "CLAUDE.md"))) {
    item.item_id = "ci_claude_md";
    item.source = "claude_md";
    item.name = "CLAUDE.md";
    item.description = "Project instructions";
    item.cacheable = true;
    item.content = AfterMarker(body, "# claudeMd");
  } else if (body.starts_with("gitStatus:") || body.starts_with("# gitStatus")) {
    item.item_id = "ci_git_status";
    item.source = "git_status";
    item.name = "Git Status";
    item.description = "Current git status";
    // The marker has a colon and no "#", so for a body with the heading "# gitStatus" followed by
    // a "gitStatus:" line, both lines are skipped.
    item.content = AfterMarker(body, "gitStatus:");
  } else if (body.starts_with("# currentDate") || body.starts_with("currentDate:")) {
    item.item_id = "ci_current_date";
    item.source = "current_date";
    item.name = "Current Date";
    item.description = "Current date for the session";
    item.content = AfterMarker(body, "# currentDate");
  } else if (Contains(body, "<available-deferred-tools>") || Contains(body, "Available skills") ||
             Contains(body, "available skills") || Contains(body, "auto-memory") ||
             Contains(body, "MEMORY.md")) {
    // No item is made, yet ExtractReminders still cuts the block, so the text vanishes from the
    // envelope altogether.
    return std::nullopt;
  } else {
    item.item_id = "ci_system_reminder";
    item.source = "system_reminder";
    item.name = "System Reminder";
    item.visibility = "model_only";
    item.content = std::move(body);
  }
  return item;
}


// ---------------------------------------------------------------------------
// Messages into exchanges.

std::string StripInvocationPrefix(std::string_view id) {
  // Reverses the invocation prefix for ids such as "ti_toolu_9", which becomes "toolu_9". An id
  // without the prefix, such as "raw_id", passes through unchanged.
  if (id.starts_with("ti_")) id.remove_prefix(3);
  return std::string(id);
}

ContentBlock TextBlock(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

// The result text of a tool_result block's content.
std::string ToolResultText(const json::Raw& content) {
  // Texts of a list are joined without a separator, so "a" and "b" give "ab", whereas FlattenText
  // puts a newline between them. Any other JSON value is handed over as its source text: 42 gives
  // "42". A list or string that fails to decode takes the same way out, so a tool result never
  // fails the request.
  if (content.empty() || content.IsNull()) return "";
  if (content.IsString()) {
    auto s = json::DecodeString(content.text());
    if (s) return *s;
  }
  if (content.IsArray()) {
    auto blocks = DecodeContent(content);
    if (blocks) {
      std::string out;
      for (const Block& b : *blocks) {
        if (b.type == "text") out += b.text;
      }
      return out;
    }
  }
  return content.text();
}

// The message holds exactly one text block, even when the result is empty, so each call keeps its
// matching output.
Message ToolOutput(const Block& b) {
  Message m;
  m.role = "tool_output";
  m.invocation_id = protocol::MapToolInvocationID(b.tool_use_id);
  m.content.push_back(TextBlock(ToolResultText(b.content)));
  return m;
}

// Turns one decoded block into its envelope form, or nothing when the envelope has no place for
// it. Strings and raw input are moved out, so a block can be converted only once and must not be
// read afterwards.
std::optional<ContentBlock> ConvertBlock(Block& b) {
  ContentBlock out;
  if (b.type == "text") return TextBlock(std::move(b.text));
  if (b.type == "image") {
    if (!b.source) return std::nullopt;
    out.type = "image";
    out.media_type = std::move(b.source->media_type);
    out.data = std::move(b.source->data);
    return out;
  }
  if (b.type == "thinking") {
    out.type = "thinking";
    // The `thinking` key wins; `text` serves as a fallback when it is empty.
    out.text = b.thinking.empty() ? std::move(b.text) : std::move(b.thinking);
    return out;
  }
  if (b.type == "tool_use") {
    out.type = "tool_invocation";
    out.invocation_id = protocol::MapToolInvocationID(b.id);
    out.tool_name = std::move(b.name);
    out.arguments = std::move(b.input);
    return out;
  }
  // Results in user messages are taken out by ConvertMessages before this point, so only those in
  // assistant messages get here and are dropped. The check must come before the fallback below,
  // which would turn a result with a text member into plain text.
  if (b.type == "tool_result") return std::nullopt;
  // An unknown block kind survives as plain text if it has any. A block of type "text" was handled
  // above and is kept even when empty.
  if (b.text.empty()) return std::nullopt;
  return TextBlock(std::move(b.text));
}

std::vector<ContentBlock> ConvertBlocks(std::vector<Block*>& blocks) {
  std::vector<ContentBlock> out;
  out.reserve(blocks.size());
  for (Block* b : blocks) {
    if (auto c = ConvertBlock(*b)) out.push_back(std::move(*c));
  }
  return out;
}

// Collects messages into the open exchange and numbers each exchange as it closes. Closing with
// nothing open does nothing, so repeated calls create no empty exchange and leave no gap in the
// numbers.
class ExchangeBuilder {
 public:
  void Add(Message m) { open_.push_back(std::move(m)); }
  void Close() {
    if (open_.empty()) return;
    protocol::Exchange ex;
    // Counting up before use makes the first exchange number 1, with the id "ex_001".
    ++closed_;
    ex.exchange_id = protocol::NewExchangeID(closed_);
    ex.sequence = closed_;
    ex.messages = std::move(open_);
    // A moved-from vector has an unspecified value, so it is cleared before the next exchange
    // collects into it.
    open_.clear();
    exchanges_.push_back(std::move(ex));
  }
  std::vector<protocol::Exchange> Take() {
    // The last exchange has no following user message to close it, so it is closed here.
    Close();
    return std::move(exchanges_);
  }

 private:
  std::vector<Message> open_;
  int64_t closed_ = 0;
  std::vector<protocol::Exchange> exchanges_;
};

Message MakeMessage(std::string role, std::vector<ContentBlock> content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

struct Converted {
  std::vector<protocol::Exchange> exchanges;
  std::string first_user_text;
};

// Walks the messages in order and decides where exchanges begin. A user message with anything
// besides tool results, or with no blocks at all, closes the open exchange; results, assistant and
// system messages join it. Other roles are dropped, though their content must still decode.
Result<Converted> ConvertMessages(const std::vector<translate::AnthropicMessage>& msgs) {
  ExchangeBuilder ex;
  Converted out;
  bool have_first = false;
  for (const auto& msg : msgs) {
    auto decoded = DecodeContent(msg.content);
    if (!decoded) {
      return base::Fail(Error::WithCause(
          fmt::format("parse content for role {}: {}", base::Quote(msg.role), decoded.error().message()),
          decoded.error()));
    }
    std::vector<Block>& blocks = *decoded;
    // This has to run before the blocks are converted, since conversion moves their text away.
    // User messages without text, such as bare tool results or images, are passed over until one
    // has some.
    if (msg.role == "user" && !have_first) {
      for (const Block& b : blocks) {
        if (b.type == "text") out.first_user_text += b.text;
      }
      have_first = !out.first_user_text.empty();
    }
    if (msg.role == "user") {
      std::vector<Block*> results, others;
      // The pointers refer into `blocks`, which must not be resized while they are in use. The
      // split keeps the order within each group.
      for (Block& b : blocks) (b.type == "tool_result" ? results : others).push_back(&b);
      // Results are added before the exchange closes, so they land beside the assistant calls they
      // answer, even when the user's text stood ahead of them.
      for (Block* r : results) ex.Add(ToolOutput(*r));
      if (!results.empty() && others.empty()) continue;
      ex.Close();
      auto converted = ConvertBlocks(others);
      if (!converted.empty()) ex.Add(MakeMessage("user", std::move(converted)));
    } else if (msg.role == "assistant") {
      std::vector<Block*> all;
      for (Block& b : blocks) all.push_back(&b);
      auto converted = ConvertBlocks(all);
      if (!converted.empty()) ex.Add(MakeMessage("assistant", std::move(converted)));
    } else if (msg.role == "system") {
      // Goes back to the raw content, so several system texts are joined by newlines and empty
      // ones are left out.
      std::string text = FlattenText(msg.content);
      if (!text.empty()) {
        std::vector<ContentBlock> one;
        one.push_back(TextBlock(std::move(text)));
        ex.Add(MakeMessage("system", std::move(one)));
      }
    }
  }
  out.exchanges = ex.Take();
  return out;
}

// ---------------------------------------------------------------------------
// Tools, parameters, source metadata.

Result<protocol::ToolCatalogue> ConvertTools(const json::Raw& tools) {
  protocol::ToolCatalogue cat;
  if (tools.empty() || tools.IsNull()) return cat;
  auto items = json::ScanArray(tools);
  if (!items) return base::WrapFail("parse tools", items.error());
  for (const json::Raw& item : *items) {
    auto t = translate::AnthropicTool::FromJSON(item.text());
    if (!t) return base::WrapFail("parse tools", t.error());
    protocol::ToolDefinition def;
    // The id is built from the name before the next line moves the name away.
    def.tool_id = "dt_" + t->name;
    def.name = std::move(t->name);
    def.description = std::move(t->description);
    def.input_schema = std::move(t->input_schema);
    // Every tool offered in the request is active, in request order.
    cat.active_set.push_back(def.tool_id);
    cat.catalogue.push_back(std::move(def));
  }
  return cat;
}

// Copies the settings that are present and leaves the defaults for the rest. The penalties are not
// copied here; SourceMetadata records them.
protocol::Parameters ConvertParameters(const translate::AnthropicRequest& req) {
  protocol::Parameters p;
  if (req.max_tokens) p.max_tokens = *req.max_tokens;
  if (req.temperature) p.temperature = *req.temperature;
  if (req.top_p) p.top_p = *req.top_p;
  p.stop_sequences = req.stop_sequences;
  if (!req.thinking.empty() && req.thinking.IsObject()) {
    auto o = json::ScanObject(req.thinking);
    std::string type;
    std::optional<int64_t> budget;
    // A thinking setting with a badly typed member, or with a type other than "enabled", leaves
    // thinking off without an error. An enabled one without a budget leaves the budget unset.
    if (o && ReadStr(*o, "type", type) && Read(*o, "budget_tokens", budget, json::DecodeInt) &&
        type == "enabled") {
      p.thinking = true;
      p.thinking_budget = budget;
    }
  }
  return p;
}

std::optional<json::RawObject> SourceMetadata(const translate::AnthropicRequest& req) {
  json::RawObject m;
  auto num = [](double v) { return json::Raw::Trusted(json::FormatDouble(v)); };
  if (req.stream) m["stream"] = json::Raw::Trusted("true");
  if (req.top_k) m["top_k"] = json::Raw::Trusted(std::to_string(*req.top_k));
  if (req.repetition_penalty) m["repetition_penalty"] = num(*req.repetition_penalty);
  if (req.frequency_penalty) m["frequency_penalty"] = num(*req.frequency_penalty);
  if (req.presence_penalty) m["presence_penalty"] = num(*req.presence_penalty);
  if (req.repeat_last_n) m["repeat_last_n"] = json::Raw::Trusted(std::to_string(*req.repeat_last_n));
  // The raw setting is recorded even when thinking is disabled, a case the parameters do not
  // preserve.
  if (!req.thinking.empty()) m["thinking"] = req.thinking;
  if (m.empty()) return std::nullopt;
  json::Writer w;
  w.Object(m);
  return json::RawObject{{"anthropic", w.TakeRaw()}};
}

}  // namespace

RemindersResult ExtractReminders(std::string_view text) {
  RemindersResult out;
  std::vector<std::pair<size_t, size_t>> cuts;  // [begin, end) of each block
  size_t pos = 0;
  while (auto block = base::FindTagBlock(text, "<system-reminder>", "</system-reminder>", pos)) {
    // The cut is recorded whether or not the block becomes an item, so dropped reminders leave the
    // text too.
    cuts.emplace_back(block->begin, block->end);
    if (auto item = Categorise(block->inner)) out.items.push_back(std::move(*item));
    // Searching on from the block's end keeps the cuts ordered and free of overlap, which the
    // copying below relies on.
    pos = block->end;
  }
  if (cuts.empty()) {
    out.text = std::string(text);
    return out;
  }
  std::string rest;
  rest.reserve(text.size());
  size_t last = 0;
  for (const auto& [s, e] : cuts) {
    rest.append(text.substr(last, s - last));
    last = e;
  }
  rest.append(text.substr(last));
  rest = base::TrimSpace(rest);
  // Runs of blank lines left where reminders stood fold to one blank line
  // (what replacing "\n\n\n" by "\n\n" until none is left gives).
  std::string folded;
  folded.reserve(rest.size());
  size_t run = 0;
  for (char c : rest) {
    run = c == '\n' ? run + 1 : 0;
    // At most two newlines in a row pass, so six become two. Any other character, a space
    // included, restarts the count.
    if (run <= 2) folded.push_back(c);
  }
  rest = std::move(folded);
  out.text = std::move(rest);
  return out;
}

Result<protocol::RequestEnvelope> TranslateRequest(const translate::AnthropicRequest& req,
                                                   std::string_view user_id) {
  protocol::RequestEnvelope env;

  std::string system = FlattenText(req.system);
  if (!system.empty()) {
    RemindersResult r = ExtractReminders(system);
    env.context_items = std::move(r.items);
    // A system prompt made up only of reminders yields context items but no section.
    if (!r.text.empty()) {
      protocol::SystemSection s;
      s.section_id = "core_system";
      s.tier = 1;
      s.content = std::move(r.text);
      s.cacheable = true;
      env.system_prompt.sections.push_back(std::move(s));
    }
  }

  auto conv = ConvertMessages(req.messages);
  if (!conv) return base::WrapFail("vornami: messages", conv.error());
  auto tools = ConvertTools(req.tools);
  if (!tools) return base::WrapFail("vornami: tools", tools.error());
  env.parameters = ConvertParameters(req);
  // The session id is derived from the user id and the first user text, so later requests that
  // repeat the same opening get the same session.
  env.session_id = protocol::NewSessionID(user_id, conv->first_user_text);
  env.source_metadata = SourceMetadata(req);
  auto id = protocol::NewRequestID();
  if (!id) return base::WrapFail("vornami: generate request ID", id.error());

  std::string privacy = req.privacy_mode;
  // Only "shared" and the empty value are rewritten, both to "public". Other values pass through
  // unchecked.
  if (privacy == "shared") {
    logx::Print(R"([translate] legacy privacy_mode "shared" normalised to "public")");
    privacy = "public";
  } else if (privacy.empty()) {
    privacy = "public";
  }

  env.protocol_version = protocol::kProtocolVersion;
  env.envelope_type = "request";
  env.request_id = std::move(*id);
  env.user_id = std::string(user_id);
  env.model = req.model;
  env.privacy_mode = std::move(privacy);
  env.exchanges = std::move(conv->exchanges);
  env.tools = std::move(*tools);
  return env;
}

// ---------------------------------------------------------------------------
// Envelope -> Messages API.

namespace {

std::string SystemText(const protocol::RequestEnvelope& env) {
  std::vector<std::string_view> parts;
  std::vector<std::string> wrapped;
  wrapped.reserve(env.context_items.size());
  for (const auto& s : env.system_prompt.sections) {
    if (!s.content.empty()) parts.push_back(s.content);
  }
  for (const auto& item : env.context_items) {
    if (item.content.empty()) continue;
    wrapped.push_back("<system-reminder>\n" + item.content + "\n</system-reminder>");
  }
  // Views into `wrapped` are taken only once it is complete, because growing the vector could move
  // the strings and leave the views dangling.
  for (const auto& w : wrapped) parts.push_back(w);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// The blocks of a user or assistant message, each with its keys in byte
// order; null when none converts.
json::Raw MessageContent(const Message& m) {
  json::Writer w;
  bool any = false;
  w.BeginArray();
  for (const ContentBlock& b : m.content) {
    if (b.type == "text") {
      w.BeginObject().Field("text", b.text).Field("type", "text").EndObject();
    } else if (b.type == "image") {
      // An image without data is skipped, which is why offloaded content has to be filled in
      // beforehand.
      if (b.data.empty()) continue;
      w.BeginObject().Key("source").BeginObject();
      w.Field("data", b.data).Field("media_type", b.media_type).Field("type", "base64").EndObject();
      w.Field("type", "image").EndObject();
    } else if (b.type == "tool_invocation") {
      w.BeginObject().Field("id", StripInvocationPrefix(b.invocation_id));
      w.Key("input").RawValue(b.arguments);
      w.Field("name", b.tool_name).Field("type", "tool_use").EndObject();
    } else {
      continue;
    }
    any = true;
  }
  w.EndArray();
  // The caller keeps such a message with null content, as happens for an assistant message that
  // held only thinking.
  if (!any) return json::Raw::Null();
  return w.TakeRaw();
}

json::Raw ToolResultContent(const Message& m) {
  std::string text;
  for (const ContentBlock& b : m.content) {
    if (b.type == "text") text += b.text;
  }
  json::Writer w;
  w.BeginArray().BeginObject();
  // The key is left out for an empty result, but the message is still written so that the call
  // keeps its answer.
  if (!text.empty()) w.Field("content", text);
  w.Field("tool_use_id", StripInvocationPrefix(m.invocation_id)).Field("type", "tool_result");
  w.EndObject().EndArray();
  return w.TakeRaw();
}

json::Raw ToolsOf(const protocol::ToolCatalogue& cat) {
  if (cat.active_set.empty()) return {};
  std::map<std::string_view, const protocol::ToolDefinition*> by_id;
  // A later definition with the same id replaces an earlier one. The map's keys are views into
  // `cat`, which outlives it.
  for (const auto& def : cat.catalogue) by_id[def.tool_id] = &def;
  json::Writer w;
  bool any = false;
  w.BeginArray();
  for (const auto& id : cat.active_set) {
    auto it = by_id.find(id);
    // Active ids without a definition are skipped. If none is left, an empty value is returned and
    // the request has no tools key.
    if (it == by_id.end()) continue;
    translate::AnthropicTool t;
    t.name = it->second->name;
    t.description = it->second->description;
    t.input_schema = it->second->input_schema;
    t.ToJSON(w);
    any = true;
  }
  w.EndArray();
  if (!any) return {};
  return w.TakeRaw();
}

}  // namespace

Result<AnthropicFromEnvelope> EnvelopeToAnthropic(const protocol::RequestEnvelope& env) {
  AnthropicFromEnvelope out;
  translate::AnthropicRequest& r = out.request;
  r.model = env.model;
  r.stream = true;
  if (std::string sys = SystemText(env); !sys.empty()) r.system = json::Raw::Trusted(json::Quote(sys));
  for (const auto& ex : env.exchanges) {
    for (const Message& m : ex.messages) {
      translate::AnthropicMessage am;
      if (m.role == "user" || m.role == "assistant") {
        am.role = m.role;
        am.content = MessageContent(m);
      } else if (m.role == "system") {
        std::string text;
        for (const ContentBlock& b : m.content) {
          if (b.type == "text") text += b.text;
        }
        // Empty system messages are dropped, unlike user and assistant messages, which are kept
        // even with null content.
        if (text.empty()) continue;
        am.role = "system";
        am.content = json::Raw::Trusted(json::Quote(text));
      } else if (m.role == "tool_output") {
        am.role = "user";
        am.content = ToolResultContent(m);
      } else {
        continue;
      }
      r.messages.push_back(std::move(am));
    }
  }
  r.tools = ToolsOf(env.tools);
  const protocol::Parameters& p = env.parameters;
  // Zero stands for unset in the envelope's parameters, so an explicit temperature of 0 does not
  // survive the round trip.
  if (p.max_tokens > 0) r.max_tokens = p.max_tokens;
  if (p.temperature != 0) r.temperature = p.temperature;
  if (p.top_p != 0) r.top_p = p.top_p;
  r.stop_sequences = p.stop_sequences;
  if (p.presence_penalty != 0) r.presence_penalty = p.presence_penalty;
  if (p.frequency_penalty != 0) r.frequency_penalty = p.frequency_penalty;
  if (p.thinking) {
    json::Writer w;
    w.BeginObject();
    if (p.thinking_budget) w.Key("budget_tokens").Int(*p.thinking_budget);
    w.Field("type", "enabled").EndObject();
    r.thinking = w.TakeRaw();
  }
  r.privacy_mode = env.privacy_mode;
  // The body is written last, once all fields of the request are set, so both returned forms
  // agree.
  out.body = r.ToJSON();
  return out;
}

}  // namespace vornami::translatevornami
