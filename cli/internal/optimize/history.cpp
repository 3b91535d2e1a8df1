#include "optimize/internal/history.h"

#include <algorithm>
#include <array>

#include "optimize/block_rewrite.h"
#include "optimize/helpers.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

// The keys the content-block record reads and writes; everything else in a
// block is carried through untouched.
constexpr std::array<std::string_view, 10> kDeclaredKeys = {
    "type", "text", "thinking", "id", "name", "input", "tool_use_id", "content", "source",
    "content_ref"};

bool Declared(std::string_view key) {
  return std::find(kDeclaredKeys.begin(), kDeclaredKeys.end(), key) != kDeclaredKeys.end();
}

// A block's text (compact) whose last member is its "content", of
// `content_size` bytes, as tool results usually come: the same text with that
// value written null. Every other member is in it as written, and it is
// short, so walking it skips the content. Empty for any other block.
std::string WithoutTrailingContent(std::string_view raw, size_t content_size) {
  constexpr std::string_view kKey = "\"content\":";
  if (content_size == 0 || raw.size() < content_size + kKey.size() + 2 || raw.back() != '}') return {};
  const std::string_view prefix = raw.substr(0, raw.size() - 1 - content_size);
  if (!prefix.ends_with(kKey)) return {};
  std::string stub;
  stub.reserve(prefix.size() + 5);
  stub.append(prefix).append("null}");
  // The value cut off is the content only when the stub's last member, a
  // top-level one, is named "content" (a key may end in an escaped quote).
  bool last_is_content = false;
  const bool ok = json::VisitCompactMembers(
      stub, [&](std::string_view key, std::string_view) { last_is_content = key == "content"; });
  if (!ok || !last_is_content) return {};
  return stub;
}

// The changed block as the record writes it, followed by the undeclared
// members of its previous text in their order. `content_size`: the size of
// the content the previous text holds.
json::Raw EncodeChanged(const translate::AnthropicContentBlock& block, const json::Raw& before,
                        size_t content_size) {
  json::Writer w(before.text().size());
  block.ToJSON(w);
  std::string out = w.Take();
  std::string extras;
  auto collect = [&](std::string_view key, std::string_view value) {
    if (Declared(key)) return;
    extras += ',';
    json::AppendString(extras, key);
    extras += ':';
    extras += value;
  };
  // A block's text is a Raw's, compact: walked without checking it again
  // (its content may be most of the request); anything else is read in full.
  const std::string stub = WithoutTrailingContent(before.text(), content_size);
  const std::string_view members = stub.empty() ? std::string_view(before.text()) : stub;
  bool ok = json::VisitCompactMembers(members, collect);
  if (!ok) {
    extras.clear();
    ok = static_cast<bool>(json::VisitMembers(members, collect));
  }
  if (ok && !extras.empty()) {
    out.pop_back();  // the closing brace
    out += extras;
    out += '}';
  }
  return json::Raw::Trusted(std::move(out));
}

// Reads "is_error" of one block: true, false (absent or null), or unreadable.
// `content_size` as for EncodeChanged.
std::optional<bool> ErrorFlag(const json::Raw& block, size_t content_size) {
  const std::string stub = WithoutTrailingContent(block.text(), content_size);
  const std::string_view raw = stub.empty() ? std::string_view(block.text()) : stub;
  if (raw.find("is_error") == std::string::npos) return false;
  std::optional<bool> flag = false;
  auto read = [&](std::string_view key, std::string_view value) {
    if (key != "is_error") return;
    if (value == "null") {
      flag = false;
    } else if (auto b = json::DecodeBool(value)) {
      flag = *b;
    } else {
      flag = std::nullopt;
    }
  };
  if (json::VisitCompactMembers(raw, read)) return flag;
  flag = false;
  if (!json::VisitMembers(raw, read)) return std::nullopt;
  return flag;
}

}  // namespace

History::Decoded& History::Decode(size_t i) {
  Decoded& d = decoded_[i];
  if (d.done) return d;
  d.done = true;
  const translate::BlockList* list = memo_->Blocks((*msgs_)[i].content);
  if (list == nullptr) return d;
  // The raw texts are the memo's until a change is written back.
  d.memo_raw = &list->raw;
  const size_t n = list->raw.size();
  d.state.assign(n, BlockState{});
  d.list = list;
  d.blocks_ok = true;
  return d;
}

// The flags are read from the blocks as the view first decoded them, on the
// first question (results only are asked about).
History::Decoded& History::Flags(size_t i) {
  Decoded& d = Decode(i);
  if (d.flags_known || !d.blocks_ok) return d;
  d.flags_known = true;
  for (size_t j = 0; j < d.list->raw.size(); ++j) {
    auto flag = ErrorFlag(d.list->raw[j], d.list->blocks[j].content.text().size());
    if (!flag) {
      d.flags_ok = false;
      continue;
    }
    d.state[j].is_error = *flag;
  }
  return d;
}

const ContentBlocks* History::Blocks(size_t i) {
  Decoded& d = Decode(i);
  return d.blocks_ok ? &d.Current() : nullptr;
}

bool History::IsError(size_t i, size_t j) {
  Decoded& d = Flags(i);
  return d.blocks_ok && j < d.state.size() && d.state[j].is_error;
}

bool History::ResultFlagsReadable(size_t i) {
  Decoded& d = Flags(i);
  return d.blocks_ok && d.flags_ok;
}

translate::AnthropicContentBlock& History::Edit(size_t i, size_t j) {
  Decoded& d = Decode(i);
  if (!d.own_blocks) {
    d.blocks = d.list->blocks;
    d.own_blocks = true;
  }
  if (!d.changed) {
    d.changed = true;
    changed_.push_back(i);
  }
  BlockState& st = d.state[j];
  if (!st.dirty) st.content_size = d.blocks[j].content.text().size();
  st.dirty = true;
  st.content_only = false;
  st.text_known = false;
  return d.blocks[j];
}

void History::ReplaceContent(size_t i, size_t j, json::Raw content) {
  Decoded& d = Decode(i);
  const bool clean = !d.state[j].dirty;
  Edit(i, j).content = std::move(content);
  d.state[j].content_only = clean;
}

void History::SetInput(size_t i, size_t j, json::Raw input) {
  auto& block = Edit(i, j);
  sent_inputs_.try_emplace(block.id, std::move(block.input));
  block.input = std::move(input);
}

const json::Raw* History::InputAsSent(std::string_view id) const {
  auto it = sent_inputs_.find(id);
  return it == sent_inputs_.end() ? nullptr : &it->second;
}

void History::SetContentText(size_t i, size_t j, std::string_view text) {
  SetContentText(i, j, mustMarshal(text), std::string(text));
}

void History::SetContentText(size_t i, size_t j, json::Raw quoted, std::string text) {
  Edit(i, j).content = std::move(quoted);
  // Invalid UTF-8 was written as U+FFFD: such a text reads back otherwise.
  if (!isStrictUTF8(text)) return;
  Decoded& d = decoded_[i];
  d.state[j].text = &set_texts_.emplace_back(std::move(text));
  d.state[j].text_known = true;
}

const std::string* History::ContentTextRef(size_t i, size_t j) {
  Decoded& d = Decode(i);
  if (!d.blocks_ok || j >= d.Current().size()) return nullptr;
  BlockState& st = d.state[j];
  if (!st.text_known) {
    st.text = memo_->String(d.Current()[j].content);
    st.text_known = true;
  }
  return st.text;
}

std::optional<std::string> History::ContentText(size_t i, size_t j) {
  const std::string* text = ContentTextRef(i, j);
  if (text == nullptr) return std::nullopt;
  return *text;
}

void History::Flush() {
  for (size_t i : changed_) {
    Decoded& d = decoded_[i];
    const std::vector<json::Raw>& before = d.memo_raw != nullptr ? *d.memo_raw : d.own_raw;
    std::vector<json::Raw> now;
    now.reserve(before.size());
    // Whether every block reads back from its new text as the record that
    // wrote it: the memo then adopts the message's new content.
    bool exact = true;
    for (size_t j = 0; j < before.size(); ++j) {
      BlockState& st = d.state[j];
      if (!st.dirty) {
        now.push_back(before[j]);
      } else if (st.content_only) {
        // An empty content is written null.
        exact = exact && !d.blocks[j].content.empty();
        now.push_back(withMember(before[j], "content", d.blocks[j].content));
      } else {
        exact = exact && readsBack(d.blocks[j]);
        now.push_back(EncodeChanged(d.blocks[j], before[j], st.content_size));
      }
      st.dirty = false;
      st.content_only = false;
    }
    d.own_raw = std::move(now);
    d.memo_raw = nullptr;
    (*msgs_)[i].content = joinRawBlocks(d.own_raw);
    const json::Raw& content = (*msgs_)[i].content;
    if (exact && !memo_->Has(content)) memo_->Adopt(content, {.raw = d.own_raw, .blocks = d.blocks});
    d.changed = false;
  }
  changed_.clear();
}

void History::Reset() {
  decoded_.clear();
  decoded_.resize(msgs_->size());
  changed_.clear();
  indexed_ = false;
  names_.clear();
  first_call_.clear();
  call_message_.clear();
  sent_inputs_.clear();
}

void History::BuildIndex() {
  if (indexed_) return;
  indexed_ = true;
  for (size_t i = 0; i < msgs_->size(); ++i) {
    const ContentBlocks* blocks = Blocks(i);
    if (blocks == nullptr) continue;
    const bool assistant = IsAssistant(i);
    for (size_t j = 0; j < blocks->size(); ++j) {
      const auto& b = (*blocks)[j];
      if (b.type != "tool_use") continue;
      if (!b.id.empty()) names_[b.id] = b.name;
      if (!assistant) continue;
      first_call_.try_emplace(b.id, Position{i, j});
      call_message_[b.id] = i;
    }
  }
}

const std::string& History::ToolName(std::string_view id) {
  static const std::string kNone;
  BuildIndex();
  auto it = names_.find(id);
  return it == names_.end() ? kNone : it->second;
}

const std::string& History::CallName(std::string_view id) {
  static const std::string kNone;
  BuildIndex();
  auto it = first_call_.find(id);
  if (it == first_call_.end()) return kNone;
  return decoded_[it->second.msg].Current()[it->second.block].name;
}

const json::Raw* History::InputRaw(std::string_view id, bool as_sent) {
  BuildIndex();
  auto it = first_call_.find(id);
  if (it == first_call_.end()) return nullptr;
  if (const json::Raw* sent = as_sent ? InputAsSent(id) : nullptr) return sent;
  return &decoded_[it->second.msg].Current()[it->second.block].input;
}

std::optional<json::RawObject> History::Input(std::string_view id, bool as_sent) {
  const json::Raw* raw = InputRaw(id, as_sent);
  if (raw == nullptr || !raw->IsObject()) return std::nullopt;
  auto obj = json::ScanObject(*raw);
  if (!obj) return std::nullopt;
  return std::move(*obj);
}

std::optional<size_t> History::CallMessage(std::string_view id) {
  BuildIndex();
  auto it = call_message_.find(id);
  if (it == call_message_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vornami::optimize
