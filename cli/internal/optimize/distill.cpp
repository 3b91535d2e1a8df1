// Read distillation and summary replacement: a result replaced by a shorter
// text that comes from elsewhere (the caller's distiller, or a summary layer
// the network provided), its full text kept in the shadow store.
#include <fmt/format.h>

#include "base/text.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/request_context.h"
#include "optimize/shadow.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// A tool result's text: a JSON string, or the non-empty texts of a list of
// blocks run together; empty otherwise.
std::string extractToolResultText(const json::Raw& content) {
  if (auto s = json::DecodeString(content.text())) return std::move(*s);
  auto blocks = DecodeBlocks(content);
  if (!blocks) return "";
  std::string out;
  for (const auto& b : *blocks) out += b.text;
  return out;
}

// The tier's text when it is present, not revoked and a JSON string.
std::string TierText(const StoredContentLayer& layer, const std::string& name) {
  auto it = layer.Tiers.find(name);
  if (it == layer.Tiers.end() || it->second.Revoked) return "";
  return json::DecodeString(it->second.Body.text()).value_or("");
}

}  // namespace

std::unordered_set<std::string> frontierReadToolResultIDs(History& h) {
  std::unordered_set<std::string> frontier;
  size_t user = h.size();
  while (user > 0 && !h.IsUser(user - 1)) --user;
  if (user == 0) return frontier;
  --user;
  const ContentBlocks* results = h.Blocks(user);
  if (results == nullptr) return frontier;
  std::unordered_set<std::string> answered;
  for (const auto& b : *results) {
    if (b.type == "tool_result" && !b.tool_use_id.empty()) answered.insert(b.tool_use_id);
  }
  if (answered.empty()) return frontier;
  size_t call = user;
  while (call > 0 && !h.IsAssistant(call - 1)) --call;
  if (call == 0) return frontier;
  const ContentBlocks* calls = h.Blocks(call - 1);
  if (calls == nullptr) return frontier;
  for (const auto& b : *calls) {
    if (b.type == "tool_use" && answered.contains(b.id)) frontier.insert(b.id);
  }
  return frontier;
}

int64_t DistillOversizedReads(History& h, ShadowStore* store, const ReadDistillerFunc& distiller,
                              std::string_view query, int64_t threshold, int tier) {
  if (!distiller || threshold < 1) return 0;
  const size_t cutoff = recencyCutoff(h.messages(), recencyWindowExchanges(tier));
  const auto frontier = frontierReadToolResultIDs(h);
  int64_t distilled = 0;
  for (size_t i = cutoff; i < h.size(); ++i) {
    if (!h.IsUser(i)) continue;
    const ContentBlocks* blocks = h.Blocks(i);
    if (blocks == nullptr) continue;
    for (size_t j = 0; j < blocks->size(); ++j) {
      const auto& b = (*blocks)[j];
      if (b.type != "tool_result") continue;
      const std::string& name = h.ToolName(b.tool_use_id);
      if (!isReadTool(name) || frontier.contains(b.tool_use_id)) continue;
      auto text = h.ContentText(i, j);
      if (!text || text->find("[truncated") != std::string::npos ||
          text->find(kShadowRefMarker) != std::string::npos ||
          text->find(kUnchangedStubMarker) != std::string::npos ||
          static_cast<int64_t>(text->size()) <= threshold) {
        continue;
      }
      const std::string id = b.tool_use_id;
      const auto turn = static_cast<int64_t>(i);
      if (store != nullptr && !store->Lookup(id)) store->Store(id, name, *text, turn);
      const std::string path = readPath(h, id);
      const size_t size = text->size();
      std::string out = distiller(*text, query);
      if (out.empty() || out.size() >= size * 3 / 4) continue;
      std::string content =
          fmt::format("[Helper distillation — relevant sections of {} ({} lines, {} bytes total).{}]\n\n",
                      path, lineCount(*text), size,
                      store != nullptr ? " Full content recoverable via shadow ref below." : "");
      content += out;
      if (store != nullptr) {
        content += fmt::format("\n<shadow ref={}>full content retained — {} bytes</shadow>",
                               base::Quote(id), size);
        store->RecordOffload(id, path, kOffloadDistilled, turn);
      }
      h.SetContentText(i, j, content);
      ++distilled;
    }
  }
  h.Flush();
  return distilled;
}

int64_t replaceWithSummaries(History& h, const ContentLayerMap& layers, ShadowStore& store,
                             int tier) {
  const size_t cutoff = recencyCutoff(h.messages(), recencyWindowExchanges(tier));
  if (cutoff == 0) return 0;
  const auto frontier = frontierReadToolResultIDs(h);
  int64_t replaced = 0;
  for (size_t i = 0; i < cutoff; ++i) {
    if (!h.IsUser(i)) continue;
    const ContentBlocks* blocks = h.Blocks(i);
    if (blocks == nullptr) continue;
    for (size_t j = 0; j < blocks->size(); ++j) {
      const auto& b = (*blocks)[j];
      if (b.type != "tool_result" || b.tool_use_id.empty() || frontier.contains(b.tool_use_id)) {
        continue;
      }
      auto layer = layers.find("cr_" + b.tool_use_id);
      if (layer == layers.end()) continue;
      std::string summary = TierText(layer->second, "summary");
      if (summary.empty()) summary = TierText(layer->second, "breadcrumb");
      if (summary.empty()) continue;
      std::string original = extractToolResultText(b.content);
      if (summary.size() >= original.size()) continue;
      const std::string id = b.tool_use_id;
      const auto turn = static_cast<int64_t>(i);
      const std::string& name = h.CallName(id);
      if (!store.Lookup(id)) store.Store(id, name, std::move(original), turn);
      if (isReadTool(name)) store.RecordOffload(id, readPath(h, id), kOffloadSummary, turn);
      h.SetContentText(i, j, fmt::format("[Summarised — full content available via shadow ref cr_{}]\n{}",
                                         id, summary));
      ++replaced;
    }
  }
  h.Flush();
  return replaced;
}

}  // namespace vornami::optimize
