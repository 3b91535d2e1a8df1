// The shadow store: full originals of large tool results, keyed by the
// tool_use id of the call that produced them (and by the content reference
// "cr_" + id), so that what the optimizer shortens can be asked for again.
//
// The store is capped in bytes and evicts oldest first. A first scan spares
// entries of the newest turns (the recency floor); a second scan does not; a
// layer checker, when installed, spares entries it answers false for. When
// the checker spares everything a last scan evicts regardless, so the cap
// always holds. Every eviction is recorded so the pipeline can repair tool
// results that still point at the entry.
//
// Shared by concurrent requests: readers take a shared lock, writers an
// exclusive one; the store and lookup counters are atomics. The checker runs
// under the exclusive lock and must not call back into the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/string_map.h"
#include "optimize/shadow_drain.h"
#include "optimize/trace.h"

namespace vornami::optimize {

struct ShadowEntry {
  std::string ToolUseID;
  std::string ContentRef;  // "cr_" + ToolUseID
  std::string ToolName;    // may be empty
  std::string Original;
  int64_t OriginalLen = 0;  // bytes
  int64_t TurnIndex = 0;    // index of the message that carried the result
  std::chrono::system_clock::time_point StoredAt;
};

struct ShadowInventoryItem {
  std::string ToolUseID;
  std::string ContentRef;
  std::string ToolName;
  int64_t Size = 0;  // bytes of the original
};

struct CulledShadowItem {
  std::string ToolUseID;
  std::string ContentRef;
  std::string ToolName;
  int64_t Size = 0;
  std::string Content;  // the original, or its first 200 bytes and "..." when long
  double Score = 0;
};

// True lets the entry with this content reference be evicted.
using LayerChecker = std::function<bool(std::string_view content_ref)>;

class ShadowStore {
 public:
  // An empty store of cap_mb MiB, no checker, recency floor 0.
  explicit ShadowStore(int64_t cap_mb);
  ShadowStore(const ShadowStore&) = delete;
  ShadowStore& operator=(const ShadowStore&) = delete;

  // The byte cap the store evicts down to.
  int64_t CapBytes() const { return cap_bytes_; }

  void SetLayerChecker(LayerChecker checker);
  void SetRecencyFloor(int64_t turns);

  // Records (or replaces, keeping its age position) the original of a tool
  // result, then evicts while over the cap. Counts one store.
  void Store(std::string_view tool_use_id, std::string_view tool_name, std::string&& original,
             int64_t turn_index);
  // The same for an original the caller keeps: one the entry holds already
  // (an agent resends its history with every turn) is not copied again.
  void Store(std::string_view tool_use_id, std::string_view tool_name, std::string_view original,
             int64_t turn_index);
  void Store(std::string_view tool_use_id, std::string_view tool_name, const char* original,
             int64_t turn_index) {
    Store(tool_use_id, tool_name, std::string_view(original), turn_index);
  }
  // Counts one lookup.
  std::optional<ShadowEntry> Lookup(std::string_view tool_use_id) const;
  // The length of the original held for the id, without copying the entry;
  // counts one lookup.
  std::optional<int64_t> HeldBytes(std::string_view tool_use_id) const;
  bool HasEntries() const;
  std::optional<ShadowEntry> LookupByRef(std::string_view content_ref) const;
  // Empty when the id is not stored.
  std::string ContentRef(std::string_view tool_use_id) const;
  // Whether ContentRef is not empty.
  bool HoldsContent(std::string_view tool_use_id) const;
  // Number of entries and bytes of originals held.
  std::pair<int64_t, int64_t> Stats() const;
  std::vector<ShadowInventoryItem> Inventory() const;

  // The first mark of a key wins; an empty key is ignored.
  void MarkCollapsed(std::string_view key, std::string_view first_tool_use_id);
  std::optional<std::string> CollapsedFirst(std::string_view key) const;

  // Appends a recoverable offload record.
  void RecordOffload(std::string_view tool_use_id, std::string_view file_path,
                     std::string_view mechanism, int64_t source_turn);

  // Evicts entries older than `turn_index` unless the recency floor or the
  // checker spares them.
  void EvictOlderThan(int64_t turn_index);

  // Up to `count` entries most relevant to a sub-agent's task, best first;
  // with `eligible`, only entries whose tool-use id it accepts.
  std::vector<CulledShadowItem> CullForSubAgent(
      std::string_view task, int count,
      const std::function<bool(std::string_view tool_use_id)>& eligible = {}) const;

  // Store and lookup counts since the last drain; both reset.
  std::pair<int64_t, int64_t> DrainUtilisation();
  std::vector<OffloadedRead> DrainOffloads();
  std::vector<ShadowEvictionRecord> DrainEvictions();

 private:
  struct Slot {
    ShadowEntry entry;
    std::list<Slot*>::iterator order_pos;
  };

  // Under the exclusive lock.
  // Store's work; a null `original` keeps the one held.
  void Put(std::string_view tool_use_id, std::string_view tool_name, std::string* original,
           int64_t turn_index);
  void EvictBySize();
  void Evict(Slot* slot);
  int64_t NewestTurn() const;

  mutable std::shared_mutex mu_;
  // Map nodes never move, so the order list can point into them.
  base::StringMap<Slot> entries_;
  base::StringMap<std::string> by_ref_;
  std::list<Slot*> order_;  // oldest first
  std::map<int64_t, int64_t> turns_;  // turn index -> entries of that turn
  int64_t cap_bytes_ = 0;
  int64_t used_bytes_ = 0;
  std::map<std::string, std::string, std::less<>> collapsed_;
  LayerChecker checker_;
  int64_t recency_floor_ = 0;
  mutable std::atomic<int64_t> stores_{0};
  mutable std::atomic<int64_t> lookups_{0};
  std::vector<OffloadedRead> offloads_;
  std::vector<ShadowEvictionRecord> evictions_;
};

std::shared_ptr<ShadowStore> NewShadowStore(int64_t cap_mb);

}  // namespace vornami::optimize
