#include "optimize/shadow.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/text.h"
#include "logx/logx.h"

namespace vornami::optimize {

namespace {

constexpr int64_t kBytesPerMiB = 1048576;
constexpr size_t kCullPreviewThreshold = 2048;
constexpr size_t kCullPreviewBytes = 200;
constexpr size_t kCullWordWindow = 500;
constexpr size_t kCullMaxWords = 20;

bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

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
  while (start <= first.size()) {
    size_t end = first.find_first_of(" \t/\\", start);
    if (end == std::string_view::npos) end = first.size();
    std::string_view seg = first.substr(start, end - start);
    start = end + 1;
    if (seg.empty()) continue;
    if (seg.find('.') == std::string_view::npos && seg.size() <= 2) continue;
    // Lower-casing shrinks a text at most threefold (the Kelvin sign), so a
    // longer segment cannot occur in the task; skip the costly mapping.
    if (seg.size() > 3 * task.size()) continue;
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

void ShadowStore::SetLayerChecker(LayerChecker checker) {
  std::unique_lock lock(mu_);
  checker_ = std::move(checker);
}

void ShadowStore::SetRecencyFloor(int64_t turns) {
  std::unique_lock lock(mu_);
  recency_floor_ = turns;
}

void ShadowStore::Store(std::string_view tool_use_id, std::string_view tool_name,
                        std::string original, int64_t turn_index) {
  stores_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  std::string id(tool_use_id);
  std::list<std::string>::iterator pos;
  if (auto it = entries_.find(id); it != entries_.end()) {
    const ShadowEntry& old = it->second.entry;
    used_bytes_ -= old.OriginalLen;
    by_ref_.erase(old.ContentRef);
    if (--turns_[old.TurnIndex] == 0) turns_.erase(old.TurnIndex);
    pos = it->second.order_pos;
    entries_.erase(it);
  } else {
    pos = order_.insert(order_.end(), id);
  }
  ShadowEntry e{
      .ToolUseID = id,
      .ContentRef = "cr_" + id,
      .ToolName = std::string(tool_name),
      .Original = std::move(original),
      .OriginalLen = 0,
      .TurnIndex = turn_index,
      .StoredAt = std::chrono::system_clock::now(),
  };
  e.OriginalLen = static_cast<int64_t>(e.Original.size());
  used_bytes_ += e.OriginalLen;
  by_ref_[e.ContentRef] = id;
  ++turns_[turn_index];
  entries_.emplace(id, Slot{std::move(e), pos});
  EvictBySize();
}

int64_t ShadowStore::NewestTurn() const { return turns_.empty() ? 0 : turns_.rbegin()->first; }

void ShadowStore::Evict(std::unordered_map<std::string, Slot>::iterator it) {
  const ShadowEntry& e = it->second.entry;
  evictions_.push_back({.ToolUseID = e.ToolUseID, .ToolName = e.ToolName, .TurnIndex = e.TurnIndex});
  used_bytes_ -= e.OriginalLen;
  by_ref_.erase(e.ContentRef);
  if (--turns_[e.TurnIndex] == 0) turns_.erase(e.TurnIndex);
  order_.erase(it->second.order_pos);
  entries_.erase(it);
}

void ShadowStore::EvictBySize() {
  if (used_bytes_ <= cap_bytes_) return;
  const int64_t newest = NewestTurn();
  // Pass 1 spares recent entries, pass 2 no longer does, pass 3 (only reached
  // when a checker spared everything) ignores the checker too: without it a
  // session whose layers never cover its entries would grow without bound.
  int pass = 1;
  while (used_bytes_ > cap_bytes_ && !order_.empty()) {
    bool evicted = false;
    for (const auto& id : order_) {
      auto it = entries_.find(id);
      const ShadowEntry& e = it->second.entry;
      if (pass == 1 && recency_floor_ >= 1 && e.TurnIndex > newest - recency_floor_) continue;
      if (pass < 3 && checker_ && !checker_(e.ContentRef)) continue;
      Evict(it);
      evicted = true;
      break;
    }
    if (evicted) continue;
    if (pass == 1) {
      pass = 2;
    } else if (pass == 2 && checker_) {
      pass = 3;
      logx::Debugf("[optimize] shadow store over its cap of {} bytes with every entry spared — evicting oldest",
                   cap_bytes_);
    } else {
      break;
    }
  }
}

std::optional<ShadowEntry> ShadowStore::Lookup(std::string_view tool_use_id) const {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(tool_use_id));
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

bool ShadowStore::HasEntries() const {
  std::shared_lock lock(mu_);
  return !entries_.empty();
}

std::optional<ShadowEntry> ShadowStore::LookupByRef(std::string_view content_ref) const {
  std::shared_lock lock(mu_);
  auto ref = by_ref_.find(std::string(content_ref));
  if (ref == by_ref_.end()) return std::nullopt;
  auto it = entries_.find(ref->second);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

std::string ShadowStore::ContentRef(std::string_view tool_use_id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(tool_use_id));
  return it == entries_.end() ? std::string() : it->second.entry.ContentRef;
}

std::pair<int64_t, int64_t> ShadowStore::Stats() const {
  std::shared_lock lock(mu_);
  return {static_cast<int64_t>(entries_.size()), used_bytes_};
}

std::vector<ShadowInventoryItem> ShadowStore::Inventory() const {
  std::shared_lock lock(mu_);
  std::vector<ShadowInventoryItem> out;
  out.reserve(order_.size());
  for (const auto& id : order_) {
    const ShadowEntry& e = entries_.at(id).entry;
    out.push_back({.ToolUseID = e.ToolUseID, .ContentRef = e.ContentRef, .ToolName = e.ToolName,
                   .Size = e.OriginalLen});
  }
  return out;
}

void ShadowStore::MarkCollapsed(std::string_view key, std::string_view first_tool_use_id) {
  if (key.empty()) return;
  std::unique_lock lock(mu_);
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

void ShadowStore::EvictOlderThan(int64_t turn_index) {
  std::unique_lock lock(mu_);
  const int64_t newest = NewestTurn();
  for (auto pos = order_.begin(); pos != order_.end();) {
    auto it = entries_.find(*pos);
    ++pos;  // Evict erases the current position
    const ShadowEntry& e = it->second.entry;
    if (e.TurnIndex >= turn_index) continue;
    if (recency_floor_ > 0 && e.TurnIndex > newest - recency_floor_) continue;
    if (checker_ && !checker_(e.ContentRef)) continue;
    Evict(it);
  }
}

std::vector<CulledShadowItem> ShadowStore::CullForSubAgent(std::string_view task, int count) const {
  std::shared_lock lock(mu_);
  std::vector<CulledShadowItem> out;
  if (entries_.empty() || count <= 0) return out;
  const std::string lowered = base::ToLower(task);
  const int64_t newest = NewestTurn();
  std::vector<std::pair<double, const ShadowEntry*>> scored;
  scored.reserve(order_.size());
  for (const auto& id : order_) {
    const ShadowEntry& e = entries_.at(id).entry;
    double score = PathHitScore(e, lowered) + KindScore(e.ToolName);
    if (newest > 0) score += static_cast<double>(e.TurnIndex) / static_cast<double>(newest);
    score += SharedWordScore(e, lowered);
    scored.emplace_back(score, &e);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (scored.size() > static_cast<size_t>(count)) scored.resize(static_cast<size_t>(count));
  for (const auto& [score, e] : scored) {
    std::string content = e->Original.size() > kCullPreviewThreshold
                              ? e->Original.substr(0, kCullPreviewBytes) + "..."
                              : e->Original;
    out.push_back({.ToolUseID = e->ToolUseID, .ContentRef = e->ContentRef, .ToolName = e->ToolName,
                   .Size = e->OriginalLen, .Content = std::move(content), .Score = score});
  }
  return out;
}

std::pair<int64_t, int64_t> ShadowStore::DrainUtilisation() {
  return {stores_.exchange(0), lookups_.exchange(0)};
}

std::vector<OffloadedRead> ShadowStore::DrainOffloads() {
  std::unique_lock lock(mu_);
  return std::exchange(offloads_, {});
}

std::vector<ShadowEvictionRecord> ShadowStore::DrainEvictions() {
  std::unique_lock lock(mu_);
  return std::exchange(evictions_, {});
}

ShadowDrain DrainShadowForRun(ShadowStore& store) {
  auto [stores, lookups] = store.DrainUtilisation();
  return ShadowDrain{.Stores = stores,
                     .Lookups = lookups,
                     .Offloads = store.DrainOffloads(),
                     .Evictions = store.DrainEvictions()};
}

namespace shadow {

void Store(ShadowStore* s, std::string_view tool_use_id, std::string_view tool_name,
           std::string original, int64_t turn_index) {
  if (s != nullptr) s->Store(tool_use_id, tool_name, std::move(original), turn_index);
}
std::optional<ShadowEntry> Lookup(const ShadowStore* s, std::string_view tool_use_id) {
  return s != nullptr ? s->Lookup(tool_use_id) : std::nullopt;
}
bool HasEntries(const ShadowStore* s) { return s != nullptr && s->HasEntries(); }
std::optional<ShadowEntry> LookupByRef(const ShadowStore* s, std::string_view content_ref) {
  return s != nullptr ? s->LookupByRef(content_ref) : std::nullopt;
}
std::string ContentRef(const ShadowStore* s, std::string_view tool_use_id) {
  return s != nullptr ? s->ContentRef(tool_use_id) : std::string();
}
std::pair<int64_t, int64_t> Stats(const ShadowStore* s) {
  return s != nullptr ? s->Stats() : std::pair<int64_t, int64_t>{0, 0};
}
std::vector<ShadowInventoryItem> Inventory(const ShadowStore* s) {
  return s != nullptr ? s->Inventory() : std::vector<ShadowInventoryItem>{};
}
void MarkCollapsed(ShadowStore* s, std::string_view key, std::string_view first_tool_use_id) {
  if (s != nullptr) s->MarkCollapsed(key, first_tool_use_id);
}
std::optional<std::string> CollapsedFirst(const ShadowStore* s, std::string_view key) {
  return s != nullptr ? s->CollapsedFirst(key) : std::nullopt;
}
void RecordOffload(ShadowStore* s, std::string_view tool_use_id, std::string_view file_path,
                   std::string_view mechanism, int64_t source_turn) {
  if (s != nullptr) s->RecordOffload(tool_use_id, file_path, mechanism, source_turn);
}
void SetRecencyFloor(ShadowStore* s, int64_t turns) {
  if (s != nullptr) s->SetRecencyFloor(turns);
}
void EvictOlderThan(ShadowStore* s, int64_t turn_index) {
  if (s != nullptr) s->EvictOlderThan(turn_index);
}
std::vector<CulledShadowItem> CullForSubAgent(const ShadowStore* s, std::string_view task,
                                              int count) {
  return s != nullptr ? s->CullForSubAgent(task, count) : std::vector<CulledShadowItem>{};
}

}  // namespace shadow

}  // namespace vornami::optimize
