#include "optimize/shadow_ingest.h"

#include "optimize/shadow.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// A tool result's text: a string as it is, or the non-empty "text" fields of
// a list joined without separator; nothing for any other form.
std::optional<std::string> ResultText(const json::Raw& content) {
  if (auto s = json::DecodeString(content.text()); s) return std::move(*s);
  auto items = json::ScanArray(content.text());
  if (!items) return std::nullopt;
  std::string out;
  for (const auto& item : *items) {
    auto obj = json::ScanObject(item.text());
    if (!obj) return std::nullopt;
    auto it = obj->find("text");
    if (it == obj->end() || it->second.IsNull()) continue;
    auto text = json::DecodeString(it->second.text());
    if (!text) return std::nullopt;
    out += *text;
  }
  return out;
}

std::string ToolNameOf(const std::vector<translate::AnthropicMessage>& messages,
                       std::string_view tool_use_id) {
  for (const auto& msg : messages) {
    if (msg.role != "assistant") continue;
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type == "tool_use" && b.id == tool_use_id) return b.name;
    }
  }
  return "";
}

}  // namespace

base::Status ShadowIngest::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (!ctx.ShadowStore || !cfg.ContextShadowEnabled || !ctx.Messages) return {};
  const auto& messages = *ctx.Messages;
  int64_t stored = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != "user") continue;
    auto blocks = DecodeBlocks(messages[i].content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type != "tool_result" || b.tool_use_id.empty()) continue;
      auto text = ResultText(b.content);
      if (!text || text->size() < kShadowIngestMinBytes) continue;
      if (ctx.ShadowStore->Lookup(b.tool_use_id)) continue;
      ctx.ShadowStore->Store(b.tool_use_id, ToolNameOf(messages, b.tool_use_id), std::move(*text),
                             static_cast<int64_t>(i));
      ++stored;
    }
  }
  if (stored > 0 && ctx.Trace) ctx.Trace->ShadowIngestCount = stored;
  return {};
}

}  // namespace vornami::optimize
