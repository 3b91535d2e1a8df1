// Plan-exit read culling: once the agent left its planning mode, the reads
// and searches of the planning phase give way to one-line notes, unless the
// very same call was made again afterwards.
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "optimize/internal/curator_passes.h"
#include "optimize/shadow.h"

namespace vornami::optimize {

namespace {

bool IsPlanExit(std::string_view name) { return name == "ExitPlanMode" || name == "exitplanmode"; }

bool IsReadLike(std::string_view name) {
  return name == "Read" || name == "read" || name == "Grep" || name == "grep" || name == "Glob" ||
         name == "glob";
}

}  // namespace

int64_t planExitBoundaryIndex(History& h) {
  for (size_t i = h.size(); i-- > 0;) {
    if (!h.IsAssistant(i)) continue;
    const ContentBlocks* blocks = h.Blocks(i);
    if (blocks == nullptr) continue;
    for (const auto& b : *blocks) {
      if (b.type == "tool_use" && IsPlanExit(b.name)) return static_cast<int64_t>(i);
    }
  }
  return -1;
}

int64_t cullPlanningPhaseReads(History& h, ShadowStore* store) {
  const int64_t boundary = planExitBoundaryIndex(h);
  if (boundary < 0) return 0;
  const auto last = static_cast<size_t>(boundary);

  // A call's key is its name and its input as the agent sent it: a repeat
  // that an earlier pass collapsed into a pointer is still the same call.
  std::unordered_map<std::string, std::string> key_of;
  std::unordered_set<std::string> repeated;
  h.ForEachCall([&](size_t i, size_t, const translate::AnthropicContentBlock& b) {
    if (b.id.empty() || !IsReadLike(b.name)) return;
    const base::json::Raw* sent = h.InputAsSent(b.id);
    std::string key = b.name;
    key += '\0';
    key += (sent != nullptr ? *sent : b.input).text();
    if (i > last) repeated.insert(key);
    key_of[b.id] = std::move(key);
  });

  int64_t culled = 0;
  h.ForEachResult(
      [&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
        const std::string id = b.tool_use_id;
        const std::string& name = h.ToolName(id);
        if (!IsReadLike(name)) return;
        if (auto it = key_of.find(id); it != key_of.end() && repeated.contains(it->second)) return;
        const std::string* text = h.ContentTextRef(i, j);
        if (!text || text->empty() || text->starts_with(kPlanningNotePrefix)) return;
        const std::string path = readPath(h, id);
        const std::string note =
            path.empty() ? fmt::format("{}read elided after plan acceptance", kPlanningNotePrefix)
                         : fmt::format("{}read of {} elided after plan acceptance — re-run the "
                                       "tool if you need it",
                                       kPlanningNotePrefix, path);
        // A text cut earlier was stored whole then; that first text stays.
        auto keep = [&] {
          if (store != nullptr && (text->find(kShadowRefMarker) == std::string::npos ||
                                   !shadowHolds(store, id))) {
            store->Store(id, name, *text, static_cast<int64_t>(i));
          }
        };
        if (putNote(h, store, i, j, id, note, keep)) ++culled;
      },
      0, last + 1);
  h.Flush();
  return culled;
}

}  // namespace vornami::optimize
