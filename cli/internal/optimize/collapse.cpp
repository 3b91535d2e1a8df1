// Exchange collapse and search culling: failed calls that a later success on
// the same target made obsolete, calls repeated with the same arguments and
// the same result, and old search results whose paths nobody read.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "optimize/baseline.h"
#include "optimize/curator.h"
#include "optimize/internal/curator_passes.h"
#include "optimize/request_context.h"
#include "optimize/shadow.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

constexpr std::string_view kObsoleteNote =
    "[Earlier attempt failed — superseded by successful result below.]";
constexpr size_t kObsoleteInputMin = 51;
constexpr size_t kStaleSearchMinBytes = 200;
constexpr int kStaleSearchLaterUsers = 3;

bool IsMetaTool(std::string_view name) {
  return name == "Request_Tool" || name == "Request_Context" || name == "Request_Instructions";
}

json::Raw ObjectWith(std::string_view key, std::string_view value) {
  json::Writer w;
  w.BeginObject().Field(key, value).EndObject();
  return w.TakeRaw();
}

// Puts a result's text into the store before a note replaces it: a JSON
// string as it is, a list by the texts of its blocks (when there are any).
void StoreResult(History& h, ShadowStore* store, size_t i, size_t j, const std::string& id,
                 const std::string& name) {
  if (store == nullptr) return;
  if (auto text = h.ContentText(i, j)) {
    store->Store(id, name, std::move(*text), static_cast<int64_t>(i));
  } else if (std::string parts = extractToolResultText(h.Blocks(i)->at(j).content); !parts.empty()) {
    store->Store(id, name, std::move(parts), static_cast<int64_t>(i));
  }
}

}  // namespace

std::string_view lastPathElementView(std::string_view path) {
  if (path.empty()) return ".";
  // Most lines a search gives back hold no separator at all.
  if (std::memchr(path.data(), '/', path.size()) == nullptr) return path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string lastPathElement(std::string_view path) { return std::string(lastPathElementView(path)); }

std::string readBasenameKey(History& h, std::string_view id) {
  const std::string path = readPath(h, id);
  if (path.empty()) return "";
  std::string element = lastPathElement(path);
  if (element.empty() || element == ".") return "";
  return "ReadBase:" + element;
}

std::string_view extractToolResultTextForCull(const json::Raw& content, translate::ContentMemo& memo) {
  if (const std::string* s = memo.String(content)) return *s;
  const translate::BlockList* list = memo.Blocks(content);
  if (list == nullptr) return "";
  for (const auto& b : list->blocks) {
    if (b.type == "text" && !b.text.empty()) return b.text;
  }
  return "";
}

json::Raw rewrapToolResultContent(const json::Raw& content, std::string_view text) {
  if (content.IsString()) return mustMarshal(text);
  json::Writer w;
  w.BeginArray().BeginObject().Field("text", text).Field("type", "text").EndObject().EndArray();
  return w.TakeRaw();
}

int64_t obsoleteErrorsAfterSuccess(History& h, ShadowStore* store, bool relaxed) {
  struct Event {
    size_t msg = 0;
    size_t block = 0;
    std::string id;
    bool error = false;
    std::string strict{};
    std::string relaxed{};
  };
  std::vector<Event> events;
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    if (!h.ResultFlagsReadable(i) || b.tool_use_id.empty()) return;
    const std::string& name = h.ToolName(b.tool_use_id);
    if (name.empty()) return;
    Event e{.msg = i, .block = j, .id = b.tool_use_id, .error = h.IsError(i, j)};
    // A failed call whose input the compaction already replaced is still a
    // call on its target.
    e.strict = extractToolTarget(h, b.tool_use_id, name, true, /*as_sent=*/true);
    if (relaxed && base::EqualFold(name, "Read")) e.relaxed = readBasenameKey(h, b.tool_use_id);
    if (!e.strict.empty() || !e.relaxed.empty()) events.push_back(std::move(e));
  });

  // From the newest event back, the nearest later success of every key: a
  // failure is superseded by the first later success that shares a key.
  std::vector<bool> superseded(events.size(), false);
  std::unordered_map<std::string, size_t> next_strict;
  std::unordered_map<std::string, size_t> next_relaxed;
  for (size_t k = events.size(); k-- > 0;) {
    const Event& e = events[k];
    if (!e.error) {
      if (!e.strict.empty()) next_strict[e.strict] = k;
      if (!e.relaxed.empty()) next_relaxed[e.relaxed] = k;
      continue;
    }
    superseded[k] = (!e.strict.empty() && next_strict.contains(e.strict)) ||
                    (!e.relaxed.empty() && next_relaxed.contains(e.relaxed));
  }

  // A superseded failure counts when its result or its input got shorter.
  int64_t count = 0;
  std::unordered_set<std::string> compacted;
  for (size_t k = 0; k < events.size(); ++k) {
    if (!superseded[k]) continue;
    const Event& e = events[k];
    const std::string& name = h.ToolName(e.id);
    bool changed = putNote(h, store, e.msg, e.block, e.id, kObsoleteNote,
                           [&] { StoreResult(h, store, e.msg, e.block, e.id, name); });

    auto call_msg = h.CallMessage(e.id);
    if (call_msg && compacted.insert(e.id).second) {
      const ContentBlocks* calls = h.Blocks(*call_msg);
      for (size_t c = 0; c < calls->size(); ++c) {
        const auto& call = (*calls)[c];
        if (call.type != "tool_use" || call.id != e.id) continue;
        const json::Raw* sent = h.InputAsSent(e.id);
        const size_t size = (sent != nullptr ? *sent : call.input).text().size();
        if (size >= kObsoleteInputMin) {
          const std::string note = fmt::format("obsolete error — input: {} bytes", size);
          changed |= putInput(h, *call_msg, c, ObjectWith("_compacted", shadowWrap(store, e.id, note)));
        }
        break;
      }
    }
    if (changed) ++count;
  }
  h.Flush();
  return count;
}

int64_t collapseRedundantToolExchanges(History& h, ShadowStore* store) {
  if (h.size() == 0) return 0;
  // A call's key is its name, its arguments and its result's signature. A
  // call whose name and arguments no other call shares is never redundant,
  // so only the results of calls that share them are read.
  auto args_key = [](const translate::AnthropicContentBlock& b) {
    std::string key = b.name;
    key += '\0';
    key += normalizeToolArgs(b.input.text());
    key += '\0';
    return key;
  };
  std::vector<std::pair<std::string_view, std::string>> calls;  // id, name and arguments
  std::unordered_map<std::string_view, int> calls_of_key;
  h.ForEachCall([&](size_t, size_t, const translate::AnthropicContentBlock& b) {
    if (b.id.empty() || IsMetaTool(b.name)) return;
    calls.emplace_back(b.id, args_key(b));
  });
  for (const auto& call : calls) ++calls_of_key[call.second];
  std::unordered_set<std::string_view> sig_ids;
  for (const auto& [id, key] : calls) {
    if (calls_of_key[key] > 1) sig_ids.insert(id);
  }
  std::unordered_map<std::string, std::string> sigs;
  h.ForEachResult([&](size_t, size_t, const translate::AnthropicContentBlock& b) {
    if (b.tool_use_id.empty() || !sig_ids.contains(b.tool_use_id)) return;
    sigs[b.tool_use_id] = resultContentSig(b.content, &h.Contents());
  });

  std::unordered_set<std::string> redundant;
  std::unordered_map<std::string, std::string> first_of_key;
  std::unordered_map<std::string, std::string> first_of_id;
  // The same calls in the same order as the first walk (nothing changed
  // since): their keys are taken from it, not normalized again.
  size_t next_call = 0;
  h.ForEachCall([&](size_t, size_t, const translate::AnthropicContentBlock& b) {
    if (b.id.empty()) return;
    if (store != nullptr && store->CollapsedFirst(b.id)) redundant.insert(b.id);
    if (IsMetaTool(b.name)) return;
    std::string key = std::move(calls[next_call++].second);
    if (auto it = sigs.find(b.id); it != sigs.end()) key += it->second;
    auto [it, inserted] = first_of_key.try_emplace(std::move(key), b.id);
    first_of_id[b.id] = it->second;
    if (!inserted && it->second != b.id) redundant.insert(b.id);
  });
  if (redundant.empty()) return 0;

  // Each side of a repeated exchange gives way to its pointer when that is
  // shorter; a call counts (and is remembered) when either side did.
  std::unordered_map<std::string, std::string> first_for;
  std::unordered_set<std::string> collapsed;
  h.ForEachCall([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    if (!redundant.contains(b.id)) return;
    std::string first;
    if (auto recorded = store != nullptr ? store->CollapsedFirst(b.id) : std::nullopt;
        recorded && !recorded->empty()) {
      first = *recorded;
    } else if (auto it = first_of_id.find(b.id); it != first_of_id.end()) {
      first = it->second;
    }
    const std::string id = b.id;
    if (putInput(h, i, j, ObjectWith("_collapsed", "duplicate of earlier tool_use_id " + first))) {
      collapsed.insert(id);
    }
    first_for[id] = std::move(first);
  });

  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    if (!redundant.contains(b.tool_use_id)) return;
    const std::string* text = h.ContentTextRef(i, j);
    if (text && text->find("Same as previous result for") != std::string::npos) return;
    const std::string id = b.tool_use_id;
    const std::string& name = h.ToolName(id);
    const std::string note = fmt::format(
        "[Identical call repeated — omitted; same as first occurrence for {}.]", name);
    if (putNote(h, store, i, j, id, note, [&] { StoreResult(h, store, i, j, id, name); })) {
      collapsed.insert(id);
    }
  });
  h.Flush();
  if (store != nullptr) {
    for (const auto& id : collapsed) store->MarkCollapsed(id, first_for[id]);
  }
  return static_cast<int64_t>(collapsed.size());
}

namespace {

// The paths a search result lists, as searchPathViews finds them. An agent
// resends its old results with every turn, so they are kept in the memo as
// the places of the paths in the text (two 32-bit numbers each).
std::vector<std::string_view> searchPathsOf(translate::ContentMemo& memo, std::string_view text) {
  using Place = std::array<uint32_t, 2>;  // offset, length
  const std::string& places = memo.Derived("search-paths", text, [&] {
    std::string out;
    for (std::string_view path : searchPathViews(text)) {
      const Place place = {static_cast<uint32_t>(path.data() - text.data()), static_cast<uint32_t>(path.size())};
      out.append(reinterpret_cast<const char*>(place.data()), sizeof(Place));
    }
    return out;
  });
  std::vector<std::string_view> paths;
  paths.reserve(places.size() / sizeof(Place));
  for (size_t k = 0; k + sizeof(Place) <= places.size(); k += sizeof(Place)) {
    Place place{};
    std::memcpy(place.data(), places.data() + k, sizeof(Place));
    paths.push_back(text.substr(place[0], place[1]));
  }
  return paths;
}

}  // namespace

int64_t cullStaleSearchResults(History& h, ShadowStore* store) {
  if (h.size() < 4) return 0;
  // Paths (and their last elements) as views of `read_inputs`, whose
  // elements stay put as it grows.
  std::deque<std::string> read_inputs;
  std::unordered_set<std::string_view> read_paths;
  // The lengths of those paths: most lines of a result match none, and are
  // turned away before they are hashed.
  std::vector<bool> read_lengths;
  auto add_read_path = [&](std::string_view p) {
    if (p.size() >= read_lengths.size()) read_lengths.resize(p.size() + 1, false);
    read_lengths[p.size()] = true;
    read_paths.insert(p);
  };
  auto is_read_path = [&](std::string_view p) {
    return p.size() < read_lengths.size() && read_lengths[p.size()] && read_paths.contains(p);
  };
  h.ForEachCall([&](size_t, size_t, const translate::AnthropicContentBlock& b) {
    if (base::ToLower(b.name) != "read") return;
    auto input = json::ScanObject(b.input);
    if (!input) return;
    std::string path = extractInputString(&*input, {"file_path", "path"});
    if (path.empty()) return;
    const std::string& kept = read_inputs.emplace_back(std::move(path));
    add_read_path(lastPathElementView(kept));
    add_read_path(kept);
  });

  // Users after each message, counted from the end.
  std::vector<int> users_after(h.size(), 0);
  for (size_t i = h.size() - 1; i-- > 0;) users_after[i] = users_after[i + 1] + (h.IsUser(i + 1) ? 1 : 0);

  int64_t culled = 0;
  h.ForEachResult([&](size_t i, size_t j, const translate::AnthropicContentBlock& b) {
    if (users_after[i] < kStaleSearchLaterUsers) return;
    const std::string& name = h.ToolName(b.tool_use_id);
    const std::string lowered = base::ToLower(name);
    if (lowered != "grep" && lowered != "glob" && lowered != "search") return;
    const std::string_view text = extractToolResultTextForCull(b.content, h.Contents());
    if (text.size() < kStaleSearchMinBytes || text.find("[Earlier search") != std::string_view::npos ||
        text.find(kShadowRefMarker) != std::string_view::npos) {
      return;
    }
    const std::vector<std::string_view> paths = searchPathsOf(h.Contents(), text);
    const bool used = std::any_of(paths.begin(), paths.end(), [&](std::string_view p) {
      return is_read_path(p) || is_read_path(lastPathElementView(p));
    });
    if (used && (store == nullptr || !store->HeldBytes(b.tool_use_id))) return;
    const size_t bytes = text.size();
    const std::string note =
        fmt::format("[Earlier {} returned {} files — results removed to save context.]", name,
                    paths.size());
    const std::string id = b.tool_use_id;
    auto keep = [&] {
      if (store != nullptr) store->Store(id, name, std::string(text), static_cast<int64_t>(i));
    };
    if (putNote(h, store, i, j, id, note, keep,
                {.ref = NoteRef::kRetained, .retained_bytes = bytes, .keep_shape = true})) {
      ++culled;
    }
  });
  h.Flush();
  return culled;
}

Messages CollapseMessages(Messages messages, const OptimizeConfig* cfg, ShadowStore* store) {
  if (cfg == nullptr || messages.empty()) return messages;
  History h(messages);
  if (cfg->ContextObsoleteErrors && !cfg->DisableContextObsoleteErrors) {
    obsoleteErrorsAfterSuccess(h, store, cfg->ContextObsoleteErrorsRelaxed);
  }
  if (cfg->ContextCollapseDuplicateToolExchanges && !cfg->DisableContextCollapseDuplicateExchanges) {
    collapseRedundantToolExchanges(h, store);
  }
  return messages;
}

}  // namespace vornami::optimize
