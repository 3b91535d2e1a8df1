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

// The tier's text when it is present, not revoked and a JSON string.
std::string TierText(const StoredContentLayer& layer, const std::string& name) {
  auto it = layer.Tiers.find(name);
  if (it == layer.Tiers.end() || it->second.Revoked) return "";
  return json::DecodeString(it->second.Body.text()).value_or("");
}

}  // namespace

// Takes the last user message, collects the ids its results answer, then keeps those that the
// nearest earlier assistant message called. The tool is not checked, so ids of other tools are
// included as well as reads. The set is empty when the last user message holds no tool results,
// for example a plain "thanks".
std::unordered_set<std::string> frontierReadToolResultIDs(History& h) {
  std::unordered_set<std::string> frontier;
  // `user` runs as one past the candidate index, so 0 can mean "none found" without an unsigned
  // value wrapping; the decrement after the check turns it into the real index.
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
  // The walk starts at the cutoff, so it covers the recent window; replaceWithSummaries takes the
  // other side, from 0 up to its cutoff.
  const size_t cutoff = recencyCutoff(h.messages(), recencyWindowExchanges(tier));
  const auto frontier = frontierReadToolResultIDs(h);
  int64_t distilled = 0;
  h.ForEachResult(
      [&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
        const std::string id = b.tool_use_id;
        const std::string& name = h.ToolName(id);
        if (!isReadTool(name) || frontier.contains(id)) return;
        const std::string* text = h.ContentTextRef(i, j);
        // Texts that are already cut, offloaded or stubbed are no full file content, so distilling
        // them would pass a fragment off as the whole. A text of exactly `threshold` bytes is left
        // too.
        if (!text || text->find("[truncated") != std::string::npos ||
            text->find(kShadowRefMarker) != std::string::npos ||
            text->find(kUnchangedStubMarker) != std::string::npos ||
            static_cast<int64_t>(text->size()) <= threshold) {
          return;
        }
        const auto turn = static_cast<int64_t>(i);
        // The full text is stored before the distiller runs, so it stays there even when the
        // distiller declines or its output is refused.
        if (store != nullptr && !shadowHolds(store, id)) store->Store(id, name, *text, turn);
        std::string out = distiller(*text, query);
        const size_t size = text->size();
        // The output must be under three quarters of the original: for 4000 bytes the limit is
        // 3000, so 2999 passes and 3000 does not. Empty output means the distiller declined.
        if (out.empty() || out.size() >= size * 3 / 4) return;
        const std::string path = readPath(h, id);
        // Asked again after the Store call, because the note may promise recovery only when the
        // store really holds the text; without a store it promises nothing.
        const bool kept = shadowHolds(store, id);
        std::string content = fmt::format(
            "[Helper distillation — relevant sections of {} ({} lines, {} bytes total).{}]\n\n",
            path, lineCount(*text), size,
            kept ? " Full content recoverable via shadow ref below." : "");
        content += out;
        if (kept) content += retainedNote(id, size);
        base::json::Raw next = mustMarshal(content);
        // The heading and the shadow note add bytes of their own, so the finished content is
        // measured again in its JSON form. This comes before the offload is recorded, which keeps
        // refused results out of that list.
        if (next.text().size() >= b.content.text().size()) return;
        if (kept) store->RecordOffload(id, path, kOffloadDistilled, turn);
        h.Edit(i, j).content = std::move(next);
        ++distilled;
      },
      cutoff);
  h.Flush();
  return distilled;
}

int64_t replaceWithSummaries(History& h, const ContentLayerMap& layers, ShadowStore& store,
                             int tier) {
  const size_t cutoff = recencyCutoff(h.messages(), recencyWindowExchanges(tier));
  // A cutoff of 0 means that no message is older than the window.
  if (cutoff == 0) return 0;
  const auto frontier = frontierReadToolResultIDs(h);
  int64_t replaced = 0;
  h.ForEachResult(
      [&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
        const std::string id = b.tool_use_id;
        if (id.empty() || frontier.contains(id)) return;
        auto layer = layers.find("cr_" + id);
        if (layer == layers.end()) return;
        std::string summary = TierText(layer->second, "summary");
        // The breadcrumb stands in when the summary is missing, revoked, empty or not a JSON
        // string, since TierText gives an empty string for all of these.
        if (summary.empty()) summary = TierText(layer->second, "breadcrumb");
        if (summary.empty()) return;
        const auto turn = static_cast<int64_t>(i);
        const std::string& name = h.CallName(id);
        auto keep = [&] {
          if (!shadowHolds(&store, id)) {
            store.Store(id, name, extractToolResultText(b.content), turn);
          }
        };
        const std::string note =
            fmt::format("[Summarised — full content available via shadow ref cr_{}]\n{}", id, summary);
        // The note names its shadow ref itself, hence NoteRef::kNone. When putNote refuses,
        // neither the offload record nor the count may change.
        if (!putNote(h, &store, i, j, id, note, keep, {.ref = NoteRef::kNone})) return;
        if (isReadTool(name)) store.RecordOffload(id, readPath(h, id), kOffloadSummary, turn);
        ++replaced;
      },
      0, cutoff);
  h.Flush();
  return replaced;
}

}  // namespace vornami::optimize
