// The context curator's working view of a message list. Every message's
// blocks are decoded once and kept beside their raw text; the passes read and
// change the decoded blocks, and Flush writes the changed messages back. A
// message's blocks are the memo's until a pass changes one of them, which
// copies them into the view: a pointer from Blocks taken before that change
// still reads the blocks as they were.
//
// Writing back keeps what the block record does not declare: an unchanged
// block keeps its bytes, a changed one keeps its other keys ("is_error",
// "cache_control", a thinking block's "signature"), so a rewritten failure
// still reads as a failure to the passes that follow and to the model.
//
// The look-ups (tool names, the first call of an id, the assistant message of
// an id) are built once per view: the passes change contents and inputs, never
// ids, names or positions. After the list itself was replaced, Reset.
//
// A call's arguments are read as they stand, or, where a pass needs to know
// what a call was about after an earlier pass compacted or collapsed its
// input, as the agent sent them.
//
// Blocks and result texts are read through the request's content memo (an
// own one when none is given), so a pass that did not change a message finds
// it decoded already.
//
// One view serves one request on its task; nothing in it is shared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/string_map.h"
#include "optimize/lookups.h"
#include "translate/content_memo.h"
#include "translate/records.h"

namespace vornami::optimize {

class History {
 public:
  explicit History(Messages& messages, translate::ContentMemo* memo = nullptr)
      : msgs_(&messages), decoded_(messages.size()), memo_(memo) {
    if (memo_ == nullptr) {
      own_memo_ = std::make_unique<translate::ContentMemo>();
      memo_ = own_memo_.get();
    }
  }
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  Messages& messages() { return *msgs_; }
  translate::ContentMemo& Contents() { return *memo_; }
  size_t size() const { return msgs_->size(); }
  const std::string& Role(size_t i) const { return (*msgs_)[i].role; }
  bool IsUser(size_t i) const { return Role(i) == "user"; }
  bool IsAssistant(size_t i) const { return Role(i) == "assistant"; }

  // The blocks of message i; null when its content is not a block list.
  const ContentBlocks* Blocks(size_t i);
  // The block's "is_error" is true. A value that is no boolean (nor null)
  // makes the whole message unreadable as tool results: ResultFlagsReadable.
  bool IsError(size_t i, size_t j);
  bool ResultFlagsReadable(size_t i);

  // A block to change; its message is written again by Flush.
  translate::AnthropicContentBlock& Edit(size_t i, size_t j);
  // Sets a block's "content" in its text: every other member keeps its
  // bytes and place, as rewriteToolResults writes it. An Edit of the same
  // block before the next Flush writes the block in full.
  void ReplaceContent(size_t i, size_t j, base::json::Raw content);
  // Replaces a call's input; the input it had when the view was made stays
  // readable as sent.
  void SetInput(size_t i, size_t j, base::json::Raw input);
  // The input the call with that id was sent with: before any pass replaced
  // it. Null for an input no pass replaced.
  const base::json::Raw* InputAsSent(std::string_view id) const;
  // Sets a block's content to `text` as a JSON string.
  void SetContentText(size_t i, size_t j, std::string_view text);
  // The same with the string written already: `quoted` is mustMarshal(text).
  // The text is kept for ContentTextRef, which then decodes nothing.
  void SetContentText(size_t i, size_t j, base::json::Raw quoted, std::string text);
  // The block's content when it is a JSON string.
  std::optional<std::string> ContentText(size_t i, size_t j);
  // The same without a copy; null when it is none. Valid while the view lives.
  const std::string* ContentTextRef(size_t i, size_t j);

  // Calls fn(i, j, block) for every "tool_result" block of the user messages
  // i in [from, to) whose content is a block list, in order.
  template <class Fn>
  void ForEachResult(Fn&& fn, size_t from = 0, size_t to = std::numeric_limits<size_t>::max()) {
    ForEachBlock("user", "tool_result", fn, from, to);
  }
  // The same for the "tool_use" blocks of assistant messages.
  template <class Fn>
  void ForEachCall(Fn&& fn, size_t from = 0, size_t to = std::numeric_limits<size_t>::max()) {
    ForEachBlock("assistant", "tool_use", fn, from, to);
  }

  // Writes every changed message back. Each pass ends with it.
  void Flush();
  // Forgets everything decoded; for a list replaced or rewritten elsewhere.
  void Reset();
  // From now on a call's input reads as it stands, as in a new view.
  void ForgetInputsAsSent() { sent_inputs_.clear(); }

  // The tool name of an id over every message of any role (a later call
  // wins); empty when unknown.
  const std::string& ToolName(std::string_view id);
  // The input object of the first "tool_use" block with that id in an
  // assistant message, as it stands (or as sent); absent when there is none
  // or its input is not an object.
  std::optional<base::json::RawObject> Input(std::string_view id, bool as_sent = false);
  // The name of that first call; empty when there is none.
  const std::string& CallName(std::string_view id);
  // The raw input text of that first call; null when there is none.
  const base::json::Raw* InputRaw(std::string_view id, bool as_sent = false);
  // Index of the last assistant message that holds a call with that id.
  std::optional<size_t> CallMessage(std::string_view id);

 private:
  struct BlockState {
    bool is_error = false;
    bool dirty = false;
    // Changed only in its content, by ReplaceContent.
    bool content_only = false;
    bool text_known = false;
    // The size of the content a changed block's text holds until Flush.
    size_t content_size = 0;
    // The block's content text once asked for (null: not a string); an edit
    // forgets it.
    const std::string* text = nullptr;
  };
  struct Decoded {
    bool done = false;
    bool blocks_ok = false;
    bool flags_known = false;
    bool flags_ok = true;
    bool changed = false;
    // The blocks as first decoded (the memo's), for the error flags, and
    // as they stand until the first edit; that copies them into `blocks`.
    const translate::BlockList* list = nullptr;
    bool own_blocks = false;
    ContentBlocks blocks;
    const ContentBlocks& Current() const { return own_blocks ? blocks : list->blocks; }
    // Each block's text as it stands: the memo's (memo_raw) until a change
    // is written back, which copies them into own_raw.
    const std::vector<base::json::Raw>* memo_raw = nullptr;
    std::vector<base::json::Raw> own_raw;
    // One per block (one allocation per message).
    std::vector<BlockState> state;
  };
  struct Position {
    size_t msg = 0;
    size_t block = 0;
  };

  Decoded& Decode(size_t i);
  // Decode(i) with the error flags read.
  Decoded& Flags(size_t i);
  void BuildIndex();

  template <class Fn>
  void ForEachBlock(std::string_view role, std::string_view type, Fn& fn, size_t from, size_t to) {
    for (size_t i = from; i < std::min(to, size()); ++i) {
      if (Role(i) != role) continue;
      const ContentBlocks* blocks = Blocks(i);
      if (blocks == nullptr) continue;
      for (size_t j = 0; j < blocks->size(); ++j) {
        // An edit in `fn` moves the message's blocks to the view's copy.
        blocks = Blocks(i);
        if ((*blocks)[j].type == type) fn(i, j, (*blocks)[j]);
      }
    }
  }

  Messages* msgs_;
  std::vector<Decoded> decoded_;
  std::vector<size_t> changed_;
  bool indexed_ = false;
  base::StringMap<std::string> names_;
  base::StringMap<Position> first_call_;
  base::StringMap<size_t> call_message_;
  base::StringMap<base::json::Raw> sent_inputs_;
  translate::ContentMemo* memo_;
  std::unique_ptr<translate::ContentMemo> own_memo_;
  // Texts set by SetContentText, for as long as the view lives.
  std::deque<std::string> set_texts_;
};

}  // namespace vornami::optimize
