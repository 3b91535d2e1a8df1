// Ollama's streamed chat answer -> Messages-API events, one chunk at a time.
//
//   translate::StreamTranslator tr(valid_tool_names);
//   while (reading lines) {
//     auto chunk = translate::OllamaStreamChunk::FromJSON(line);
//     auto events = tr.Translate(*chunk);        // send them on (Format())
//     if (chunk->done) tool_calls = chunk->message.tool_calls;
//   }
//
// Content becomes text blocks; Ollama's "thinking" field and <think> spans
// written into the text (even with a tag split across chunks) become
// thinking blocks. The final chunk closes the open block and adds one
// tool-use block per tool call: the native ones, or else calls recovered
// from the answer text, or else exactly one recovered from the thinking.
// The translator writes no message_start (see SynthesizeStart).
//
// One translator per Ollama call, used by the one task reading that stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "toolparse/toolparse.h"
#include "translate/blocks.h"
#include "translate/records.h"
#include "translate/sse.h"

namespace vornami::translate {

class StreamTranslator {
 public:
  // `valid_tool_names` (the request's tool names) restricts the call
  // expressions recovered from text; absent means any name.
  explicit StreamTranslator(std::optional<toolparse::NameSet> valid_tool_names = std::nullopt);

  // The events of one chunk. The final chunk ("done") also closes the answer,
  // and its message.tool_calls is replaced by the answer's tool calls (names
  // repaired, arguments fixed up) for the caller to take back. Fails only
  // when a payload cannot be encoded.
  base::Result<std::vector<SSEEvent>> Translate(OllamaStreamChunk& chunk);

  // Most chunks of an answer under way: text into the open text block, with
  // nothing held back and no tag in sight. Such a chunk is taken and its
  // event appended to `wire` in wire form, exactly as Translate's event
  // would be; any other chunk is left for Translate (false, nothing done).
  bool AppendPlainText(const OllamaStreamChunk& chunk, std::string& wire);

  // Answer text outside think spans, and all thinking emitted so far.
  const std::string& AccumulatedText() const { return accumulated_text_; }
  const std::string& AccumulatedThinking() const { return accumulated_thinking_; }

  // Index the next block takes (after the final chunk: one past the last).
  int64_t BlockIndex() const { return blocks_.Index(); }
  // Before the first chunk: a continuation numbers its blocks after those an
  // earlier attempt already sent.
  void SetBlockIndex(int64_t index) { blocks_.SetIndex(index); }

  // Emitted thinking, text and tool-argument bytes, each divided by 4.
  OutputTokenStats OutputStats() const;

  // After the final chunk: "native", "content", "thinking", or "" (no calls).
  const std::string& ToolCallExtractionSource() const { return tool_call_extraction_source_; }

  // Set by the owner: applied to every tool-call name of the final chunk.
  std::function<std::string(const std::string&)> repair_tool_name;

 private:
  enum class State { kInit, kText, kThinking };

  void TranslateStreaming(const OllamaStreamChunk& chunk, std::vector<SSEEvent>& out);
  void TranslateFinal(OllamaStreamChunk& chunk, std::vector<SSEEvent>& out);
  // Content and native thinking of one chunk through the think-span reader.
  void ReadContent(const std::string& content, const std::string& native_thinking,
                   std::vector<SSEEvent>& out);
  // Held-back tag beginnings that no further chunk will complete.
  void FlushHeldBack(std::vector<SSEEvent>& out);
  void Emit(const std::string& native_thinking, const std::string& inline_thinking,
            const std::string& text, std::vector<SSEEvent>& out);
  std::vector<OllamaToolCall> FinalToolCalls(const std::vector<OllamaToolCall>& final_calls);
  void EmitToolUse(const OllamaToolCall& call, std::vector<SSEEvent>& out);

  void OpenBlock(BlockKind kind, std::vector<SSEEvent>& out);
  void CloseBlock(std::vector<SSEEvent>& out);
  void EmitThinking(const std::string& text, std::vector<SSEEvent>& out);
  void EmitText(const std::string& text, std::vector<SSEEvent>& out);

  std::optional<toolparse::NameSet> valid_tool_names_;
  std::string tool_call_extraction_source_;
  ContentBlocks blocks_;
  State state_ = State::kInit;
  std::vector<OllamaToolCall> pending_tool_calls_;
  std::string accumulated_text_;
  std::string accumulated_thinking_;
  bool in_think_ = false;
  std::string held_back_;
  int64_t thinking_bytes_ = 0;
  int64_t text_bytes_ = 0;
  int64_t tool_call_bytes_ = 0;
};

}  // namespace vornami::translate
