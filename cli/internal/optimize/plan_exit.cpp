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
  for (size_t i = 0; i < h.size(); ++i) {
    if (!h.IsAssistant(i)) continue;
    const ContentBlocks* blocks = h.Blocks(i);
    if (blocks == nullptr) continue;
    for (const auto& b : *blocks) {
      if (b.type != "tool_use" || b.id.empty() || !IsReadLike(b.name)) continue;
      const base::json::Raw* sent = h.InputAsSent(b.id);
      std::string key = b.name;
      key += '\0';
      key += (sent != nullptr ? *sent : b.input).text();
      if (i > last) repeated.insert(key);
      key_of[b.id] = std::move(key);
    }
  }

  int64_t culled = 0;
  for (size_t i = 0; i <= last; ++i) {
    if (!h.IsUser(i)) continue;
    const ContentBlocks* blocks = h.Blocks(i);
    if (blocks == nullptr) continue;
    for (size_t j = 0; j < blocks->size(); ++j) {
      const auto& b = (*blocks)[j];
      if (b.type != "tool_result" || !IsReadLike(h.ToolName(b.tool_use_id))) continue;
      if (auto it = key_of.find(b.tool_use_id); it != key_of.end() && repeated.contains(it->second)) {
        continue;
      }
      auto text = h.ContentText(i, j);
      if (!text || text->empty() || text->starts_with(kPlanningNotePrefix)) continue;
      const std::string id = b.tool_use_id;
      if (store != nullptr &&
          (text->find(kShadowRefMarker) == std::string::npos || !store->Lookup(id))) {
        store->Store(id, h.ToolName(id), std::move(*text), static_cast<int64_t>(i));
      }
      std::string path = readPath(h, id);
      std::string note =
          path.empty()
              ? fmt::format("{}read elided after plan acceptance", kPlanningNotePrefix)
              : fmt::format("{}read of {} elided after plan acceptance — re-run the tool if you need it",
                            kPlanningNotePrefix, path);
      h.SetContentText(i, j, note + shadowRefSuffix(store, id));
      ++culled;
    }
  }
  h.Flush();
  return culled;
}

}  // namespace vornami::optimize
