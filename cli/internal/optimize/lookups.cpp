/*
 * Connects tool calls with their results by walking the decoded blocks of messages, and repairs
 * results that refer to evicted content. Messages whose content does not decode as a block list
 * are passed over by the block searches. Where a ContentMemo is used, it supplies the decoded
 * blocks, and some functions make a local one when the caller gives none. The repair is the one
 * function here that changes messages, and it hands its new blocks back to the memo so that later
 * readers see the same state.
 */
#include "optimize/lookups.h"

#include "base/text.h"
#include "optimize/block_rewrite.h"
#include "optimize/pipeline.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

namespace json = base::json;

json::Raw encodeContentBlocks(const ContentBlocks& blocks) {
  json::Writer w;
  w.BeginArray();
  for (const auto& b : blocks) b.ToJSON(w);
  w.EndArray();
  return w.TakeRaw();
}

json::Raw mustMarshal(std::string_view text) { return json::Raw::Trusted(json::Quote(text)); }

std::map<std::string, std::string> buildToolUseNames(const Messages& messages) {
  std::map<std::string, std::string> names;
  for (const auto& msg : messages) {
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      // Assignment lets a later block overwrite an earlier one, unlike the first-match lookups
      // below: an id used for Read and then for Grep maps to Grep.
      if (b.type == "tool_use" && !b.id.empty()) names[b.id] = b.name;
    }
  }
  return names;
}

std::optional<json::RawObject> findToolUseInput(const Messages& messages,
                                                std::string_view tool_use_id) {
  for (const auto& msg : messages) {
    if (msg.role != "assistant") continue;
    auto blocks = DecodeBlocks(msg.content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type != "tool_use" || b.id != tool_use_id) continue;
      auto obj = json::ScanObject(b.input);
      // A matching call with unusable input ends the search, so a later call that reuses the id
      // cannot supply arguments for it.
      if (!obj) return std::nullopt;
      return std::move(*obj);
    }
  }
  return std::nullopt;
}

std::unordered_map<std::string, translate::AnthropicContentBlock> indexFirstToolUses(
    const Messages& messages, translate::ContentMemo* memo) {
  std::unordered_map<std::string, translate::AnthropicContentBlock> first;
  std::optional<translate::ContentMemo> own;
  // The local memo dies with this call, which is why the map holds copies of the blocks and not
  // pointers into it.
  if (memo == nullptr) memo = &own.emplace();
  for (const auto& msg : messages) {
    if (msg.role != "assistant") continue;
    const translate::BlockList* list = memo->Blocks(msg.content);
    if (list == nullptr) continue;
    for (const auto& b : list->blocks) {
      // try_emplace leaves an existing entry alone, so the first call wins. Blocks with an empty
      // id are indexed too.
      if (b.type == "tool_use") first.try_emplace(b.id, b);
    }
  }
  return first;
}

std::unordered_map<std::string_view, const translate::AnthropicContentBlock*> indexFirstToolUseRefs(
    const Messages& messages, translate::ContentMemo& memo) {
  std::unordered_map<std::string_view, const translate::AnthropicContentBlock*> first;
  for (const auto& msg : messages) {
    if (msg.role != "assistant") continue;
    const translate::BlockList* list = memo.Blocks(msg.content);
    if (list == nullptr) continue;
    for (const auto& b : list->blocks) {
      // Both the key view and the pointer refer to the block held by the memo, so the caller has
      // to supply a memo that outlives the map.
      if (b.type == "tool_use") first.try_emplace(b.id, &b);
    }
  }
  return first;
}

std::string extractInputString(const json::RawObject* input,
                               std::initializer_list<std::string_view> keys) {
  if (input == nullptr) return "";
  for (auto key : keys) {
    auto it = input->find(key);
    if (it == input->end()) continue;
    auto s = json::DecodeString(it->second.text());
    // A value of another type falls through to the next key, while an empty string ends the
    // search: {"file_path":7,"path":"b.go"} gives "b.go" for those two keys in that order.
    if (s) return std::move(*s);
  }
  return "";
}

int64_t extractInputInt(const json::RawObject* input, std::string_view key, int64_t def) {
  if (input == nullptr) return def;
  auto it = input->find(key);
  if (it == input->end()) return def;
  auto n = json::DecodeInt(it->second.text());
  return n ? *n : def;
}

std::string mostRecentUserText(const Messages& messages, size_t max) {
  auto cut = [max](std::string s) {
    if (s.size() > max) s.resize(max);
    return s;
  };
  // Walks from the newest message back. A user message that holds just tool results, or an empty
  // string, has no words to offer and the walk goes on.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    if (auto s = json::DecodeString(it->content.text()); s) {
      if (!s->empty()) return cut(std::move(*s));
      continue;
    }
    auto blocks = DecodeBlocks(it->content);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type == "text" && !b.text.empty()) return cut(b.text);
    }
  }
  return "";
}

std::string resultContentSig(const json::Raw& content, translate::ContentMemo* memo) {
  std::optional<std::string> own;
  // Points at the memo's string or at `own`, and stays null when the content is not a JSON string.
  // In that case the raw JSON text is hashed instead.
  const std::string* decoded = nullptr;
  if (memo != nullptr) {
    decoded = memo->String(content);
  } else if (auto s = json::DecodeString(content.text())) {
    own = std::move(*s);
    decoded = &*own;
  }
  return resultTextSig(decoded ? std::string_view(*decoded) : std::string_view(content.text()));
}

std::string resultTextSig(std::string_view text) {
  text = base::TrimSpaceView(text);
  uint64_t hash = 14695981039346656037ULL;
  // Unsigned bytes matter: a signed char above 127 would be sign-extended and alter the upper bits
  // of the hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  // With bit 63 cleared the value fits the non-negative int64 range, so no minus sign appears: a
  // hash of 2^63 + 5 gives "5".
  return std::to_string(static_cast<int64_t>(hash & ~(uint64_t{1} << 63)));
}

int recencyWindowExchanges(int tier) {
  switch (tier) {
    case 1: return 4;
    case 2: return 5;
    case 3: return 6;
    default: return 3;
  }
}

int recencyWindowMessages(int tier) { return 2 * recencyWindowExchanges(tier); }

// Counts user messages from the end. With user messages at 0, 2, 4 and 6 and a window of 3, it
// passes 6 and 4 and returns 2. A window of zero or less returns the message count, so nothing is
// recent.
size_t recencyCutoff(const Messages& messages, int window) {
  if (window <= 0) return messages.size();
  int seen = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != "user") continue;
    if (++seen == window) return i;
  }
  return 0;
}

namespace {

// Whether `text` holds a shadow reference <shadow ref="ID" to an evicted id.
// Each reference is read once and its id looked up, whatever the number of
// evicted ids.
class EvictedRefFinder {
 public:
  // Keeps a reference to the set, which must outlive the finder. Collecting distinct lengths means
  // 500 ids of three lengths cost three tries per reference.
  explicit EvictedRefFinder(const std::set<std::string>& evicted) : evicted_(evicted) {
    for (const auto& id : evicted) lengths_.insert(id.size());
  }

  bool Finds(std::string_view text) const {
    constexpr std::string_view kRef = "<shadow ref=\"";
    for (size_t at = text.find(kRef); at != std::string_view::npos; at = text.find(kRef, at + 1)) {
      const size_t from = at + kRef.size();
      // The id ends at a quote; an id may itself hold one, so every evicted
      // length is tried.
      for (size_t n : lengths_) {
        // The bounds check comes first, so a reference cut off before its closing quote does not
        // match. The quote check then rejects longer ids: "toolu_1000" does not match an evicted
        // "toolu_100".
        if (from + n < text.size() && text[from + n] == '"' &&
            evicted_.contains(std::string(text.substr(from, n)))) {
          return true;
        }
      }
    }
    return false;
  }

 private:
  const std::set<std::string>& evicted_;
  std::set<size_t> lengths_;
};

}  // namespace

int64_t repairDanglingShadowRefs(Messages& messages, const std::set<std::string>& evicted,
                                 translate::ContentMemo* memo) {
  if (evicted.empty()) return 0;
  std::optional<translate::ContentMemo> own;
  if (memo == nullptr) memo = &own.emplace();
  const EvictedRefFinder finder(evicted);
  const json::Raw note = mustMarshal(kEvictedContentText);

  int64_t repaired = 0;
  for (auto& msg : messages) {
    if (msg.role != "user") continue;
    const translate::BlockList* list = memo->Blocks(msg.content);
    if (list == nullptr) continue;
    translate::BlockList out;  // the blocks to write, once one is repaired
    for (size_t j = 0; j < list->blocks.size(); ++j) {
      // Repairs go into `out`, so this loop keeps reading the memo's list as it was before the
      // change.
      const auto& b = list->blocks[j];
      if (b.type != "tool_result") continue;
      const std::string* text = memo->String(b.content);
      if (text == nullptr || !finder.Finds(*text)) continue;
      // Only the repaired blocks change: every other block keeps its bytes,
      // so keys such as is_error and cache_control survive.
      if (out.raw.empty()) out = *list;
      // The raw text and the decoded block change together, since Adopt below offers them as one
      // decoded list for the new content.
      out.raw[j] = withMember(list->raw[j], "content", note);
      out.blocks[j].content = note;
      ++repaired;
    }
    if (out.raw.empty()) continue;
    msg.content = joinRawBlocks(out.raw);
    // What the memo would decode from the new text: the next reader (the
    // translation for the model) then finds it.
    memo->Adopt(msg.content, std::move(out));
  }
  return repaired;
}

}  // namespace vornami::optimize
