// The decoded message contents of one request, kept by their JSON text.
//
// The optimizer's stages (and the request's other rewrites) each read the
// same contents: block lists and tool-result texts. Decoding them is most of
// their cost, so a request keeps one memo that every step asks instead of
// decoding again:
//
//   translate::ContentMemo memo;
//   if (const translate::BlockList* list = memo.Blocks(msg.content)) ...
//   if (const std::string* text = memo.String(block.content)) ...
//
// Entries are found by the text itself (hash and equality), so a step that
// rewrites a content simply gets the new text decoded on its next look-up;
// nothing has to be told (a step that wrote a block list from blocks it
// holds decoded may hand them over: Adopt). What the memo hands out lives as long as the memo
// and never changes. Memory grows with the distinct texts looked up; the
// memo belongs to one request and goes with it.
//
// Threads: one request's task; not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "translate/records.h"

namespace vornami::translate {

// A block list as it came: each block's raw text beside its decoded record.
struct BlockList {
  std::vector<json::Raw> raw{};
  std::vector<AnthropicContentBlock> blocks{};
};

class ContentMemo {
 public:
  // `keep` false decodes afresh on every look-up (each result still lives
  // as long as the memo): for checking that keeping changes nothing.
  explicit ContentMemo(bool keep = true) : keep_(keep) {}
  ContentMemo(const ContentMemo&) = delete;
  ContentMemo& operator=(const ContentMemo&) = delete;

  // The content as a list of blocks; null when it is not a list of blocks
  // that all decode.
  const BlockList* Blocks(const json::Raw& content);
  // The JSON string `text` decoded; null when `text` is not one.
  const std::string* String(const json::Raw& text);
  const std::string* String(std::string_view text);
  // The same, and in `as_quoted` whether `text` is exactly what json::Quote
  // writes for it, so that it can be written out again as it stands (asked
  // once per text; a memo that keeps nothing always says no).
  const std::string* String(const json::Raw& text, bool& as_quoted);

  // Takes `blocks` as the decoded form of `content`, a text a step has just
  // written from them, so that its next look-up decodes nothing. They must be
  // what Blocks would decode from that text: each block's raw text as it
  // stands in it and the record that text reads as. A text the memo knows
  // already keeps its entry; a memo that keeps nothing ignores the call.
  void Adopt(const json::Raw& content, BlockList blocks);
  // Whether the memo holds `content` already (kept from an earlier request,
  // say), so a step need not build the blocks to adopt; counts as a look-up.
  bool Has(const json::Raw& content);

  // What `make()` gives for `text`, made once and kept like the decoded
  // contents: `tag` names everything else the result depends on (the step
  // and its settings), and `make` must depend on nothing more. An agent
  // resends its history with every turn, so a step's rewrite of an old tool
  // result is found rather than made again.
  template <class Make>
  const std::string& Derived(std::string_view tag, std::string_view text, Make&& make) {
    if (const std::string* kept = findDerived(tag, text)) return *kept;
    return keepDerived(tag, text, make());
  }

  // The same for the text the JSON string `content` decodes to, kept with
  // that string's own entry: found with the string, without comparing the
  // text again. Null when `content` is no JSON string.
  template <class Make>
  const std::string* DerivedOf(const json::Raw& content, std::string_view tag, Make&& make) {
    if (!keep_) {
      const std::string* text = String(content);
      if (text == nullptr) return nullptr;
      return fresh_strings_.emplace_back(std::make_unique<std::string>(make(*text))).get();
    }
    if (!content.IsString()) return nullptr;
    StringEntry& entry = *stringEntry(content);
    if (entry.value == nullptr) return nullptr;
    if (const std::string* kept = derivedOf(entry, tag)) return kept;
    return keepDerivedOf(entry, tag, make(*entry.value));
  }

  // Drops what was not looked up since the last sweep, then more until at
  // most `max_bytes` of texts are left: an agent sends its whole
  // conversation with every turn, so a memo carried from one request to the
  // next decodes only what is new, and what did not fit. Results handed out
  // before are valid until their entry is dropped.
  void Sweep(size_t max_bytes);
  // Bytes of the texts the memo holds (keys and decoded strings).
  size_t Bytes() const { return bytes_; }

 private:
  const std::string* findDerived(std::string_view tag, std::string_view text);
  const std::string& keepDerived(std::string_view tag, std::string_view text, std::string value);

  struct BlocksEntry {
    json::Raw key;  // shares the text of the content last found by it
    std::unique_ptr<BlockList> list;  // null: not a block list
    bool used = true;  // looked up since the last sweep
  };
  struct StringEntry {
    json::Raw key;  // as BlocksEntry's
    std::unique_ptr<std::string> value;  // null: not a JSON string
    bool used = true;
    int8_t as_quoted = -1;  // key is json::Quote(*value): 1, 0, or -1 not asked yet
    // DerivedOf's results for the value, by tag.
    std::vector<std::unique_ptr<std::pair<std::string, std::string>>> derived;
  };
  struct DerivedEntry {
    std::string key;  // the text
    struct Result {
      std::string tag, value;
      bool used = true;
    };
    std::vector<std::unique_ptr<Result>> results;  // one per tag asked, mostly one
  };
  struct Hash {
    // Texts up to kDenseLimit bytes are hashed whole; longer ones from a
    // fixed-size sample of them.
    static constexpr size_t kDenseLimit = 512, kEdge = 64, kSlice = 16, kSlices = 16;
    static constexpr size_t kSampleSize = 2 * kEdge + kSlices * kSlice + sizeof(uint64_t);
    static size_t Dense(std::string_view text);
    size_t operator()(std::string_view text) const;
  };
  // A key's text never changes while its entry lives, so a look-up of the
  // very same text (the same bytes at the same place) needs no comparing.
  struct Same {
    bool operator()(std::string_view a, std::string_view b) const {
      return (a.data() == b.data() && a.size() == b.size()) || a == b;
    }
  };
  template <class Entry>
  using Table = std::unordered_map<std::string_view, std::unique_ptr<Entry>, Hash, Same>;
  // The entry of `text`, or null; the entry then shares `text`, so the
  // request's further look-ups of it compare nothing.
  template <class Entry>
  Entry* find(Table<Entry>& table, const json::Raw& text);
  StringEntry* stringEntry(const json::Raw& text);
  const std::string* derivedOf(StringEntry& entry, std::string_view tag);
  const std::string* keepDerivedOf(StringEntry& entry, std::string_view tag, std::string value);
  // A text short enough to be copied rather than shared compares at once.
  static constexpr size_t kRebindAbove = json::Raw::kSharedAbove;

  bool keep_;
  size_t bytes_ = 0;
  Table<BlocksEntry> blocks_;
  Table<StringEntry> strings_;
  Table<DerivedEntry> derived_;
  // What a memo that keeps nothing handed out.
  std::vector<std::unique_ptr<BlockList>> fresh_blocks_;
  std::vector<std::unique_ptr<std::string>> fresh_strings_;
};

}  // namespace vornami::translate
