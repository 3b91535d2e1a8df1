/*
 * Turns a request's top-level JSON object into a RequestContext, writes tools and messages back as
 * JSON, and measures how large they are. Parsing decodes the lists, sets aside the raw items of
 * tools with a special type, and notes the tool names used in the history. The encoders consult
 * that same set of raw items, keyed by tool name, so those tools go out as they came in. The size
 * functions follow the tool encoder's format without building its output, so a change to one needs
 * the same change in the other. A small store keeps original texts by reference.
 */
#include "optimize/request_context.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/last_result.h"
#include "base/text.h"

namespace vornami::optimize {

namespace json = base::json;
using translate::AnthropicContentBlock;
using translate::AnthropicMessage;
using translate::AnthropicTool;

std::string_view PressureTierString(PressureTier t) {
  switch (t) {
    case PressureTier::Low: return "low";
    case PressureTier::Medium: return "medium";
    case PressureTier::High: return "high";
    case PressureTier::Critical: return "critical";
  }
  // Reached only by a value outside the four tiers, such as one cast from an integer. With no
  // default case, a compiler can warn when a new tier is left out of the switch.
  return "unknown";
}

base::Result<std::string> InMemoryStore::GetOriginalContent(std::string_view content_ref) const {
  auto it = originals_.find(content_ref);
  if (it == originals_.end()) {
    return base::Fail(fmt::format("content_ref {} not found in store", base::Quote(content_ref)));
  }
  return it->second;
}

void InMemoryStore::Store(std::string_view content_ref, std::string text) {
  // A second store under the same reference replaces the earlier text.
  originals_.insert_or_assign(std::string(content_ref), std::move(text));
}

// All or nothing: null for content that is not an array, such as a plain string, and also when a
// single item fails to decode. An empty array gives an empty list, which callers can tell from
// null.
std::optional<std::vector<AnthropicContentBlock>> DecodeBlocks(const json::Raw& content) {
  if (!content.IsArray()) return std::nullopt;
  // The blocks and their members in one walk; a list it does not vouch for
  // is read as below.
  if (std::vector<AnthropicContentBlock> walked; json::ReadRecords(content.text(), content.checked(), walked)) {
    return walked;
  }
  auto items = json::ScanArray(content);
  if (!items) return std::nullopt;
  std::vector<AnthropicContentBlock> blocks;
  blocks.reserve(items->size());
  for (const auto& raw : *items) {
    auto block = json::FromRaw<AnthropicContentBlock>(raw);
    if (!block) return std::nullopt;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

namespace {

// The list's items go to *raw_items when it decodes.
template <class T>
std::optional<std::vector<T>> DecodeList(const json::RawObject& obj, std::string_view key,
                                         std::vector<json::Raw>* raw_items = nullptr) {
  // A missing key and a value that is not an array both give null, as does one item that fails to
  // decode. On success by either path, raw_items lines up with the returned records by position.
  auto it = obj.find(key);
  if (it == obj.end() || !it->second.IsArray()) return std::nullopt;
  // The items and their members in one walk; a list it does not vouch for
  // is read as below.
  if (std::vector<T> walked; json::ReadRecords(it->second.text(), it->second.checked(), walked, raw_items)) {
    return walked;
  }
  auto items = json::ScanArray(it->second);
  if (!items) return std::nullopt;
  std::vector<T> out;
  out.reserve(items->size());
  for (const auto& raw : *items) {
    auto v = json::FromRaw<T>(raw);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  if (raw_items != nullptr) *raw_items = std::move(*items);
  return out;
}

// Held as one value so that both parts can be cached together for the same tools text.
struct ToolsRead {
  std::optional<std::vector<AnthropicTool>> tools;
  std::map<std::string, json::Raw, std::less<>> untouched;
};

ToolsRead ReadTools(const json::RawObject& obj) {
  ToolsRead out;
  // The items the tools were read from are compact and checked: their
  // members are found from the structure alone.
  std::vector<json::Raw> toolItems;
  out.tools = DecodeList<AnthropicTool>(obj, "tools", &toolItems);
  if (!out.tools) return out;
  for (const auto& raw : toolItems) {
    // Both start empty for each item, so a tool without a type is not set aside. If a key occurs
    // twice, the last value wins.
    std::string type, name;
    bool read = json::VisitCompactMembers(raw.text(), [&](std::string_view key, std::string_view value) {
      if (key == "type") type = json::DecodeString(value).value_or("");
      if (key == "name") name = json::DecodeString(value).value_or("");
    });
    // Only a type other than "custom" sets the tool aside: its raw item may hold members that
    // name, description and input_schema do not cover. Of two such tools with one name, the later
    // item is kept.
    if (read && !type.empty() && type != "custom") out.untouched.insert_or_assign(name, raw);
  }
  return out;
}

}  // namespace

RequestContext ParseRequestContext(json::RawObject obj,
                                   std::shared_ptr<translate::ContentMemo> contents,
                                   std::optional<std::vector<AnthropicMessage>> messages) {
  RequestContext ctx;
  // Contents is set on either path, which the history scan below relies on.
  ctx.Contents = contents ? std::move(contents) : std::make_shared<translate::ContentMemo>();
  int64_t total = 0;
  // Only the values are counted, not the keys, at 4 bytes a token: 4003 bytes give 1000.
  for (const auto& [key, raw] : obj) total += static_cast<int64_t>(raw.text().size());
  ctx.EstimatedTokens = total / 4;

  if (auto it = obj.find("model"); it != obj.end() && it->second.IsString()) {
    if (auto m = json::DecodeString(it->second.text())) ctx.Model = std::move(*m);
  }
  // Messages the caller already decoded are taken as they are. Otherwise a missing or undecodable
  // list leaves this null, which is distinct from an empty list.
  ctx.Messages = messages ? std::move(messages) : DecodeList<AnthropicMessage>(obj, "messages");
  if (auto it = obj.find("system"); it != obj.end()) ctx.System = it->second;
  if (auto it = obj.find("tools"); it != obj.end()) {
    // An agent sends the same tools with every request.
    static base::LastResult<ToolsRead> last;
    // The tools text is enough as the cache key because ReadTools looks at no other member of obj.
    // The result is held in a local, so moving its parts into ctx does not empty the cached one.
    ToolsRead read = last.Get(it->second.text(), [&] { return ReadTools(obj); });
    ctx.Tools = std::move(read.tools);
    ctx.UntouchedTools = std::move(read.untouched);
  }

  if (ctx.Messages) {
    std::unordered_set<std::string> seen;
    for (const auto& msg : *ctx.Messages) {
      const translate::BlockList* list = ctx.Contents->Blocks(msg.content);
      if (list == nullptr) continue;
      for (const auto& b : list->blocks) {
        if (b.type != "tool_use" || b.name.empty()) continue;
        // Each name is listed once, in order of first use.
        if (seen.insert(b.name).second) ctx.ToolsUsedInHistory.push_back(b.name);
      }
    }
  }
  // Moved last, since the lookups above still read from obj.
  ctx.Obj = std::move(obj);
  return ctx;
}

// Writing back never adds a key the request did not have: an absent content
// or schema stays absent (the records would write null).
json::Raw EncodeTools(const std::vector<AnthropicTool>& tools,
                      const std::map<std::string, json::Raw, std::less<>>* untouched) {
  json::Writer w;
  w.BeginArray();
  for (const auto& t : tools) {
    if (untouched != nullptr) {
      // The match is by name alone. A tool that was renamed after parsing no longer finds its raw
      // item and is written from its three fields.
      if (auto it = untouched->find(t.name); it != untouched->end()) {
        w.RawValue(it->second);
        continue;
      }
    }
    w.BeginObject().Field("name", t.name);
    if (!t.description.empty()) w.Field("description", t.description);
    if (!t.input_schema.empty()) w.Field("input_schema", t.input_schema);
    w.EndObject();
  }
  w.EndArray();
  return w.TakeRaw();
}

json::Raw EncodeMessages(const std::vector<AnthropicMessage>& messages) {
  size_t size = 2;
  // The fixed keys, quotes, braces and comma around a message take 23 bytes, so 32 leaves some
  // room for escapes in the role.
  for (const auto& m : messages) size += m.content.text().size() + m.role.size() + 32;
  json::Writer w(size);
  w.BeginArray();
  for (const auto& m : messages) {
    w.BeginObject().Field("role", m.role);
    if (!m.content.empty()) w.Field("content", m.content);
    w.EndObject();
  }
  w.EndArray();
  return w.TakeRaw();
}

namespace {

// encodedToolsSize, with the quoted lengths of names and descriptions taken
// from `cache` where the tool at that position is unchanged.
size_t EncodedToolsSize(const std::vector<AnthropicTool>& tools,
                        const std::map<std::string, json::Raw, std::less<>>& untouched,
                        std::vector<RequestContext::ToolSize>* cache) {
  // Brackets and the commas between the tools; then each tool as
  // EncodeTools writes it: {"name":…,"description":…,"input_schema":…}.
  size_t size = 2 + (tools.empty() ? 0 : tools.size() - 1);
  // Grown before the loop, because a resize inside it could invalidate the entry reference. It
  // never shrinks; entries past the current list are simply not read.
  if (cache != nullptr && cache->size() < tools.size()) cache->resize(tools.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    const AnthropicTool& t = tools[i];
    if (auto it = untouched.find(t.name); it != untouched.end()) {
      size += it->second.empty() ? 4 : it->second.text().size();
      continue;
    }
    size_t quoted_name, quoted_description;
    if (cache == nullptr) {
      quoted_name = json::Quote(t.name).size();
      quoted_description = t.description.empty() ? 0 : json::Quote(t.description).size();
    } else {
      RequestContext::ToolSize& c = (*cache)[i];
      // A quoted name has at least its two quotes, so a length of 0 marks an entry not filled yet.
      // Comparing both strings also catches tools that moved to another position after one was
      // removed.
      if (c.quoted_name == 0 || c.name != t.name || c.description != t.description) {
        c.name = t.name;
        c.description = t.description;
        c.quoted_name = json::Quote(t.name).size();
        c.quoted_description = t.description.empty() ? 0 : json::Quote(t.description).size();
      }
      quoted_name = c.quoted_name;
      quoted_description = c.quoted_description;
    }
    // A tool with only the name "a" comes to 9 + 3 = 12 bytes, the length of {"name":"a"}; alone
    // in a list it makes 14 with the brackets.
    size += std::string_view(R"({"name":})").size() + quoted_name;
    if (!t.description.empty()) {
      size += std::string_view(R"(,"description":)").size() + quoted_description;
    }
    if (!t.input_schema.empty()) {
      size += std::string_view(R"(,"input_schema":)").size() + t.input_schema.text().size();
    }
  }
  return size;
}

}  // namespace

size_t encodedToolsSize(const std::vector<AnthropicTool>& tools,
                        const std::map<std::string, json::Raw, std::less<>>& untouched) {
  return EncodedToolsSize(tools, untouched, nullptr);
}

// Bytes of message contents, tools and system prompt; roles and the JSON around the messages are
// not counted. It updates ctx.ToolSizes even though ctx is const, so calls on one context must not
// overlap.
int64_t snapshotSize(const RequestContext& ctx) {
  int64_t size = 0;
  if (ctx.Messages) {
    for (const auto& m : *ctx.Messages) size += static_cast<int64_t>(m.content.text().size());
  }
  // Measured after every stage: the size of the list's text, without writing it.
  if (ctx.Tools && !ctx.Tools->empty()) {
    size += static_cast<int64_t>(EncodedToolsSize(*ctx.Tools, ctx.UntouchedTools, &ctx.ToolSizes));
  }
  size += static_cast<int64_t>(ctx.System.text().size());
  return size;
}

}  // namespace vornami::optimize
