#include "translate/content_memo.h"

#include <cstring>
#include <utility>

#include "base/json_record.h"

namespace vornami::translate {

namespace {

std::unique_ptr<BlockList> DecodeBlockList(const json::Raw& content) {
  if (!content.IsArray()) return nullptr;
  // The blocks and their members in one walk; a list it does not vouch for
  // is read as before.
  if (auto walked = std::make_unique<BlockList>();
      json::ReadRecords(content.text(), content.checked(), walked->blocks, &walked->raw)) {
    return walked;
  }
  auto items = json::ScanArray(content);
  if (!items) return nullptr;
  auto out = std::make_unique<BlockList>();
  out->blocks.reserve(items->size());
  for (const auto& raw : *items) {
    auto block = json::FromChecked<AnthropicContentBlock>(raw.text());
    if (!block) return nullptr;
    out->blocks.push_back(std::move(*block));
  }
  out->raw = std::move(*items);
  return out;
}

std::unique_ptr<std::string> DecodeStringValue(std::string_view text) {
  if (text.empty() || text.front() != '"') return nullptr;
  auto s = json::DecodeString(text);
  if (!s) return nullptr;
  return std::make_unique<std::string>(std::move(*s));
}

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Lane(uint64_t h, uint64_t word) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  h ^= word;
  h = (h << 29) | (h >> 35);
  return h * kMul;
}

}  // namespace

// Texts reach hundreds of kilobytes and are hashed on every look-up, so the
// hash reads four independent 64-bit lanes at a time (several bytes per
// cycle; std::hash goes eight bytes per dependent step).
size_t ContentMemo::Hash::Dense(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t a = 0x243F6A8885A308D3ULL ^ n, b = 0x13198A2E03707344ULL, c = 0xA4093822299F31D0ULL,
           d = 0x082EFA98EC4E6C89ULL;
  for (; n >= 32; p += 32, n -= 32) {
    a = Lane(a, Load64(p));
    b = Lane(b, Load64(p + 8));
    c = Lane(c, Load64(p + 16));
    d = Lane(d, Load64(p + 24));
  }
  for (; n >= 8; p += 8, n -= 8) a = Lane(a, Load64(p));
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  b = Lane(b, tail);
  uint64_t h = a ^ ((b << 17) | (b >> 47)) ^ ((c << 31) | (c >> 33)) ^ ((d << 47) | (d >> 17));
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

// A long text is hashed from its length, its head, its tail and slices
// spread evenly between: every look-up of a large content hashed all of it,
// and the table compares the whole text on a match anyway, so texts that
// differ only between the slices cost a longer bucket, never a wrong answer.
size_t ContentMemo::Hash::operator()(std::string_view text) const {
  if (text.size() <= kDenseLimit) return Dense(text);
  char sample[kSampleSize];
  char* out = sample;
  std::memcpy(out, text.data(), kEdge);
  out += kEdge;
  std::memcpy(out, text.data() + text.size() - kEdge, kEdge);
  out += kEdge;
  const size_t stride = (text.size() - kEdge - kSlice) / kSlices;
  for (size_t i = 1; i <= kSlices; ++i, out += kSlice) {
    std::memcpy(out, text.data() + i * stride, kSlice);
  }
  uint64_t n = text.size();
  std::memcpy(out, &n, sizeof n);
  return Dense(std::string_view(sample, sizeof sample));
}

template <class Entry>
Entry* ContentMemo::find(Table<Entry>& table, const json::Raw& text) {
  auto it = table.find(text.text());
  if (it == table.end()) return nullptr;
  Entry* entry = it->second.get();
  entry->used = true;
  if (text.text().size() > kRebindAbove && entry->key.text().data() != text.text().data()) {
    // Found by comparing: an earlier request's copy of the same text. The
    // entry takes this request's, which its next look-ups hold.
    auto node = table.extract(it);
    entry->key = text;
    node.key() = entry->key.text();
    table.insert(std::move(node));
  }
  return entry;
}

const BlockList* ContentMemo::Blocks(const json::Raw& content) {
  if (!keep_) {
    auto list = DecodeBlockList(content);
    if (!list) return nullptr;
    return fresh_blocks_.emplace_back(std::move(list)).get();
  }
  // Only arrays are kept: anything else is answered at once.
  if (!content.IsArray()) return nullptr;
  if (BlocksEntry* found = find(blocks_, content)) return found->list.get();
  auto entry = std::make_unique<BlocksEntry>();
  entry->key = content;
  bytes_ += entry->key.text().size();
  entry->list = DecodeBlockList(content);
  const BlockList* out = entry->list.get();
  std::string_view key = entry->key.text();
  blocks_.emplace(key, std::move(entry));
  return out;
}

void ContentMemo::Adopt(const json::Raw& content, BlockList blocks) {
  if (!keep_ || !content.IsArray()) return;
  if (find(blocks_, content) != nullptr) return;
  auto entry = std::make_unique<BlocksEntry>();
  entry->key = content;
  bytes_ += entry->key.text().size();
  entry->list = std::make_unique<BlockList>(std::move(blocks));
  std::string_view key = entry->key.text();
  blocks_.emplace(key, std::move(entry));
}

bool ContentMemo::Has(const json::Raw& content) {
  if (!keep_) return false;
  return find(blocks_, content) != nullptr;
}

// The entry of a JSON string, made when missing; the memo keeps entries.
ContentMemo::StringEntry* ContentMemo::stringEntry(const json::Raw& text) {
  if (StringEntry* found = find(strings_, text)) return found;
  auto entry = std::make_unique<StringEntry>();
  entry->key = text;
  entry->value = DecodeStringValue(entry->key.text());
  bytes_ += entry->key.text().size() + (entry->value ? entry->value->size() : 0);
  StringEntry* out = entry.get();
  std::string_view key = entry->key.text();
  strings_.emplace(key, std::move(entry));
  return out;
}

const std::string* ContentMemo::String(const json::Raw& text) {
  if (!text.IsString()) return nullptr;
  if (!keep_) {
    auto value = DecodeStringValue(text.text());
    if (!value) return nullptr;
    return fresh_strings_.emplace_back(std::move(value)).get();
  }
  return stringEntry(text)->value.get();
}

const std::string* ContentMemo::String(const json::Raw& text, bool& as_quoted) {
  as_quoted = false;
  if (!text.IsString() || !keep_) return String(text);
  StringEntry* entry = stringEntry(text);
  if (entry->value == nullptr) return nullptr;
  if (entry->as_quoted < 0) entry->as_quoted = json::Quote(*entry->value) == entry->key.text() ? 1 : 0;
  as_quoted = entry->as_quoted == 1;
  return entry->value.get();
}

const std::string* ContentMemo::derivedOf(StringEntry& entry, std::string_view tag) {
  for (const auto& r : entry.derived) {
    if (r->first == tag) return &r->second;
  }
  return nullptr;
}

const std::string* ContentMemo::keepDerivedOf(StringEntry& entry, std::string_view tag, std::string value) {
  bytes_ += tag.size() + value.size();
  entry.derived.push_back(std::make_unique<std::pair<std::string, std::string>>(std::string(tag), std::move(value)));
  return &entry.derived.back()->second;
}

// A text not held as a Raw is looked up as one.
const std::string* ContentMemo::String(std::string_view text) {
  if (text.empty() || text.front() != '"') return nullptr;
  return String(json::Raw::Trusted(std::string(text)));
}

const std::string* ContentMemo::findDerived(std::string_view tag, std::string_view text) {
  if (!keep_) return nullptr;
  auto it = derived_.find(text);
  if (it == derived_.end()) return nullptr;
  for (auto& r : it->second->results) {
    if (r->tag == tag) {
      r->used = true;
      return &r->value;
    }
  }
  return nullptr;
}

const std::string& ContentMemo::keepDerived(std::string_view tag, std::string_view text, std::string value) {
  if (!keep_) return *fresh_strings_.emplace_back(std::make_unique<std::string>(std::move(value)));
  auto it = derived_.find(text);
  if (it == derived_.end()) {
    auto entry = std::make_unique<DerivedEntry>();
    entry->key = text;
    bytes_ += entry->key.size();
    std::string_view key = entry->key;
    it = derived_.emplace(key, std::move(entry)).first;
  }
  bytes_ += tag.size() + value.size();
  auto& r = it->second->results.emplace_back(
      std::make_unique<DerivedEntry::Result>(DerivedEntry::Result{.tag = std::string(tag), .value = std::move(value)}));
  return r->value;
}

void ContentMemo::Sweep(size_t max_bytes) {
  fresh_blocks_.clear();
  fresh_strings_.clear();
  auto blockSize = [](const BlocksEntry& e) { return e.key.text().size(); };
  auto stringSize = [](const StringEntry& e) {
    size_t n = e.key.text().size() + (e.value ? e.value->size() : 0);
    for (const auto& r : e.derived) n += r->first.size() + r->second.size();
    return n;
  };
  auto sweep = [this](auto& table, auto size) {
    for (auto it = table.begin(); it != table.end();) {
      if (it->second->used) {
        it->second->used = false;
        ++it;
      } else {
        bytes_ -= size(*it->second);
        it = table.erase(it);
      }
    }
  };
  sweep(blocks_, blockSize);
  sweep(strings_, stringSize);
  for (auto it = derived_.begin(); it != derived_.end();) {
    auto& results = it->second->results;
    std::erase_if(results, [this](const std::unique_ptr<DerivedEntry::Result>& r) {
      if (r->used) {
        r->used = false;
        return false;
      }
      bytes_ -= r->tag.size() + r->value.size();
      return true;
    });
    if (results.empty()) {
      bytes_ -= it->second->key.size();
      it = derived_.erase(it);
    } else {
      ++it;
    }
  }
  // Past the bound, what fits stays: the next request then decodes the
  // part that did not, where dropping everything made each request of a
  // conversation past the bound decode all of it again.
  auto shed = [this, max_bytes](auto& table, auto size) {
    for (auto it = table.begin(); bytes_ > max_bytes && it != table.end();) {
      bytes_ -= size(*it->second);
      it = table.erase(it);
    }
  };
  shed(derived_, [](const DerivedEntry& e) {
    size_t n = e.key.size();
    for (const auto& r : e.results) n += r->tag.size() + r->value.size();
    return n;
  });
  shed(strings_, stringSize);
  shed(blocks_, blockSize);
}

}  // namespace vornami::translate
