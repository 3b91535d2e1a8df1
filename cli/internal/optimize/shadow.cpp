/*
 * Keeps the original text of tool results in memory, up to a cap in bytes, so that shortened
 * results can be looked up again. Both Store overloads end in Put, which updates the entry, the
 * age order, the reference index, the per-turn counts and the byte total together, then evicts
 * until the total fits. Evictions, offloads and usage counts pile up until DrainShadowForRun
 * collects them. Public methods take the lock, shared for reading and exclusive for changes; Put,
 * Evict, EvictBySize and NewestTurn expect the caller to hold it.
 */
#include "optimize/shadow.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/text.h"
#include "logx/logx.h"

namespace vornami::optimize {

namespace {

constexpr int64_t kBytesPerMiB = 1048576;
// An original of exactly 2048 bytes is still handed over whole; a longer one is cut to its first
// 200 bytes plus "...".
constexpr size_t kCullPreviewThreshold = 2048;
constexpr size_t kCullPreviewBytes = 200;
// Counted in bytes, not words, so the last word in the window may be cut short.
constexpr size_t kCullWordWindow = 500;
constexpr size_t kCullMaxWords = 20;

bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strips the ends only: "(main.go)," becomes "main.go". The result points into the argument, and a
// word made only of these characters becomes empty.
std::string_view TrimWordPunct(std::string_view w) {
  constexpr std::string_view kCut = ".,;:(){}[]\"'`";
  while (!w.empty() && kCut.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && kCut.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

// +3 when the lower-cased task names a path segment of a Read result's first line.
double PathHitScore(const ShadowEntry& e, std::string_view task) {
  if (e.ToolName != "Read") return 0;
  std::string_view first = e.Original;
  if (auto nl = first.find('\n'); nl != std::string_view::npos && nl > 0) first = first.substr(0, nl);
  size_t start = 0;
  // For "src/a.go" the segments are "src" (0 to 3) and "a.go" (4 to 8); start then becomes 9, past
  // the size of 8, and the loop ends.
  while (start <= first.size()) {
    size_t end = first.find_first_of(" \t/\\", start);
    if (end == std::string_view::npos) end = first.size();
    std::string_view seg = first.substr(start, end - start);
    start = end + 1;
    if (seg.empty()) continue;
    // Very short names would turn up inside almost any task, so up to two bytes count only with a
    // dot among them.
    if (seg.find('.') == std::string_view::npos && seg.size() <= 2) continue;
    // Lower-casing shrinks a text at most threefold (the Kelvin sign), so a
    // longer segment cannot occur in the task; skip the costly mapping.
    if (seg.size() > 3 * task.size()) continue;
    // The caller has already lower-cased the task. This is a substring test, and the first hit
    // ends the search, so several matching segments still score 3.
    if (task.find(base::ToLower(seg)) != std::string_view::npos) return 3;
  }
  return 0;
}

double KindScore(std::string_view tool) {
  if (tool == "Glob") return 1;
  if (tool == "Grep") return 1.5;
  if (tool == "Read") return 2;
  return 0.5;
}

// Adds 0.5 for each distinct word the task contains. With the task "fix parser.go error", the text
// "Error: error in parser.go" scores 1: "error" counts once, "in" is too short and "parser.go"
// counts. Twenty words at most give 10, more than the other parts of the score together.
double SharedWordScore(const ShadowEntry& e, std::string_view task) {
  std::string_view head = std::string_view(e.Original).substr(0, kCullWordWindow);
  std::set<std::string> seen;
  double score = 0;
  size_t i = 0;
  while (i < head.size() && seen.size() < kCullMaxWords) {
    while (i < head.size() && IsFieldSpace(head[i])) ++i;
    size_t j = i;
    while (j < head.size() && !IsFieldSpace(head[j])) ++j;
    std::string_view word = TrimWordPunct(head.substr(i, j - i));
    i = j;
    if (word.size() <= 3) continue;
    std::string lower = base::ToLower(word);
    // Words the task lacks also use up the limit of twenty.
    if (!seen.insert(lower).second) continue;
    if (task.find(lower) != std::string_view::npos) score += 0.5;
  }
  return score;
}

}  // namespace

ShadowStore::ShadowStore(int64_t cap_mb) : cap_bytes_(cap_mb * kBytesPerMiB) {}

std::shared_ptr<ShadowStore> NewShadowStore(int64_t cap_mb) {
  return std::make_shared<ShadowStore>(cap_mb);
}

// The checker returns true for a reference whose entry may go; without one, every entry may. It is
// called with the store's lock held, so it must not call back into the store.
void ShadowStore::SetLayerChecker(LayerChecker checker) {
  std::unique_lock lock(mu_);
  checker_ = std::move(checker);
}

// With a floor of 3 and a newest turn of 10, turns 8 to 10 count as recent. A floor below 1 spares
// nothing.
void ShadowStore::SetRecencyFloor(int64_t turns) {
  std::unique_lock lock(mu_);
  recency_floor_ = turns;
}

void ShadowStore::Store(std::string_view tool_use_id, std::string_view tool_name,
                        std::string&& original, int64_t turn_index) {
  stores_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  Put(tool_use_id, tool_name, &original, turn_index);
}

void ShadowStore::Store(std::string_view tool_use_id, std::string_view tool_name,
                        std::string_view original, int64_t turn_index) {
  stores_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(tool_use_id);
      it != entries_.end() && it->second.entry.Original == original) {
    // The same text is already held, so null tells Put to keep it and no copy is made. Tool name,
    // turn and time are still refreshed.
    Put(tool_use_id, tool_name, nullptr, turn_index);
    return;
  }
  std::string copy(original);
  Put(tool_use_id, tool_name, &copy, turn_index);
}

// A null original keeps the text already in the entry, so it may be passed only for an id that
// exists.
void ShadowStore::Put(std::string_view tool_use_id, std::string_view tool_name, std::string* original,
                      int64_t turn_index) {
  std::string id(tool_use_id);
  auto [it, created] = entries_.try_emplace(id);
  // order_ keeps the address of this slot, so entries_ must not move its elements when others are
  // added or erased.
  Slot& slot = it->second;
  ShadowEntry& e = slot.entry;
  if (created) {
    slot.order_pos = order_.insert(order_.end(), &slot);
    e.ToolUseID = id;
    e.ContentRef = "cr_" + id;
  } else {
    // A replacement keeps the entry's place in the age order.
    used_bytes_ -= e.OriginalLen;
    // Must run before TurnIndex is overwritten below. Dropping a turn whose count reaches zero
    // keeps NewestTurn from reporting a turn without entries.
    if (--turns_[e.TurnIndex] == 0) turns_.erase(e.TurnIndex);
  }
  e.ToolName = std::string(tool_name);
  if (original != nullptr) e.Original = std::move(*original);
  e.OriginalLen = static_cast<int64_t>(e.Original.size());
  e.TurnIndex = turn_index;
  e.StoredAt = std::chrono::system_clock::now();
  used_bytes_ += e.OriginalLen;
  by_ref_[e.ContentRef] = id;
  ++turns_[turn_index];
  // Comes last because eviction relies on complete totals and indexes. It may remove the entry
  // just stored, and does so whenever that entry alone exceeds the cap, so slot and e must not be
  // used afterwards.
  EvictBySize();
}

// The highest turn held, which need not be that of the last entry stored; 0 for an empty store.
int64_t ShadowStore::NewestTurn() const { return turns_.empty() ? 0 : turns_.rbegin()->first; }

void ShadowStore::Evict(Slot* slot) {
  const ShadowEntry& e = slot->entry;
  evictions_.push_back({.ToolUseID = e.ToolUseID, .ToolName = e.ToolName, .TurnIndex = e.TurnIndex});
  used_bytes_ -= e.OriginalLen;
  by_ref_.erase(e.ContentRef);
  if (--turns_[e.TurnIndex] == 0) turns_.erase(e.TurnIndex);
  order_.erase(slot->order_pos);
  // Copied because erasing the entry destroys the string that e refers to. The slot is gone after
  // the next line.
  std::string id = e.ToolUseID;
  entries_.erase(id);
}

void ShadowStore::EvictBySize() {
  if (used_bytes_ <= cap_bytes_) return;
  // Read once, so the span of recent turns does not shift when the newest entries themselves are
  // evicted.
  const int64_t newest = NewestTurn();
  // The first pass spares recent entries, the second no longer does; both
  // spare what the checker keeps. One scan finds the choice of either pass
  // (the oldest entry that is neither recent nor kept, else the oldest not
  // kept). When the checker keeps everything, the oldest entry goes anyway:
  // otherwise a session whose layers never cover its entries would grow
  // without bound.
  bool second_pass = false;
  bool logged = false;
  // Three entries of 409600 bytes make 1228800, over a 1 MiB cap of 1048576. If the checker keeps
  // the oldest and releases the other two, the second oldest goes, and 819200 bytes remain.
  while (used_bytes_ > cap_bytes_ && !order_.empty()) {
    Slot* first_pass_pick = nullptr;
    Slot* second_pass_pick = nullptr;
    for (Slot* slot : order_) {
      const ShadowEntry& e = slot->entry;
      if (checker_ && !checker_(e.ContentRef)) continue;
      if (second_pass_pick == nullptr) second_pass_pick = slot;
      // Once the second pass has begun, the first entry the checker releases is taken, whatever
      // its turn.
      if (second_pass || recency_floor_ < 1 || e.TurnIndex <= newest - recency_floor_) {
        first_pass_pick = slot;
        break;
      }
    }
    if (first_pass_pick != nullptr) {
      Evict(first_pass_pick);
      continue;
    }
    // Stays set for the rest of the call: newest is fixed, so no recent entry can become old
    // enough meanwhile.
    second_pass = true;
    if (second_pass_pick != nullptr) {
      Evict(second_pass_pick);
      continue;
    }
    if (!logged) {
      logx::Debugf("[optimize] shadow store over its cap of {} bytes with every entry kept — evicting oldest",
                   cap_bytes_);
      logged = true;
    }
    Evict(order_.front());
  }
}

std::optional<ShadowEntry> ShadowStore::Lookup(std::string_view tool_use_id) const {
  // Misses count as well. HeldBytes adds to the same counter, but LookupByRef does not.
  lookups_.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock lock(mu_);
  auto it = entries_.find(tool_use_id);
  if (it == entries_.end()) return std::nullopt;
  // Returned as a copy, so the caller can go on using it after the entry is evicted.
  return it->second.entry;
}

// Gives the size without copying the text, which may be large.
std::optional<int64_t> ShadowStore::HeldBytes(std::string_view tool_use_id) const {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock lock(mu_);
  auto it = entries_.find(tool_use_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry.OriginalLen;
}

bool ShadowStore::HasEntries() const {
  std::shared_lock lock(mu_);
  return !entries_.empty();
}

std::optional<ShadowEntry> ShadowStore::LookupByRef(std::string_view content_ref) const {
  std::shared_lock lock(mu_);
  auto ref = by_ref_.find(content_ref);
  if (ref == by_ref_.end()) return std::nullopt;
  auto it = entries_.find(ref->second);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

std::string ShadowStore::ContentRef(std::string_view tool_use_id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(tool_use_id);
  return it == entries_.end() ? std::string() : it->second.entry.ContentRef;
}

bool ShadowStore::HoldsContent(std::string_view tool_use_id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(tool_use_id);
  return it != entries_.end() && !it->second.entry.ContentRef.empty();
}

std::pair<int64_t, int64_t> ShadowStore::Stats() const {
  std::shared_lock lock(mu_);
  return {static_cast<int64_t>(entries_.size()), used_bytes_};
}

// Listed in age order, oldest first; storing an id again does not move it.
std::vector<ShadowInventoryItem> ShadowStore::Inventory() const {
  std::shared_lock lock(mu_);
  std::vector<ShadowInventoryItem> out;
  out.reserve(order_.size());
  for (const Slot* slot : order_) {
    const ShadowEntry& e = slot->entry;
    out.push_back({.ToolUseID = e.ToolUseID, .ContentRef = e.ContentRef, .ToolName = e.ToolName,
                   .Size = e.OriginalLen});
  }
  return out;
}

void ShadowStore::MarkCollapsed(std::string_view key, std::string_view first_tool_use_id) {
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  // The first id recorded for a key stays. Evicting an entry leaves these records alone, so the id
  // may name a result no longer held.
  if (collapsed_.find(key) != collapsed_.end()) return;
  collapsed_.emplace(std::string(key), std::string(first_tool_use_id));
}

std::optional<std::string> ShadowStore::CollapsedFirst(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = collapsed_.find(key);
  if (it == collapsed_.end()) return std::nullopt;
  return it->second;
}

void ShadowStore::RecordOffload(std::string_view tool_use_id, std::string_view file_path,
                                std::string_view mechanism, int64_t source_turn) {
  std::unique_lock lock(mu_);
  offloads_.push_back({.ToolUseID = std::string(tool_use_id),
                       .FilePath = std::string(file_path),
                       .Mechanism = std::string(mechanism),
                       .SourceTurn = source_turn,
                       .Recoverable = true});
}

// Removes entries from turns before turn_index, unless they are recent or the checker keeps them.
// With turn_index 8, newest turn 10 and a floor of 5, only turns up to 5 qualify. Unlike
// EvictBySize, it never overrides either rule.
void ShadowStore::EvictOlderThan(int64_t turn_index) {
  std::unique_lock lock(mu_);
  const int64_t newest = NewestTurn();
  for (auto pos = order_.begin(); pos != order_.end();) {
    Slot* slot = *pos;
    ++pos;  // Evict erases the current position
    const ShadowEntry& e = slot->entry;
    if (e.TurnIndex >= turn_index) continue;
    if (recency_floor_ > 0 && e.TurnIndex > newest - recency_floor_) continue;
    if (checker_ && !checker_(e.ContentRef)) continue;
    Evict(slot);
  }
}

// Ranks the eligible entries against the task and returns the best count of them. eligible runs
// under the store's lock, so it must not call the store.
std::vector<CulledShadowItem> ShadowStore::CullForSubAgent(
    std::string_view task, int count,
    const std::function<bool(std::string_view tool_use_id)>& eligible) const {
  std::shared_lock lock(mu_);
  std::vector<CulledShadowItem> out;
  if (entries_.empty() || count <= 0) return out;
  const std::string lowered = base::ToLower(task);
  const int64_t newest = NewestTurn();
  // The pointers lead into entries_ and hold only while the lock is kept; the results below are
  // copies.
  std::vector<std::pair<double, const ShadowEntry*>> scored;
  scored.reserve(order_.size());
  for (const Slot* slot : order_) {
    const ShadowEntry& e = slot->entry;
    if (eligible && !eligible(e.ToolUseID)) continue;
    double score = PathHitScore(e, lowered) + KindScore(e.ToolName);
    // Newer entries gain up to 1, and the check avoids dividing by zero. A Read with a path hit,
    // from turn 5 of 10, sharing two words, scores 3 + 2 + 0.5 + 1 = 6.5.
    if (newest > 0) score += static_cast<double>(e.TurnIndex) / static_cast<double>(newest);
    score += SharedWordScore(e, lowered);
    scored.emplace_back(score, &e);
  }
  // Stable, so entries with equal scores stay in age order, the older first.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (scored.size() > static_cast<size_t>(count)) scored.resize(static_cast<size_t>(count));
  for (const auto& [score, e] : scored) {
    std::string content = e->Original.size() > kCullPreviewThreshold
                              ? e->Original.substr(0, kCullPreviewBytes) + "..."
                              : e->Original;
    // Size is the full length of the original even when Content is only a preview.
    out.push_back({.ToolUseID = e->ToolUseID, .ContentRef = e->ContentRef, .ToolName = e->ToolName,
                   .Size = e->OriginalLen, .Content = std::move(content), .Score = score});
  }
  return out;
}

std::pair<int64_t, int64_t> ShadowStore::DrainUtilisation() {
  // Each counter is read and reset in one step, but the two are not taken together: a call
  // arriving in between may be counted in the next drain.
  return {stores_.exchange(0), lookups_.exchange(0)};
}

std::vector<OffloadedRead> ShadowStore::DrainOffloads() {
  std::unique_lock lock(mu_);
  // Hands over the list and leaves an empty one, so each record is reported once.
  return std::exchange(offloads_, {});
}

std::vector<ShadowEvictionRecord> ShadowStore::DrainEvictions() {
  std::unique_lock lock(mu_);
  return std::exchange(evictions_, {});
}

// Takes the lock separately for each list. A record added by another thread meanwhile lands in
// this drain or the next and is not lost.
ShadowDrain DrainShadowForRun(ShadowStore& store) {
  auto [stores, lookups] = store.DrainUtilisation();
  return ShadowDrain{.Stores = stores,
                     .Lookups = lookups,
                     .Offloads = store.DrainOffloads(),
                     .Evictions = store.DrainEvictions()};
}

}  // namespace vornami::optimize
