// File reads: the agent's "unchanged" replies linked to the real read, older
// reads of one file merged into one block, and structure maps in front of
// long reads.
#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/shadow.h"
#include "optimize/structure_map.h"

namespace vornami::optimize {

namespace {

// Per file path, in the order the paths first appear.
template <class T>
class ByPath {
 public:
  // A new path takes the next position in items_, a known one keeps its own. Adding a path can
  // move the items, so a returned reference must not be used after a call with another new path.
  T& operator[](const std::string& path) {
    auto [it, inserted] = index_.try_emplace(path, items_.size());
    if (inserted) items_.emplace_back(path, T{});
    return items_[it->second].second;
  }
  // Walks the vector and not the hash map, so the passes spend room and record offloads in a
  // stable order.
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, T>> items_;
};

}  // namespace

// Gathers the stubs and the last real read of each path in one walk, then rewrites, so a stub may
// link to a read that comes after it. Returns how many stubs were replaced. Without a store the
// link would have nothing to restore from, so nothing is done.
int64_t linkUnchangedStubs(History& h, ShadowStore* store) {
  if (store == nullptr || h.size() == 0) return 0;
  struct Stub {
    size_t msg = 0;
    size_t block = 0;
    std::string id;
  };
  struct Reads {
    std::vector<Stub> stubs;
    std::optional<Stub> real;  // the last real read
    const std::string* real_text = nullptr;  // the view's, lives as long
  };
  ByPath<Reads> paths;
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    if (!isReadTool(h.ToolName(b.tool_use_id))) return;
    std::string path = readPath(h, b.tool_use_id);
    if (path.empty()) return;
    const std::string* text = h.ContentTextRef(i, j);
    if (!text) return;
    // A text with a shadow reference but no stub marker is neither a stub nor a real read: it is
    // already cut, and must not become the full text that links lead to.
    if (text->find(kUnchangedStubMarker) != std::string::npos) {
      paths[path].stubs.push_back({i, j, b.tool_use_id});
    } else if (text->find(kShadowRefMarker) == std::string::npos) {
      Reads& r = paths[path];
      r.real = Stub{i, j, b.tool_use_id};
      r.real_text = text;
    }
  });

  int64_t linked = 0;
  for (auto& [path, r] : paths) {
    // With no real read left to point at, the stubs keep their own words.
    if (r.stubs.empty() || !r.real) continue;
    const std::string link = fmt::format("[Unchanged — see consolidated read of {}]\n<shadow ref={}/>",
                                         path, base::Quote(r.real->id));
    for (const Stub& s : r.stubs) {
      auto keep = [&] {
        // The link names the id of the real read, so that text must be in the store even though
        // its result stays in place. With several stubs the first one stores it and the others
        // find it there.
        if (!shadowHolds(store, r.real->id)) {
          store->Store(r.real->id, "Read", *r.real_text, static_cast<int64_t>(r.real->msg));
        }
        // The stub's own words stay restorable too, should a later pass name
        // the stub itself.
        if (!shadowHolds(store, s.id)) {
          if (auto text = h.ContentText(s.msg, s.block)) {
            store->Store(s.id, "Read", std::move(*text), static_cast<int64_t>(s.msg));
          }
        }
      };
      // The link already holds its reference, to another id than the stub's, so no further one is
      // asked for. A stub whose note is not put is neither recorded nor counted.
      if (!putNote(h, store, s.msg, s.block, s.id, link, keep, {.ref = NoteRef::kNone})) continue;
      store->RecordOffload(s.id, path, kOffloadStubLinked, static_cast<int64_t>(s.msg));
      ++linked;
    }
  }
  h.Flush();
  return linked;
}

// Merges all the collected reads of a file into one of them and turns the others into pointers.
// `room` is the number of bytes the request may still grow by; it is shared with the caller and
// lowered by what each merge adds.
void consolidateReads(History& h, ShadowStore* store, int tier, int64_t& room) {
  if (h.size() <= 8) return;
  struct ReadRef {
    size_t msg = 0;
    size_t block = 0;
    std::string id;
    int64_t offset = 0;
    int64_t limit = 0;
    const std::string* text = nullptr;  // the view's, lives as long
  };
  ByPath<std::vector<ReadRef>> paths;
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    if (!isReadTool(h.ToolName(b.tool_use_id))) return;
    auto input = h.Input(b.tool_use_id);
    std::string path = extractInputString(input, {"file_path", "path"});
    if (path.empty()) return;
    const std::string* text = h.ContentTextRef(i, j);
    // Stubs and cut texts are left out, as merging them would put notes among the file's lines.
    if (!text || text->find(kUnchangedStubMarker) != std::string::npos ||
        text->find(kShadowRefMarker) != std::string::npos) {
      return;
    }
    const base::json::RawObject* in = input ? &*input : nullptr;
    paths[path].push_back(ReadRef{.msg = i,
                                  .block = j,
                                  .id = b.tool_use_id,
                                  .offset = extractInputInt(in, "offset", 0),
                                  .limit = extractInputInt(in, "limit", 0),
                                  .text = text});
  });

  const size_t cutoff = recencyCutoff(h.messages(), recencyWindowExchanges(tier));
  for (auto& [path, reads] : paths) {
    if (reads.size() < 2) continue;
    // One read at or after the cutoff keeps the whole file out of the merge, its older reads
    // included.
    if (std::any_of(reads.begin(), reads.end(), [&](const ReadRef& r) { return r.msg >= cutoff; })) {
      continue;
    }
    // From here the first entry is the read with the lowest offset, and it receives the merged
    // text. Reads of equal offset stay in message order.
    std::stable_sort(reads.begin(), reads.end(),
                     [](const ReadRef& a, const ReadRef& b) { return a.offset < b.offset; });
    std::string merged = fmt::format("=== {} (consolidated from {} reads) ===\n", path, reads.size());
    for (const ReadRef& r : reads) {
      if (r.offset > 0 || r.limit > 0) {
        merged += r.limit != 0 ? fmt::format("\n=== lines {}-{} ===\n", r.offset, r.offset + r.limit)
                               : fmt::format("\n=== lines {}+ ===\n", r.offset);
      }
      merged += *r.text;
      merged += '\n';
    }
    const std::string pointer = fmt::format("[Consolidated into earlier read of {}]", path);
    // What the merge adds (header, range lines, pointers) must fit the room.
    int64_t growth = 0;
    // Sizes are those of the encoded JSON, where escapes count, on both sides. Two reads of 1000
    // bytes that become a block of 2080 and a pointer of 90 grow by 170.
    for (size_t k = 0; k < reads.size(); ++k) {
      const std::string next =
          k == 0 ? merged : pointer + (store != nullptr ? shadowRef(reads[k].id) : "");
      growth += static_cast<int64_t>(mustMarshal(next).text().size()) -
                static_cast<int64_t>(h.Blocks(reads[k].msg)->at(reads[k].block).content.text().size());
    }
    // Nothing has been written yet, so the file is left whole and a later one with a smaller
    // growth may still fit.
    if (growth > room) continue;
    room -= growth;
    for (size_t k = 0; k < reads.size(); ++k) {
      ReadRef& r = reads[k];
      const auto turn = static_cast<int64_t>(r.msg);
      // The original goes into the store before the result is overwritten below.
      if (store != nullptr) store->Store(r.id, "Read", *r.text, turn);
      if (k == 0) {
        h.SetContentText(r.msg, r.block, merged);
      } else {
        // The reference is written only if the store really holds the text; without it the pointer
        // is shorter than was measured, so the growth stays within the room.
        h.SetContentText(r.msg, r.block,
                         pointer + (shadowHolds(store, r.id) ? shadowRef(r.id) : ""));
      }
      if (store != nullptr) store->RecordOffload(r.id, path, kOffloadConsolidated, turn);
    }
  }
  h.Flush();
}

// Puts a map in front of each read of at least `threshold` lines, in message order, as long as
// `room` lasts.
void injectStructureMaps(History& h, int64_t threshold, int64_t& room) {
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    if (!isReadTool(h.ToolName(b.tool_use_id))) return;
    const std::string* text = h.ContentTextRef(i, j);
    // A cut text is skipped, and so is one that already has a map, which keeps a second run from
    // adding another.
    if (!text || text->find("[truncated") != std::string::npos ||
        text->find("[Structure:") != std::string::npos || lineCount(*text) < threshold) {
      return;
    }
    std::string path = readPath(h, b.tool_use_id);
    if (path.empty()) return;
    std::string map = ExtractStructureMap(*text, path);
    if (map.empty()) return;
    std::string mapped = map + "\n" + *text;
    base::json::Raw next = mustMarshal(mapped);
    const int64_t growth = static_cast<int64_t>(next.text().size()) -
                           static_cast<int64_t>(b.content.text().size());
    // Skips this read only. With a room of 500, a map that adds 300 leaves 200; the next, of 250,
    // is passed over, and one of 150 after it still goes in.
    if (growth > room) return;
    room -= growth;
    h.SetContentText(i, j, std::move(next), std::move(mapped));
  });
  h.Flush();
}

}  // namespace vornami::optimize
