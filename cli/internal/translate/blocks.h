// The content blocks of one Messages-API answer, as both stream translators
// (Ollama chunks here, relay frames in translate/vornami) write them: the
// index the next block takes, the kind of the open block, and the start,
// delta and stop events that go with them.
//
// It only numbers and writes; which block to open or close when is each
// translator's own rule. One per answer, used by the task that writes it.
#pragma once

#include <cstdint>
#include <string_view>

#include "translate/sse.h"

namespace vornami::translate {

enum class BlockKind { kNone, kText, kThinking, kToolUse };

class ContentBlocks {
 public:
  // While no block is open, the index the next block takes; while one is
  // open, its index.
  int64_t Index() const { return index_; }
  void SetIndex(int64_t index) { index_ = index; }
  BlockKind Open() const { return open_; }

  // content_block_start of a text block ({"type":"text","text":""}) or of a
  // thinking block ({"type":"thinking","thinking":""}).
  SSEEvent Start(BlockKind kind);
  // content_block_start of a tool_use block with input {}; an empty id or
  // name is left out.
  SSEEvent StartToolUse(std::string_view id, std::string_view name);

  // content_block_delta events at the index.
  SSEEvent Text(std::string_view text) const;
  SSEEvent Thinking(std::string_view thinking) const;
  SSEEvent InputJson(std::string_view partial_json) const;
  // Text's event appended to `wire` as SSEEvent::AppendTo writes it.
  void AppendText(std::string_view text, std::string& wire) const;

  // content_block_stop at the index; the next block takes the next index.
  SSEEvent Stop();
  // The open block is given up without being sent: none is open, and its
  // index goes to the next block.
  void Abandon() { open_ = BlockKind::kNone; }

 private:
  SSEEvent Delta(std::string_view type, std::string_view key, std::string_view text) const;

  int64_t index_ = 0;
  BlockKind open_ = BlockKind::kNone;
};

}  // namespace vornami::translate
