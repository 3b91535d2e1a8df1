#include "mitigations/internal/request.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/carried.h"
#include "base/hash.h"
#include "base/text.h"
#include "requesttool/failure.h"

namespace vornami::mitigations {

Message::Message(json::Raw raw) : state_(std::make_shared<Shared>()) {
  state_->raw = std::move(raw);
  Locate();
}

Message::Message(json::Raw raw, std::optional<std::string> role, size_t content_pos, size_t content_len)
    : state_(std::make_shared<Shared>()), role_(std::move(role)), content_pos_(content_pos), content_len_(content_len) {
  state_->raw = std::move(raw);
}

const std::optional<Blocks>& Message::blocks() const {
  Shared& s = *state_;
  if (!s.decoded.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.decode);
    if (!s.decoded.load(std::memory_order_relaxed)) {
      s.blocks = parseBlocks(content());
      s.decoded.store(true, std::memory_order_release);
    }
  }
  return s.blocks;
}

void Message::Locate() {
  role_.reset();
  content_pos_ = content_len_ = 0;
  const std::string& text = state_->raw.text();
  // Duplicate members: the last one counts, as when the object is decoded.
  auto locate = [&](std::string_view key, std::string_view value) {
    if (key == "role") {
      auto r = json::DecodeString(value);
      role_ = r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
    } else if (key == "content") {
      content_pos_ = static_cast<size_t>(value.data() - text.data());
      content_len_ = value.size();
    }
  };
  // A message of the request was checked when the body was read.
  if (json::VisitCompactMembers(text, locate)) return;
  role_.reset();
  content_pos_ = content_len_ = 0;
  if (!json::VisitMembers(text, locate)) {
    role_.reset();
    content_pos_ = content_len_ = 0;
  }
}

bool Message::SetContent(const json::Raw& content) {
  auto members = json::ScanObjectOrdered(raw().text());
  if (!members) return false;
  bool found = false;
  for (auto& [key, value] : *members) {
    if (key == "content") {
      value = content;
      found = true;
    }
  }
  if (!found) members->emplace_back("content", content);
  json::Writer w(raw().text().size() + content.text().size() + 16);
  w.BeginObject();
  for (const auto& [key, value] : *members) w.Key(key).RawValue(value);
  w.EndObject();
  state_ = std::make_shared<Shared>();
  state_->raw = w.TakeRaw();
  Locate();
  return true;
}

namespace {

// The thread's last decoded (or stored) list, kept while a scope lives.
// Its messages share their texts with the lists handed out, so a hit costs
// a comparison and no copy of the texts.
struct MessageCache {
  bool active = false;
  Messages messages{};
  // The request the scope was opened for and the "messages" text of it that
  // `messages` was decoded from or stored as. Within the scope only
  // storeMessages writes that member, so the same text (same bytes at the
  // same place) is known equal without comparing it whole.
  const Request* request = nullptr;
  const char* data = nullptr;
  size_t size = 0;
  // The last conversation fingerprint and what it digested: several steps
  // ask for it, and the digest of the first user messages is not cheap.
  std::string fingerprintOf{};
  std::string fingerprint{};
  // The list the last scope read first, taken when this scope opened: an
  // agent resends its conversation with every turn, so a message whose text
  // is the one at its place there keeps that message's decoded blocks.
  Messages prior{};
  // The scope's request as this scope read it first, handed to the next
  // scope when this one closes; `stored` once a step has rewritten it.
  std::optional<Messages> first{};
  bool stored = false;
};
thread_local MessageCache messageCache;

// What one scope hands to the next, on whichever thread that runs.
base::Carried<Message>& carriedMessages() {
  static base::Carried<Message> carried;
  return carried;
}

size_t TextBytes(const Messages& messages) {
  size_t bytes = 0;
  for (const Message& m : messages) bytes += m.raw().text().size();
  return bytes;
}

// Remembers where the scope's request keeps the text `messages` came from;
// any other request's text is compared whole.
void rememberText(const Request& request, const std::string& text) {
  const bool own = &request == messageCache.request;
  messageCache.data = own ? text.data() : nullptr;
  messageCache.size = own ? text.size() : 0;
}

// Whether `text` is the list as storeMessages writes it: "[" and the
// messages joined by "," then "]".
bool Encodes(std::string_view text, const Messages& messages) {
  if (messages.empty() || text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  bool first = true;
  for (const Message& m : messages) {
    if (!first) {
      if (text.empty() || text.front() != ',') return false;
      text.remove_prefix(1);
    }
    first = false;
    const std::string_view item = m.raw().text();
    if (item.empty() || !text.starts_with(item)) return false;
    text.remove_prefix(item.size());
  }
  return text.empty();
}

}  // namespace

MessageCacheScope::MessageCacheScope(const Request& request) : outer_(messageCache.active) {
  messageCache.active = true;
  if (outer_) return;
  messageCache.request = &request;
  messageCache.prior = carriedMessages().Take();
}

MessageCacheScope::~MessageCacheScope() {
  if (outer_) return;
  std::optional<Messages> first = std::move(messageCache.first);
  messageCache = MessageCache{};
  if (first && TextBytes(*first) <= base::kMaxCarriedBytes) carriedMessages().Keep(std::move(*first));
}

std::optional<Messages> parseMessages(const Request& request) {
  auto it = request.find("messages");
  if (it == request.end() || !it->second.IsArray()) return std::nullopt;
  const std::string& text = it->second.text();
  if (messageCache.active && !messageCache.messages.empty()) {
    if (&request == messageCache.request && text.data() == messageCache.data && text.size() == messageCache.size) {
      return messageCache.messages;
    }
    if (Encodes(text, messageCache.messages)) {
      rememberText(request, text);
      return messageCache.messages;
    }
  }
  // The list was checked when the body was read. Each message's role and
  // content are found as Message::Locate finds them: the last of each counts.
  // Messages of a checked list stay checked, so that the list storeMessages
  // writes of them is not validated again.
  Messages out;
  std::optional<std::string_view> role, content;
  static const Messages none;
  const Messages& prior = messageCache.active ? messageCache.prior : none;
  bool taken = false;  // the item handed out next is a message of `prior`
  const bool compact = json::VisitCompactObjects(
      it->second,
      [&](std::string_view key, std::string_view value) {
        if (key == "role") role = value;
        if (key == "content") content = value;
      },
      [&](const json::ListItem& item) {
        if (taken) {
          taken = false;
          return;
        }
        std::optional<std::string> decoded;
        if (role) {
          if (auto r = json::DecodeString(*role)) decoded = std::move(*r);
        }
        const size_t pos = content ? static_cast<size_t>(content->data() - item.text().data()) : 0;
        const size_t len = content ? content->size() : 0;
        out.emplace_back(item.ToRaw(), std::move(decoded), pos, len);
        role = content = std::nullopt;
      },
      // Role and content are found in the text alone, so the same text
      // reads as the same message, and is not walked again.
      [&](std::string_view rest) -> size_t {
        if (out.size() >= prior.size()) return 0;
        const size_t known = base::KnownObjectAt(rest, prior[out.size()].raw().text());
        if (known > 0) {
          out.push_back(prior[out.size()]);
          taken = true;
        }
        return known;
      });
  if (!compact) out.clear();
  if (!compact && !json::VisitCompactItems(text, [&](std::string_view item) {
        out.emplace_back(json::Raw::Trusted(std::string(item)));
      })) {
    out.clear();
    auto items = json::ScanArray(text);
    if (!items) return std::nullopt;
    out.reserve(items->size());
    for (json::Raw& item : *items) out.emplace_back(std::move(item));
  }
  if (out.empty()) return std::nullopt;
  if (messageCache.active) {
    messageCache.messages = out;
    rememberText(request, text);
    if (&request == messageCache.request && !messageCache.stored && !messageCache.first) {
      messageCache.first = out;
    }
  }
  return out;
}

void storeMessages(Request& request, const Messages& messages) {
  size_t size = 2;
  for (const Message& m : messages) size += m.raw().text().size() + 1;
  // Checked: only the messages a step wrote are checked (on their own), and
  // no later reader validates the whole list again.
  json::CheckedListWriter w(size);
  for (const Message& m : messages) w.Add(m.raw());
  const auto stored = request.insert_or_assign("messages", w.Take()).first;
  if (&request == messageCache.request) messageCache.stored = true;
  if (messageCache.active && !messages.empty()) {
    messageCache.messages = messages;
    rememberText(request, stored->second.text());
  } else if (messageCache.active) {
    messageCache.data = nullptr;
    messageCache.size = 0;
  }
}

bool storeMessageBlocks(Request& request, Messages& messages, int index, const Blocks& blocks) {
  if (index < 0 || index >= static_cast<int>(messages.size())) return false;
  if (!messages[index].SetContent(encodeBlocks(blocks))) return false;
  storeMessages(request, messages);
  return true;
}

std::optional<Blocks> parseBlocks(std::string_view content) {
  if (content.empty() || content.front() != '[') return std::nullopt;
  // Content from the request was checked when the body was read; what does
  // not split as compact JSON is read by the checking scanners instead.
  Blocks out;
  Block block;
  const bool compact = json::VisitCompactObjects(
      content,
      [&](std::string_view key, std::string_view value) {
        block.insert_or_assign(std::string(key), json::Raw::Trusted(std::string(value)));
      },
      [&](std::string_view) { out.push_back(std::move(block)); block.clear(); });
  if (compact) return out;
  auto items = json::ScanArray(content);
  if (!items) return std::nullopt;
  out.clear();
  out.reserve(items->size());
  for (const json::Raw& item : *items) {
    auto obj = json::ScanObject(item.text());
    if (!obj) return std::nullopt;
    out.push_back(std::move(*obj));
  }
  return out;
}

json::Raw encodeBlock(const Block& block) {
  json::Writer w;
  w.Object(block);
  return w.TakeRaw();
}

json::Raw encodeBlocks(const Blocks& blocks) {
  json::Writer w;
  w.BeginArray();
  for (const Block& b : blocks) w.Object(b);
  w.EndArray();
  return w.TakeRaw();
}

std::optional<std::string> stringMember(const Block& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->second.IsString()) return std::nullopt;
  auto s = json::DecodeString(it->second.text());
  if (!s) return std::nullopt;
  return std::move(*s);
}

std::string stringOr(const Block& object, std::string_view key) {
  return stringMember(object, key).value_or("");
}

bool hasType(const Block& block, std::string_view type) {
  auto it = block.find("type");
  if (it == block.end() || !it->second.IsString()) return false;
  // Every step asks this of every block. A string with no escape reads as
  // it is written (a byte that is not UTF-8 would read as U+FFFD, which no
  // type holds), so it is compared as written.
  const std::string_view raw = it->second.text();
  if (raw.find('\\') == std::string_view::npos) {
    return raw.size() == type.size() + 2 && raw.back() == '"' && raw.substr(1, type.size()) == type;
  }
  auto t = json::DecodeString(raw);
  return t && *t == type;
}

std::optional<json::RawObject> inputObject(const Block& block) {
  auto it = block.find("input");
  if (it == block.end() || !it->second.IsObject()) return std::nullopt;
  auto obj = json::ScanObject(it->second.text());
  if (!obj) return std::nullopt;
  return std::move(*obj);
}

int findLastUserIdx(const Messages& messages) {
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    if (messages[i].Is("user")) return i;
  }
  return -1;
}

bool insertBeforeLastUser(Request& request, Messages& messages, int index, json::Raw message) {
  if (index < 0 || index > static_cast<int>(messages.size())) return false;
  messages.insert(messages.begin() + index, Message(std::move(message)));
  storeMessages(request, messages);
  return true;
}

namespace {

bool insertMessage(Request& request, std::string_view role, const json::Raw& content) {
  auto messages = parseMessages(request);
  if (!messages) return false;
  const int idx = findLastUserIdx(*messages);
  if (idx < 0) return false;
  json::Writer w(content.text().size() + 32);
  w.BeginObject().Field("role", role).Field("content", content).EndObject();
  return insertBeforeLastUser(request, *messages, idx, w.TakeRaw());
}

}  // namespace

bool injectSystemMessage(Request& request, std::string_view text) {
  return insertMessage(request, "system", jsonString(text));
}

bool injectThinkingBlock(Request& request, std::string_view text) {
  return insertMessage(request, "assistant", requesttool::BuildThinkingMessage(text).content);
}

bool appendTextToLastUserMessage(Request& request, std::string_view text) {
  auto messages = parseMessages(request);
  if (!messages) return false;
  const int idx = findLastUserIdx(*messages);
  if (idx < 0) return false;
  Message& m = (*messages)[idx];
  const std::string_view content = m.content();
  json::Raw updated;
  if (content.starts_with('[')) {
    auto blocks = m.blocks();
    if (!blocks) return false;
    bool appended = false;
    for (auto b = blocks->rbegin(); b != blocks->rend() && !appended; ++b) {
      if (!hasType(*b, "text")) continue;
      auto t = stringMember(*b, "text");
      if (!t) continue;
      (*b)["text"] = jsonString(*t + std::string(text));
      appended = true;
    }
    if (!appended) blocks->push_back({{"type", jsonString("text")}, {"text", jsonString(text)}});
    updated = encodeBlocks(*blocks);
  } else if (content.starts_with('"')) {
    auto s = json::DecodeString(content);
    if (!s) return false;
    updated = jsonString(*s + std::string(text));
  } else {
    return false;
  }
  if (!m.SetContent(updated)) return false;
  storeMessages(request, *messages);
  return true;
}

bool appendHintToBlock(Blocks& blocks, size_t index, std::string_view hint) {
  if (index >= blocks.size()) return false;
  Block& block = blocks[index];
  auto it = block.find("content");
  if (it == block.end()) return false;
  if (it->second.IsString()) {
    auto s = json::DecodeString(it->second.text());
    if (!s) return false;
    it->second = jsonString(*s + std::string(hint));
    return true;
  }
  auto subs = parseBlocks(it->second.text());
  if (!subs) return false;
  for (auto sub = subs->rbegin(); sub != subs->rend(); ++sub) {
    if (!hasType(*sub, "text")) continue;
    auto t = stringMember(*sub, "text");
    if (!t) return false;
    (*sub)["text"] = jsonString(*t + std::string(hint));
    it->second = encodeBlocks(*subs);
    return true;
  }
  return false;
}

std::string extractBlockText(const Block& block) {
  auto it = block.find("content");
  if (it == block.end()) return "";
  if (it->second.IsString()) return json::DecodeString(it->second.text()).value_or("");
  auto subs = parseBlocks(it->second.text());
  if (!subs) return "";
  std::string out;
  bool first = true;
  for (const Block& sub : *subs) {
    if (!hasType(sub, "text")) continue;
    if (!first) out += ' ';
    out += stringOr(sub, "text");
    first = false;
  }
  return out;
}

bool blockTextBlank(const Block& block) {
  auto it = block.find("content");
  if (it != block.end() && it->second.IsString()) {
    // Read up to the first visible character; a \u escape or a character
    // beyond ASCII (either may be white space) leaves it to the decoded text.
    const std::string& raw = it->second.text();
    for (size_t i = 1; i < raw.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(raw[i]);
      if (c == '"') return true;
      if (c == ' ') continue;
      if (c >= 0x80) break;
      if (c != '\\') return false;
      if (i + 1 >= raw.size()) break;
      const char e = raw[++i];
      if (e == 'n' || e == 't' || e == 'r' || e == 'f') continue;
      if (e == 'u') break;
      return false;  // \" \\ \/ \b
    }
  }
  return base::TrimSpaceView(extractBlockText(block)).empty();
}

std::string findToolNameByID(const Messages& messages, std::string_view id) {
  std::string name;
  visitBlocks(messages, {.role = "assistant", .type = "tool_use", .newestFirst = true},
              [&](const Block& b, int) {
                if (stringOr(b, "id") != id) return true;
                name = stringOr(b, "name");
                return false;
              });
  return name;
}

std::vector<std::string> extractRecentlyUsedTools(const Request& request, int n) {
  auto messages = parseMessages(request);
  if (!messages || n <= 0) return {};
  std::set<std::string> names;
  visitBlocks(*messages, {.role = "assistant", .type = "tool_use", .newestFirst = true, .messages = n},
              [&](const Block& b, int) {
                std::string name = stringOr(b, "name");
                if (!name.empty()) names.insert(std::move(name));
              });
  return {names.begin(), names.end()};
}

namespace {

// The "text" values of the content's text blocks; absent when the content is
// not a block list.
std::optional<std::vector<std::string>> textBlockTexts(const Message& m) {
  const auto& blocks = m.blocks();
  if (!blocks) return std::nullopt;
  std::vector<std::string> texts;
  for (const Block& b : *blocks) {
    if (hasType(b, "text")) texts.push_back(stringOr(b, "text"));
  }
  return texts;
}

std::string joinBlank(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, " ")); }

}  // namespace

std::string ExtractLastUserText(const Messages& messages) {
  const int idx = findLastUserIdx(messages);
  if (idx < 0) return "";
  const std::string_view content = messages[idx].content();
  if (content.starts_with('"')) return json::DecodeString(content).value_or("");
  auto texts = textBlockTexts(messages[idx]);
  return texts ? joinBlank(*texts) : "";
}

std::string extractCanonicalUserMessage(const Request& request, size_t limit) {
  auto messages = parseMessages(request);
  if (!messages) return "";
  for (auto m = messages->rbegin(); m != messages->rend(); ++m) {
    if (!m->Is("user")) continue;
    const std::string_view content = m->content();
    if (content.starts_with('"')) {
      auto s = json::DecodeString(content);
      if (s) return cutWithEllipsis(*s, limit);
      continue;
    }
    auto texts = textBlockTexts(*m);
    if (texts && !texts->empty()) return cutWithEllipsis(joinBlank(*texts), limit);
  }
  return "";
}

std::string extractModel(const Request& request) {
  auto it = request.find("model");
  if (it == request.end() || !it->second.IsString()) return "";
  return json::DecodeString(it->second.text()).value_or("");
}

int countAssistantTurns(const Request& request) {
  auto messages = parseMessages(request);
  if (!messages) return 0;
  return static_cast<int>(std::count_if(messages->begin(), messages->end(),
                                        [](const Message& m) { return m.Is("assistant"); }));
}

bool conversationHasEditWrite(const Messages& messages) {
  static constexpr std::array<std::string_view, 4> kNames = {
      R"("name":"Edit")", R"("name":"Write")", R"("name":"edit")", R"("name":"write")"};
  for (const Message& m : messages) {
    if (!m.Is("assistant")) continue;
    // Every needle begins with a quote, which JSON is full of (see Contains).
    const std::string& text = m.raw().text();
    for (std::string_view needle : kNames) {
      if (base::Contains(text, needle)) return true;
    }
  }
  return false;
}

bool isComplexTask(std::string_view text) {
  if (text.size() > 500) return true;
  int paths = 0;
  for (std::string_view word : base::Fields(text)) {
    if (word.find('/') != std::string_view::npos && word.find('.') != std::string_view::npos) ++paths;
  }
  if (paths >= 3) return true;
  static constexpr std::array<std::string_view, 9> kVerbs = {
      "redesign", "refactor", "overhaul", "implement", "rewrite",
      "migrate",  "convert",  "restructure", "rebuild"};
  const std::string lower = base::ToLower(text);
  return std::any_of(kVerbs.begin(), kVerbs.end(),
                     [&](std::string_view v) { return lower.find(v) != std::string::npos; });
}

namespace {

// Sha256Hex(fed, 8), remembered for the last few texts digested: each
// request of a conversation digests the same first messages again.
std::string rememberedDigest(const std::string& fed) {
  constexpr size_t kMaxKept = 64 << 10;
  constexpr size_t kEntries = 8;
  if (fed.size() > kMaxKept) return base::Sha256Hex(fed, 8);
  struct Entry {
    std::string fed;
    std::string digest;
  };
  static std::mutex mu;
  static std::array<Entry, kEntries> kept;
  static size_t next = 0;
  {
    std::lock_guard lock(mu);
    for (const Entry& e : kept) {
      if (!e.digest.empty() && e.fed == fed) return e.digest;
    }
  }
  std::string digest = base::Sha256Hex(fed, 8);
  std::lock_guard lock(mu);
  kept[next] = Entry{fed, digest};
  next = (next + 1) % kEntries;
  return digest;
}

}  // namespace

std::string conversationFingerprint(const Request& request) {
  if (auto it = request.find("x_conversation_id"); it != request.end()) {
    auto id = json::DecodeString(it->second.text());
    if (id && !id->empty()) return std::move(*id);
  }
  auto messages = parseMessages(request);
  if (!messages) return "";
  std::string fed = extractModel(request);
  int users = 0;
  for (const Message& m : *messages) {
    if (m.Is("user")) {
      fed.append(m.content());
      if (++users == 3) break;
    } else if (m.Is("assistant") && users == 0) {
      const auto& blocks = m.blocks();
      if (!blocks) continue;
      for (const Block& b : *blocks) {
        if (!hasType(b, "tool_use")) continue;
        fed += stringOr(b, "id");
        fed += stringOr(b, "name");
      }
    }
  }
  if (users == 0) return "";
  if (messageCache.active && messageCache.fingerprintOf == fed && !messageCache.fingerprint.empty()) {
    return messageCache.fingerprint;
  }
  std::string fingerprint = rememberedDigest(fed);
  if (messageCache.active) {
    messageCache.fingerprintOf = std::move(fed);
    messageCache.fingerprint = fingerprint;
  }
  return fingerprint;
}

json::Raw jsonString(std::string_view text) { return json::Raw::Trusted(json::Quote(text)); }

std::string cutWithEllipsis(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += "...";
  return out;
}

uint32_t fnv32(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

bool switchedOff(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "0";
}

}  // namespace vornami::mitigations
