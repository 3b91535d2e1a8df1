#include "optimize/shadow_ingest.h"

#include <unordered_map>
#include <unordered_set>

#include "optimize/lookups.h"
#include "optimize/shadow.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// A tool result's text: a string as it is, or the non-empty "text" fields of
// a list joined without separator (into `joined`); null for any other form.
const std::string* ResultText(const json::Raw& content, translate::ContentMemo& memo,
                              std::string& joined) {
  if (const std::string* s = memo.String(content)) return s;
  auto items = json::ScanArray(content);
  if (!items) return nullptr;
  joined.clear();
  for (const auto& item : *items) {
    auto obj = json::ScanObject(item);
    if (!obj) return nullptr;
    auto it = obj->find("text");
    if (it == obj->end() || it->second.IsNull()) continue;
    auto text = json::DecodeString(it->second.text());
    if (!text) return nullptr;
    joined += *text;
  }
  return &joined;
}

// One large tool result of the request.
struct LargeResult {
  std::string id{};
  std::string text{};  // empty once known to be held already
  int64_t turn = 0;
  int64_t size = 0;  // bytes it takes (or takes already) in the store
  bool held = false;
};

}  // namespace

// The store ends as storing every result oldest first would leave it, but
// without the churn: walking from the newest result back, results are kept
// while they fit in the cap together with the newer ones (those held already
// count with their stored size); older ones would only be stored to be
// evicted again, so they are left out. The kept results are then stored
// oldest first, so the store's age order follows the conversation.
base::Status ShadowIngest::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  if (!ctx.ShadowStore || !cfg.ContextShadowEnabled || !ctx.Messages) return {};
  ShadowStore& store = *ctx.ShadowStore;
  const auto& messages = *ctx.Messages;
  translate::ContentMemo& memo = ctx.Memo();

  std::vector<LargeResult> results;
  std::unordered_set<std::string> seen;
  std::string joined;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role != "user") continue;
    const translate::BlockList* list = memo.Blocks(messages[i].content);
    if (list == nullptr) continue;
    for (const auto& b : list->blocks) {
      if (b.type != "tool_result" || b.tool_use_id.empty()) continue;
      const std::string* text = ResultText(b.content, memo, joined);
      if (!text || text->size() < kShadowIngestMinBytes) continue;
      const std::optional<int64_t> held = store.HeldBytes(b.tool_use_id);
      // A repeated id: the first result with it is the one stored.
      if (!seen.insert(b.tool_use_id).second) continue;
      LargeResult r{.id = b.tool_use_id, .turn = static_cast<int64_t>(i)};
      if (held) {
        r.held = true;
        r.size = *held;
      } else {
        r.size = static_cast<int64_t>(text->size());
        r.text = *text;
      }
      results.push_back(std::move(r));
    }
  }

  size_t first_kept = results.size();
  int64_t total = 0;
  const int64_t cap = store.CapBytes();
  while (first_kept > 0 && total + results[first_kept - 1].size <= cap) {
    total += results[first_kept - 1].size;
    --first_kept;
  }

  int64_t stored = 0;
  std::unordered_map<std::string_view, const translate::AnthropicContentBlock*> calls;
  for (size_t k = first_kept; k < results.size(); ++k) {
    LargeResult& r = results[k];
    if (r.held) continue;
    if (stored == 0) calls = indexFirstToolUseRefs(messages, memo);
    auto call = calls.find(r.id);
    store.Store(r.id, call == calls.end() ? std::string_view() : std::string_view(call->second->name),
                std::move(r.text), r.turn);
    ++stored;
  }
  if (stored > 0 && ctx.Trace) ctx.Trace->ShadowIngestCount = stored;
  return {};
}

}  // namespace vornami::optimize
