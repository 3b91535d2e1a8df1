/*
 * Turns the chunks of a streamed Ollama reply into Messages API events. Content is split at think
 * tags, then a small state machine opens and closes thinking and text blocks so that one block is
 * open at a time. Tool calls are collected while chunks arrive and written as blocks of their own
 * when the done chunk comes, followed by the stop reason and usage. The text and thinking gathered
 * on the way serve as a fallback source of tool calls. One translator holds the state of one
 * message, and the done chunk must come last.
 */
#include "translate/stream.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "logx/logx.h"
#include "translate/request.h"

namespace vornami::translate {
namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";
constexpr size_t kArgumentPiece = 64;

// Length of the longest proper beginning of `tag` that `s` ends with.
size_t TrailingTagPrefix(std::string_view s, std::string_view tag) {
  // Starts one byte short of the whole tag, since the caller has already searched for that. For "a
  // <th" and the opening tag, k goes 5, 4, 3 and stops at "<th", giving 3.
  for (size_t k = std::min(tag.size() - 1, s.size()); k > 0; --k) {
    if (s.ends_with(tag.substr(0, k))) return k;
  }
  return 0;
}

// Splits streamed text at <think> / </think> tags. Text inside a span is
// appended to `think`, outside to `plain`; a trailing beginning of the tag
// awaited next goes to `held` to be read again with the next chunk.
void SplitThinkSpans(std::string_view s, bool& in_think, std::string& think, std::string& plain,
                     std::string& held) {
  // Each pass looks only for the tag that can come next. Starting outside a span, "a<think>b</th"
  // puts "a" in `plain`, "b" in `think` and "</th" in `held`.
  while (true) {
    std::string_view tag = in_think ? kCloseTag : kOpenTag;
    std::string& dest = in_think ? think : plain;
    size_t pos = s.find(tag);
    if (pos != std::string_view::npos) {
      dest.append(s.substr(0, pos));
      s.remove_prefix(pos + tag.size());
      in_think = !in_think;
      continue;
    }
    size_t k = TrailingTagPrefix(s, tag);
    dest.append(s.substr(0, s.size() - k));
    held.append(s.substr(s.size() - k));
    return;
  }
}

bool SameToolCall(const OllamaToolCall& a, const OllamaToolCall& b) {
  return a.function.name == b.function.name && a.function.arguments == b.function.arguments;
}

bool HasToolCall(const std::vector<OllamaToolCall>& calls, const OllamaToolCall& call) {
  for (const auto& c : calls) {
    if (SameToolCall(c, call)) return true;
  }
  return false;
}

template <class Payload>
SSEEvent Event(std::string_view name, const Payload& payload) {
  return SSEEvent{.event = std::string(name), .data = payload.ToJSON()};
}

std::vector<OllamaToolCall> ToToolCalls(const std::vector<toolparse::ParsedToolCall>& found) {
  std::vector<OllamaToolCall> calls;
  for (const auto& p : found) {
    auto args = json::Raw::Parse(p.arguments);
    // Arguments that do not parse are replaced by an empty object, so the call itself is kept.
    calls.push_back({.function = {.name = p.name,
                                  .arguments = args ? std::move(*args) : json::Raw::Trusted("{}")}});
  }
  return calls;
}

}  // namespace

StreamTranslator::StreamTranslator(std::optional<toolparse::NameSet> names)
    : valid_tool_names_(std::move(names)) {}

// Estimates tokens as bytes divided by 4, each kind rounded down on its own: 7 bytes of text count
// as 1 token, 3 bytes as 0.
OutputTokenStats StreamTranslator::OutputStats() const {
  return {.thinking_tokens = thinking_bytes_ / 4,
          .text_tokens = text_bytes_ / 4,
          .tool_call_tokens = tool_call_bytes_ / 4};
}

base::Result<std::vector<SSEEvent>> StreamTranslator::Translate(OllamaStreamChunk& chunk) {
  std::vector<SSEEvent> out;
  if (chunk.done) {
    TranslateFinal(chunk, out);
  } else {
    TranslateStreaming(chunk, out);
  }
  return out;
}

// Shortcut for a chunk that only continues an open text block, writing straight to `wire` without
// building events. On false nothing has been changed, so the same chunk can still go through
// Translate.
bool StreamTranslator::AppendPlainText(const OllamaStreamChunk& chunk, std::string& wire) {
  const std::string& text = chunk.message.content;
  // Without a '<' no think tag begins or ends in the text, and none is held.
  if (chunk.done || state_ != State::kText || in_think_ || !held_back_.empty() || text.empty() ||
      !chunk.message.thinking.empty() || !chunk.message.tool_calls.empty() ||
      text.find('<') != std::string::npos) {
    return false;
  }
  // Must match what ReadContent and EmitText record, or FinalToolCalls would miss a call written
  // in this text and OutputStats would count too little.
  accumulated_text_ += text;
  text_bytes_ += static_cast<int64_t>(text.size());
  blocks_.AppendText(text, wire);
  return true;
}

void StreamTranslator::TranslateStreaming(const OllamaStreamChunk& chunk, std::vector<SSEEvent>& out) {
  // Calls are only stored here. Their blocks are written by TranslateFinal, after the open text or
  // thinking block is closed.
  for (const OllamaToolCall& call : chunk.message.tool_calls) {
    if (!HasToolCall(pending_tool_calls_, call)) pending_tool_calls_.push_back(call);
  }
  ReadContent(chunk.message.content, chunk.message.thinking, out);
}

void StreamTranslator::ReadContent(const std::string& content, const std::string& native_thinking,
                                   std::vector<SSEEvent>& out) {
  std::string inline_thinking, text;
  if (!content.empty() || in_think_ || !held_back_.empty()) {
    std::string held;
    if (held_back_.empty()) {
      SplitThinkSpans(content, in_think_, inline_thinking, text, held);
    } else {
      // The held bytes go in front, so a tag cut in two by a chunk border, such as "<th" and
      // "ink>", is found whole.
      std::string joined = std::move(held_back_);
      joined += content;
      SplitThinkSpans(joined, in_think_, inline_thinking, text, held);
    }
    held_back_ = std::move(held);
  }
  // Only text outside think spans is gathered here; EmitThinking gathers the thinking.
  if (!text.empty()) accumulated_text_ += text;
  Emit(native_thinking, inline_thinking, text, out);
}

void StreamTranslator::FlushHeldBack(std::vector<SSEEvent>& out) {
  if (held_back_.empty()) return;
  std::string held = std::move(held_back_);
  held_back_.clear();
  // The unfinished tag belongs to whichever side the stream ended on: a held "</th" inside an open
  // span is thinking, a held "<th" outside is text.
  if (in_think_) {
    Emit("", held, "", out);
  } else {
    accumulated_text_ += held;
    Emit("", "", held, out);
  }
}

// Writes one chunk's thinking and text, switching blocks where needed. No block is open in kInit;
// in the other two states the block of that kind is open, so a switch must close it, open the next
// and set `state_` together.
void StreamTranslator::Emit(const std::string& native_thinking, const std::string& inline_thinking,
                            const std::string& text, std::vector<SSEEvent>& out) {
  // Native thinking wins when a chunk carries both kinds. The kText case below looks at the inline
  // kind alone.
  const std::string& thinking = native_thinking.empty() ? inline_thinking : native_thinking;
  if (thinking.empty() && text.empty()) return;
  switch (state_) {
    case State::kInit:
      if (!thinking.empty()) {
        OpenBlock(BlockKind::kThinking, out);
        state_ = State::kThinking;
        EmitThinking(thinking, out);
        if (!text.empty()) {
          CloseBlock(out);
          OpenBlock(BlockKind::kText, out);
          state_ = State::kText;
          EmitText(text, out);
        }
      } else {
        OpenBlock(BlockKind::kText, out);
        state_ = State::kText;
        EmitText(text, out);
      }
      break;
    case State::kText:
      // Native thinking that arrives once the text has begun is dropped;
      // inline spans are part of the model's text and are kept.
      if (!text.empty()) EmitText(text, out);
      if (!inline_thinking.empty()) {
        CloseBlock(out);
        OpenBlock(BlockKind::kThinking, out);
        state_ = State::kThinking;
        EmitThinking(inline_thinking, out);
      }
      break;
    case State::kThinking:
      if (!thinking.empty()) EmitThinking(thinking, out);
      if (!text.empty()) {
        CloseBlock(out);
        OpenBlock(BlockKind::kText, out);
        state_ = State::kText;
        EmitText(text, out);
      }
      break;
  }
}

// Picks the calls from the first source that has some: native calls, then the text, then the
// thinking. It empties the pending list, so it is meant to run once per message.
std::vector<OllamaToolCall> StreamTranslator::FinalToolCalls(const std::vector<OllamaToolCall>& final_calls) {
  std::vector<OllamaToolCall> calls = std::move(pending_tool_calls_);
  pending_tool_calls_.clear();
  // A call repeated on the done line is the same call, not a second one.
  for (const OllamaToolCall& call : final_calls) {
    if (!HasToolCall(calls, call)) calls.push_back(call);
  }
  if (!calls.empty()) {
    tool_call_extraction_source_ = "native";
    return calls;
  }
  // A null pointer tells Extract that no set of known names was given.
  const toolparse::NameSet* known = valid_tool_names_ ? &*valid_tool_names_ : nullptr;
  if (!accumulated_text_.empty()) {
    calls = ToToolCalls(toolparse::Extract(accumulated_text_, known));
    if (!calls.empty()) {
      tool_call_extraction_source_ = "content";
      logx::Printf("[translate] extracted {} tool call(s) from text output", calls.size());
      return calls;
    }
  }
  if (!accumulated_thinking_.empty()) {
    auto found = toolparse::Extract(accumulated_thinking_, known);
    // Thinking counts only when it holds exactly one call; with two or more the list stays empty
    // and the message ends without a tool call.
    if (found.size() == 1) {
      calls = ToToolCalls(found);
      tool_call_extraction_source_ = "thinking";
      logx::Printf("[translate] extracted 1 tool call from thinking output (fallback)");
    } else if (found.size() > 1) {
      logx::Printf("[translate] found {} tool calls in thinking output; refusing to guess", found.size());
    }
  }
  return calls;
}

void StreamTranslator::TranslateFinal(OllamaStreamChunk& chunk, std::vector<SSEEvent>& out) {
  // The done line may still carry answer text or thinking, and a tag
  // beginning held back so far is plain text after all.
  ReadContent(chunk.message.content, chunk.message.thinking, out);
  // Must come before FinalToolCalls, which searches the gathered text and thinking, and before the
  // block is closed.
  FlushHeldBack(out);

  std::vector<OllamaToolCall> calls = FinalToolCalls(chunk.message.tool_calls);

  // With nothing written so far, an empty text block is opened so that the CloseBlock below has a
  // block to end. A reply made only of tool calls therefore starts with an empty text block.
  if (state_ == State::kInit) {
    OpenBlock(BlockKind::kText, out);
    state_ = State::kText;
  }
  CloseBlock(out);

  for (OllamaToolCall& call : calls) {
    if (repair_tool_name) {
      std::string repaired = repair_tool_name(call.function.name);
      if (repaired != call.function.name) {
        logx::Printf("[translate] repaired tool name {} → {}", base::Quote(call.function.name),
                     base::Quote(repaired));
        call.function.name = std::move(repaired);
      }
    }
    // Comes after the name repair because the fixup depends on the tool's name.
    call.function.arguments = FixupToolCallArgs(call.function.name, call.function.arguments);
  }
  for (const OllamaToolCall& call : calls) EmitToolUse(call, out);

  // A length stop outranks tool calls: a reply cut off at the limit reports "max_tokens" even when
  // calls were found.
  std::string stop_reason = chunk.done_reason == "length" ? "max_tokens"
                            : !calls.empty()              ? "tool_use"
                                                          : "end_turn";
  MessageDelta delta;
  delta.delta.stop_reason = std::move(stop_reason);
  // Usage takes Ollama's own counts, not the byte estimates of OutputStats.
  delta.usage = {.input_tokens = chunk.prompt_eval_count, .output_tokens = chunk.eval_count};
  out.push_back(Event("message_delta", delta));
  out.push_back(Event("message_stop", MessageStop{}));

  // Hands the final list back through the chunk, including calls found in text and all repairs. It
  // comes last because the stop reason still needs `calls`.
  chunk.message.tool_calls = std::move(calls);
}

void StreamTranslator::EmitToolUse(const OllamaToolCall& call, std::vector<SSEEvent>& out) {
  out.push_back(blocks_.StartToolUse(GenerateToolID(), call.function.name));

  const std::string& args = call.function.arguments.text();
  const bool valid = !args.empty() && json::Raw::Parse(args).has_value();
  // Empty or unparsable arguments are sent as a quoted JSON string, so the joined pieces still
  // form JSON.
  std::string arg_text = valid ? args : json::Quote(args);
  tool_call_bytes_ += static_cast<int64_t>(arg_text.size());

  // Pieces of at most 64 bytes; a cut never falls inside a UTF-8 character.
  std::string_view rest = arg_text;
  // The body runs at least once, so each call gets an input piece. 150 bytes of ASCII go out as
  // 64, 64 and 22.
  do {
    size_t n = std::min(rest.size(), kArgumentPiece);
    if (n < rest.size()) {
      size_t cut = base::Utf8CutPoint(rest, n);
      // A cut of 0 is ignored, since removing nothing from `rest` would loop forever.
      if (cut > 0) n = cut;
    }
    out.push_back(blocks_.InputJson(rest.substr(0, n)));
    rest.remove_prefix(n);
  } while (!rest.empty());

  CloseBlock(out);
}

// Leaves `state_` alone; the caller sets it.
void StreamTranslator::OpenBlock(BlockKind kind, std::vector<SSEEvent>& out) {
  out.push_back(blocks_.Start(kind));
}

void StreamTranslator::CloseBlock(std::vector<SSEEvent>& out) { out.push_back(blocks_.Stop()); }

void StreamTranslator::EmitThinking(const std::string& text, std::vector<SSEEvent>& out) {
  thinking_bytes_ += static_cast<int64_t>(text.size());
  // Records only thinking that is really sent, so dropped native thinking is not searched for tool
  // calls.
  accumulated_thinking_ += text;
  out.push_back(blocks_.Thinking(text));
}

// Unlike EmitThinking, this does not gather the text; ReadContent and FlushHeldBack do so before
// calling Emit.
void StreamTranslator::EmitText(const std::string& text, std::vector<SSEEvent>& out) {
  text_bytes_ += static_cast<int64_t>(text.size());
  out.push_back(blocks_.Text(text));
}

}  // namespace vornami::translate
