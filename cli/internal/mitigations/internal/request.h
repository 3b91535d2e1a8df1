// The request as the mitigations read and rewrite it, and the helpers every
// mitigation shares. Each helper leaves the request as it was, and reports
// false or an empty result, when what it needs is missing or does not decode.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace vornami::mitigations {

namespace json = base::json;
using Request = json::RawObject;

// A content block with every member it came with.
using Block = json::RawObject;
using Blocks = std::vector<Block>;

// One element of "messages" as it came, with its role and content found in
// it. Walks skip a message whose role does not decode. Copies share the
// text and the decoded blocks (each step of ApplyMitigations works on a copy
// of the list, and most steps walk the same blocks), and SetContent gives
// the message a text of its own.
class Message {
 public:
  explicit Message(json::Raw raw);
  // A message whose role and content a reader of the list found already:
  // the role as the last "role" member decodes, the content as the last
  // "content" member's place in the text.
  Message(json::Raw raw, std::optional<std::string> role, size_t content_pos, size_t content_len);

  const json::Raw& raw() const { return state_->raw; }
  // The role when it decodes as a JSON string.
  const std::optional<std::string>& role() const { return role_; }
  bool Is(std::string_view role) const { return role_ && *role_ == role; }
  // The raw JSON text of "content"; empty when there is none.
  std::string_view content() const {
    return std::string_view(state_->raw.text()).substr(content_pos_, content_len_);
  }
  // The content's blocks as parseBlocks reads them, decoded when first asked
  // for: a step that changes them works on a copy.
  const std::optional<Blocks>& blocks() const;
  // Replaces "content", keeping the message's other members; false when the
  // message is not an object.
  bool SetContent(const json::Raw& content);

 private:
  // What the copies of a message share.
  // Decoded once under `decode`; `decoded` is read first so that later
  // calls take no lock (std::call_once wakes waiters with a system call on
  // every call).
  struct Shared {
    json::Raw raw;
    std::atomic<bool> decoded{false};
    std::mutex decode;
    std::optional<Blocks> blocks;
  };

  void Locate();

  std::shared_ptr<Shared> state_;
  std::optional<std::string> role_{};
  size_t content_pos_ = 0;
  size_t content_len_ = 0;
};
using Messages = std::vector<Message>;

// "messages"; absent when the key is missing, is not an array or is empty.
std::optional<Messages> parseMessages(const Request& request);
// Encodes the list and stores it as "messages". Every change of the
// messages goes through here.
void storeMessages(Request& request, const Messages& messages);

// Stores blocks as the content of messages[index], then the list as
// "messages"; false when that message could not take them.
bool storeMessageBlocks(Request& request, Messages& messages, int index, const Blocks& blocks);

// While one lives on a thread, parseMessages there decodes a list only once:
// a list equal to the last one decoded or stored comes back as a copy of
// that decoding (whose messages share their decoded blocks), and
// conversationFingerprint digests the same conversation only once.
// ApplyMitigations holds one, since each of its steps decodes the messages
// afresh. `request` is the one the steps work on: while the scope lives its
// "messages" changes only through storeMessages, so its list is recognised
// without comparing the whole text.
//
// The list a scope read first from its request goes on to the next scope
// (on any thread; one at a time): an agent resends its conversation with
// every turn, so a message whose text is the one at its place in that list
// is not decoded again and keeps the blocks decoded for it. Lists over 8 MiB
// of text are not kept.
class MessageCacheScope {
 public:
  explicit MessageCacheScope(const Request& request);
  ~MessageCacheScope();
  MessageCacheScope(const MessageCacheScope&) = delete;
  MessageCacheScope& operator=(const MessageCacheScope&) = delete;

 private:
  bool outer_ = false;
};

// The content's blocks; absent unless it is a list of objects.
std::optional<Blocks> parseBlocks(std::string_view content);
json::Raw encodeBlocks(const Blocks& blocks);
json::Raw encodeBlock(const Block& block);

// A member decoded as a JSON string; absent when missing or not a string.
std::optional<std::string> stringMember(const Block& object, std::string_view key);
// The same, empty when absent.
std::string stringOr(const Block& object, std::string_view key);
bool hasType(const Block& block, std::string_view type);

// A tool that writes files, in either spelling.
inline bool isEditName(std::string_view name) {
  return name == "Write" || name == "Edit" || name == "write" || name == "edit";
}
// "input" of a tool_use block decoded as an object; absent otherwise.
std::optional<json::RawObject> inputObject(const Block& block);

// Which blocks visitBlocks walks: those of `type` in the block-list content
// of the messages of `role`, oldest or newest message first, in at most
// `messages` such messages (0: all of them).
struct BlockWalk {
  std::string_view role{};
  std::string_view type{};
  bool newestFirst = false;
  int messages = 0;
};
// Calls fn(block, message index) for each block of the walk, in block order
// within a message; fn may return false to end the walk.
template <class Fn>
void visitBlocks(const Messages& messages, const BlockWalk& walk, Fn&& fn) {
  const int n = static_cast<int>(messages.size());
  int seen = 0;
  for (int k = 0; k < n; ++k) {
    const int i = walk.newestFirst ? n - 1 - k : k;
    const Message& m = messages[i];
    if (!m.Is(walk.role)) continue;
    if (walk.messages > 0 && seen++ == walk.messages) return;
    const auto& blocks = m.blocks();
    if (!blocks) continue;
    for (const Block& b : *blocks) {
      if (!hasType(b, walk.type)) continue;
      if constexpr (std::is_same_v<std::invoke_result_t<Fn&, const Block&, int>, bool>) {
        if (!fn(b, i)) return;
      } else {
        fn(b, i);
      }
    }
  }
}

int findLastUserIdx(const Messages& messages);
// Stores messages[0..index) + message + messages[index..end) as "messages".
bool insertBeforeLastUser(Request& request, Messages& messages, int index, json::Raw message);
// {"role":"system","content":text} before the last user message.
bool injectSystemMessage(Request& request, std::string_view text);
// {"role":"assistant","content":[{"type":"thinking","thinking":text}]} before
// the last user message.
bool injectThinkingBlock(Request& request, std::string_view text);
// Appends text, unchanged and without a separator, to the last text block of
// the last user message (a new text block when it has none) or to its string
// content.
bool appendTextToLastUserMessage(Request& request, std::string_view text);
// Appends hint to a block's string content, or to the last text sub-block of
// its block-list content.
bool appendHintToBlock(Blocks& blocks, size_t index, std::string_view hint);

// A block's string "content", else the texts of its "text" sub-blocks joined
// by one blank, else empty.
std::string extractBlockText(const Block& block);
// Whether that text is empty or only white space; a string content is read
// only up to its first character that is not.
bool blockTextBlank(const Block& block);
// The name of the tool_use block with that id, searching assistant messages
// from the last backwards; empty when none.
std::string findToolNameByID(const Messages& messages, std::string_view id);
// Distinct non-empty tool_use names of the last n assistant messages, sorted.
std::vector<std::string> extractRecentlyUsedTools(const Request& request, int n);
// The last user message's string content, or its text blocks' texts joined
// by one blank.
std::string ExtractLastUserText(const Messages& messages);
// The newest user text (a message of only tool results is passed over), cut
// to `limit` bytes followed by "..." when longer.
std::string extractCanonicalUserMessage(const Request& request, size_t limit);
std::string extractModel(const Request& request);
int countAssistantTurns(const Request& request);
// An assistant message names Edit or Write (either case) in its JSON text.
bool conversationHasEditWrite(const Messages& messages);
// Long, naming three or more paths, or asking for a sweeping change.
bool isComplexTask(std::string_view text);
// "x_conversation_id", else 16 hex digits of a digest over the model, the
// first three user contents and the tool calls before the first user message;
// empty for an unknown conversation.
std::string conversationFingerprint(const Request& request);

// Text as a JSON string value.
json::Raw jsonString(std::string_view text);
// The first `limit` bytes of text followed by "...", or the text itself.
std::string cutWithEllipsis(std::string_view text, size_t limit);
// 32-bit FNV-1a.
uint32_t fnv32(std::string_view text);
// The environment variable is set to exactly "0".
bool switchedOff(const char* name);

}  // namespace vornami::mitigations
