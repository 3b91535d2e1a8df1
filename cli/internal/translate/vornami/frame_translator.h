// Relay frames -> Messages-API events for the agent (relay road).
//
// The proxy makes one FrameTranslator per relay answer, feeds it a
// message_start frame of its own and then every frame read from the relay,
// and writes each returned event with FormatSSE. The translator numbers the
// content blocks itself and remembers the tool calls it passed on. Not safe
// for concurrent use: drive it from the task that reads the relay stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/frames.h"
#include "translate/blocks.h"

namespace vornami::translatevornami {

// One Messages-API event made from a relay frame: a name with its JSON data,
// or (with a non-empty comment) an SSE comment line.
struct AnthropicSSEEvent {
  std::string event;
  base::json::Raw data;
  std::string comment;

  // ": <comment>\n\n" for a comment (one ": " line per line of it), else
  // "event: <event>\ndata: <data>\n\n".
  std::string FormatSSE() const;
};

// A tool call passed on in the current answer.
struct AccumulatedToolCall {
  std::string name;
  std::string id;          // the Messages-API tool-use id
  std::string input_json;  // argument fragments as received, concatenated

  friend bool operator==(const AccumulatedToolCall&, const AccumulatedToolCall&) = default;
};

class FrameTranslator {
 public:
  FrameTranslator() = default;

  // The model written in message_start unless the frame's metadata names one.
  void SetModel(std::string model) { model_ = std::move(model); }

  // The events for one frame, in order. Fails with
  // "vornami: unknown frame type %q" and
  // "vornami: parse tool_call_start payload: %w"; a failed call returns no
  // events and keeps the state changes made before the failure.
  base::Result<std::vector<AnthropicSSEEvent>> TranslateFrame(protocol::StreamingFrame frame);

  // While no block is open, the index the next block will take; while one
  // is open, that block's index.
  int64_t NextBlockIndex() const { return blocks_.Index(); }
  // Blocks the caller writes itself between frames (notes) take the next
  // `n` indices; call while no block is open.
  void SkipBlocks(int64_t n) { blocks_.SetIndex(blocks_.Index() + n); }
  // Every tool block finished since the translator was made, in order.
  const std::vector<AccumulatedToolCall>& AccumulatedToolCalls() const { return tool_calls_; }
  // A tool call started and not ended yet, and its argument fragments so far.
  bool InToolCall() const { return in_call_; }
  const std::string& PendingToolInput() const { return tool_input_; }
  // Forgets the call in progress and its open block, whose events the
  // caller never sent; a later done frame then claims no tool use for it.
  void DropToolCall();

 private:
  void CloseBlock(std::vector<AnthropicSSEEvent>& out);
  // A tool_use block for the call in progress.
  void StartToolBlock(std::vector<AnthropicSSEEvent>& out);

  translate::ContentBlocks blocks_;
  bool saw_text_ = false;
  std::string message_id_;
  std::string model_;
  std::string tool_name_;
  std::string tool_id_;
  std::string tool_input_;
  bool in_call_ = false;  // a tool call started and not yet ended
  // tool_use blocks started in this message: a done frame's "tool_use"
  // stop reason stands only with one.
  int64_t tool_blocks_ = 0;
  std::vector<AccumulatedToolCall> tool_calls_;
};

// A translator in its zero state.
inline FrameTranslator NewFrameTranslator() { return FrameTranslator(); }

}  // namespace vornami::translatevornami
