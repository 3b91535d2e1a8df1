// Stale-context pruning: results that a later call made stale (the same file
// range read again, a range that a later read covers, a file edited, written
// or read again later, the same search repeated) and old long results give
// way to one-line notes; and the long texts of old assistant messages keep
// only their beginning and end.
#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/shadow.h"

namespace vornami::optimize {

namespace {

constexpr int64_t kToEnd = std::numeric_limits<int64_t>::max();

int RecentMessages(int tier) { return tier == 2 ? 6 : tier == 3 ? 4 : 8; }
size_t SizeLimit(int tier) { return tier == 2 ? 1500 : tier == 3 ? 1000 : 2000; }

int64_t RangeEnd(int64_t offset, int64_t limit) {
  if (limit == 0) return kToEnd;
  int64_t end = 0;
  if (__builtin_add_overflow(offset, limit, &end)) return limit > 0 ? kToEnd - 1 : offset;
  return end;
}

// The file part of a path: after the last "/" or "\".
std::string_view FileName(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Ranges of a file read later, kept as the ones no other covers: sorted by
// offset, their ends rise too, so the read with the largest offset not above
// a range's offset has the largest end among those and decides coverage.
class LaterRanges {
 public:
  bool Covers(int64_t offset, int64_t end) const {
    auto it = ranges_.upper_bound(offset);
    if (it == ranges_.begin()) return false;
    return std::prev(it)->second >= end;
  }
  void Add(int64_t offset, int64_t end) {
    if (Covers(offset, end)) return;
    auto it = ranges_.lower_bound(offset);
    while (it != ranges_.end() && it->second <= end) it = ranges_.erase(it);
    ranges_.emplace(offset, end);
  }

 private:
  std::map<int64_t, int64_t> ranges_;
};

struct ReadEntry {
  size_t msg = 0;
  size_t block = 0;
  std::string id;
  int64_t offset = 0;
  int64_t limit = 0;
  bool subsumed = false;
};

// Marks every read that a read of a later message covers; one walk from the
// newest read back.
void MarkSubsumed(std::vector<ReadEntry>& reads) {
  LaterRanges later;
  size_t k = reads.size();
  while (k > 0) {
    size_t group = k;
    while (group > 0 && reads[group - 1].msg == reads[k - 1].msg) --group;
    for (size_t e = group; e < k; ++e) {
      reads[e].subsumed = later.Covers(reads[e].offset, RangeEnd(reads[e].offset, reads[e].limit));
    }
    for (size_t e = group; e < k; ++e) later.Add(reads[e].offset, RangeEnd(reads[e].offset, reads[e].limit));
    k = group;
  }
}

}  // namespace

std::string extractToolTarget(History& h, std::string_view id, std::string_view name,
                              bool enhanced, bool as_sent) {
  auto input = h.Input(id, as_sent);
  if (!input) return "";
  const base::json::RawObject* in = &*input;
  if (name == "Read" || name == "read") {
    std::string path = extractInputString(in, {"file_path", "path"});
    if (path.empty()) return "";
    return fmt::format("Read:{}:{}:{}", path, extractInputInt(in, "offset", 0),
                       extractInputInt(in, "limit", 0));
  }
  if (name == "Edit" || name == "edit" || name == "Write" || name == "write") {
    std::string path = extractInputString(in, {"file_path"});
    if (path.empty()) return "";
    return fmt::format("{}:{}", name[0] == 'E' || name[0] == 'e' ? "Edit" : "Write", path);
  }
  if (name == "Glob" || name == "glob" || name == "Grep" || name == "grep") {
    if (!enhanced) return "";
    std::string pattern = extractInputString(in, {"pattern"});
    if (pattern.empty()) return "";
    return fmt::format("{}:{}:{}", name[1] == 'l' ? "Glob" : "Grep", pattern,
                       extractInputString(in, {"path"}));
  }
  return "";
}

std::string extractTargetLabel(std::string_view key) {
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  std::string_view rest = key.substr(colon + 1);
  if (key.starts_with("Read:")) {
    size_t last = rest.rfind(':');
    if (last != std::string_view::npos && last > 0) {
      size_t before = rest.rfind(':', last - 1);
      if (before != std::string_view::npos && before > 0) return std::string(rest.substr(0, before));
    }
  }
  return std::string(rest);
}

void pruneStaleContext(History& h, bool enhanced, ShadowStore* store, int tier) {
  const size_t n = h.size();
  if (n <= 8) return;

  // Index: the target key of every result, the latest message of each key,
  // and the reads of each file in message order.
  std::vector<std::vector<std::string>> keys(n);
  std::unordered_map<std::string, size_t> latest;
  std::unordered_map<std::string, std::vector<ReadEntry>> reads;
  std::vector<std::string> read_paths;  // in first-seen order
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    std::string key = extractToolTarget(h, b.tool_use_id, h.ToolName(b.tool_use_id), enhanced);
    if (key.empty()) return;
    latest[key] = i;
    if (key.starts_with("Read:")) {
      auto input = h.Input(b.tool_use_id);
      std::string path = extractInputString(input, {"file_path", "path"});
      auto& list = reads[path];
      if (list.empty()) read_paths.push_back(path);
      const base::json::RawObject* in = &*input;
      list.push_back(ReadEntry{.msg = i,
                               .block = j,
                               .id = b.tool_use_id,
                               .offset = extractInputInt(in, "offset", 0),
                               .limit = extractInputInt(in, "limit", 0)});
    }
    if (keys[i].empty()) keys[i].resize(h.Blocks(i)->size());
    keys[i][j] = std::move(key);
  });

  // A text that carries a shadow reference was stored under its id when it
  // was cut, and that first full text stays; but a note that points at
  // another id (a linked stub) is stored when nothing is, so the reference
  // written now is never empty.
  auto keep_original = [&](size_t i, size_t j, std::string_view id, std::string_view name) {
    if (store == nullptr) return;
    auto text = h.ContentText(i, j);
    if (text && (text->find(kShadowRefMarker) == std::string::npos || !shadowHolds(store, id))) {
      store->Store(id, name, std::move(*text), static_cast<int64_t>(i));
    }
  };

  // Duplicate reads, over the whole history: of the reads of one range, the
  // last stays.
  std::unordered_map<std::string, size_t> newest_read_msg;
  std::vector<std::vector<char>> subsumed(n);
  for (const auto& path : read_paths) {
    auto& list = reads[path];
    newest_read_msg[path] = list.back().msg;
    MarkSubsumed(list);
    for (const auto& e : list) {
      if (subsumed[e.msg].empty()) subsumed[e.msg].resize(keys[e.msg].size(), 0);
      subsumed[e.msg][e.block] = e.subsumed;
    }
    if (list.size() < 2) continue;
    std::map<std::pair<int64_t, int64_t>, size_t> last_of_range;
    for (size_t k = 0; k < list.size(); ++k) last_of_range[{list[k].offset, list[k].limit}] = k;
    for (size_t k = 0; k < list.size(); ++k) {
      const ReadEntry& e = list[k];
      if (last_of_range[{e.offset, e.limit}] == k) continue;
      const std::string note =
          fmt::format("[Duplicate read of {} — content unchanged, see later turn]", FileName(path));
      if (putNote(h, store, e.msg, e.block, e.id, note,
                  [&] { keep_original(e.msg, e.block, e.id, "Read"); }) &&
          store != nullptr) {
        store->RecordOffload(e.id, path, kOffloadDuplicate, static_cast<int64_t>(e.msg));
      }
    }
  }

  // Superseded and old long results, outside the recent messages (there are
  // more than 8 messages, and at most 8 recent ones).
  const size_t recent = static_cast<size_t>(RecentMessages(tier));
  const size_t size_limit = SizeLimit(tier);
  h.ForEachResult(
      [&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
        const std::string id = b.tool_use_id;
        const std::string& name = h.ToolName(id);
        static const std::string kNoKey;
        const std::string& key = keys[i].empty() ? kNoKey : keys[i][j];
        bool superseded = false;
        if (!key.empty()) {
          if (key.starts_with("Read:")) {
            superseded = !subsumed[i].empty() && subsumed[i][j];
          } else {
            superseded = latest[key] > i;
          }
          if (!superseded && (key.starts_with("Write:") || key.starts_with("Edit:"))) {
            auto it = newest_read_msg.find(key.substr(key.find(':') + 1));
            superseded = it != newest_read_msg.end() && it->second > i;
          }
        }
        if (superseded) {
          const std::string label = extractTargetLabel(key);
          const std::string note = fmt::format("[Previously {} {} — superseded by later call]",
                                               base::ToLower(name), label);
          if (putNote(h, store, i, j, id, note, [&] { keep_original(i, j, id, name); }) &&
              store != nullptr && isReadTool(name)) {
            store->RecordOffload(id, label, kOffloadPruned, static_cast<int64_t>(i));
          }
          return;
        }
        const std::string* text = h.ContentTextRef(i, j);
        if (!text || text->size() <= size_limit) return;
        const std::string note = fmt::format("[Previous {} result — {} lines]", name, lineCount(*text));
        if (putNote(h, store, i, j, id, note, [&] { keep_original(i, j, id, name); }) &&
            store != nullptr && isReadTool(name)) {
          store->RecordOffload(id, readPath(h, id), kOffloadPruned, static_cast<int64_t>(i));
        }
      },
      0, n - recent);
  h.Flush();
}

void trimOldAssistantMessages(History& h, int64_t keep, int tier) {
  const auto n = static_cast<int64_t>(h.size());
  // `keep` comes from the settings file: any value, so bound it before
  // doubling (an overflow would walk past the end of the list).
  keep = std::clamp<int64_t>(keep, 0, n);
  if (n <= 2 * keep) return;
  const size_t edge = tier == 2 || tier == 3 ? 400 : 800;
  const size_t min_len = 2 * edge + 100;
  for (int64_t m = 0; m < n - 2 * keep; ++m) {
    const auto i = static_cast<size_t>(m);
    if (!h.IsAssistant(i)) continue;
    const ContentBlocks* blocks = h.Blocks(i);
    if (blocks == nullptr) continue;
    for (size_t j = 0; j < blocks->size(); ++j) {
      const auto& b = (*blocks)[j];
      if (b.type != "text") continue;
      std::string text = b.text;
      if (text.empty()) text = base::json::DecodeString(b.content.text()).value_or("");
      if (text.size() < min_len) continue;
      std::string trimmed = text.substr(0, edge);
      trimmed += fmt::format("\n[... reasoning trimmed — {} tokens ...]\n", (text.size() - 2 * edge) / 4);
      trimmed += text.substr(text.size() - edge);
      auto& block = h.Edit(i, j);
      block.text = std::move(trimmed);
      block.content = {};
    }
  }
  h.Flush();
}

}  // namespace vornami::optimize
