// Records of the three JSON dialects of the local road: Messages-API
// requests from the agent, Ollama chat requests and streamed answer lines,
// and the payloads of the Messages-API events sent back.
//
// Every record reads and writes itself the same way:
//
//   auto req = translate::AnthropicRequest::FromJSON(body);   // Result<T>
//   std::string out = req->ToJSON();                          // compact JSON
//   req->ToJSON(writer);                                      // into a Writer
//
// Members carry the JSON key as their name and are written in declared order.
// Rules kept by every record:
//  - "omitted when empty" members are left out when they hold "", 0, false,
//    an empty list, an empty Raw or nullopt; other members are always written
//    (an empty Raw then as null);
//  - std::optional members tell absent from zero: written whenever present;
//  - json::Raw members keep the value as read (in compact form);
//  - keys a record does not declare are ignored on reading; a JSON null
//    leaves a member empty (absent for optionals, but kept as null in a Raw).
// Members carry {} so that designated initializers may leave any of them out
// without -Wextra's missing-initializer warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::translate {

namespace json = base::json;
using base::Result;

// ---------------------------------------------------------------------------
// Messages API (agent -> proxy).

struct ImageSource {
  std::string type{};        // always written
  std::string media_type{};  // always written
  std::string data{};        // base64; always written

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ImageSource> FromJSON(std::string_view text);
};

struct AnthropicContentBlock {
  // "text", "thinking", "tool_use", "tool_result", "image", or any other type,
  // which is passed through with the declared keys it carried.
  std::string type{};                   // always written
  std::string text{};                   // omitted when empty
  std::string thinking{};               // omitted when empty
  std::string id{};                     // tool-use id; omitted when empty
  std::string name{};                   // tool name; omitted when empty
  json::Raw input{};                    // tool arguments; omitted when empty
  std::string tool_use_id{};            // omitted when empty
  json::Raw content{};                  // tool result: string or block list; omitted when empty
  std::optional<ImageSource> source{};  // omitted when absent
  std::string content_ref{};            // session-store reference; omitted when empty

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<AnthropicContentBlock> FromJSON(std::string_view text);
};

struct AnthropicMessage {
  std::string role{};   // always written
  json::Raw content{};  // a JSON string or a list of content blocks; always written

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<AnthropicMessage> FromJSON(std::string_view text);
};

struct AnthropicTool {
  std::string name{};         // always written
  std::string description{};  // omitted when empty
  json::Raw input_schema{};   // always written

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<AnthropicTool> FromJSON(std::string_view text);
};

struct AnthropicRequest {
  std::string model{};                           // always written
  std::optional<int64_t> max_tokens{};           // omitted when absent
  std::vector<AnthropicMessage> messages{};      // always written
  json::Raw system{};                            // string or text blocks; omitted when empty
  bool stream = false;                         // always written
  json::Raw tools{};                             // list of tool objects; omitted when empty
  json::Raw thinking{};                          // {"type": ...}; omitted when empty
  std::optional<double> temperature{};           // omitted when absent
  std::optional<double> top_p{};                 // omitted when absent
  std::optional<int64_t> top_k{};                // omitted when absent
  std::vector<std::string> stop_sequences{};     // omitted when empty
  // Extensions accepted from the system's own clients.
  std::optional<double> repetition_penalty{};    // omitted when absent
  std::optional<double> frequency_penalty{};     // omitted when absent
  std::optional<double> presence_penalty{};      // omitted when absent
  std::optional<int64_t> repeat_last_n{};        // omitted when absent
  std::string privacy_mode{};                    // omitted when empty

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  // A "system" given as the empty string reads as no system at all.
  static Result<AnthropicRequest> FromJSON(std::string_view text);
  // FromJSON of the object Writer::Object writes of `members` but the one
  // keyed `leave_out`, read from the members without writing it where they
  // allow (values our reader checked, or valid and compact).
  static Result<AnthropicRequest> FromMembers(const json::RawObject& members,
                                              std::string_view leave_out = {});
};

// ---------------------------------------------------------------------------
// Ollama chat API (proxy -> Ollama, and the streamed answer lines back).

// Every member is omitted when empty: a plain 0 is never sent (so "num_gpu": 0
// cannot reach Ollama), an optional only when absent.
struct OllamaOptions {
  int64_t num_ctx = 0;
  int64_t num_gpu = 0;
  int64_t num_predict = 0;
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<int64_t> top_k{};
  std::vector<std::string> stop{};
  std::optional<double> repeat_penalty{};
  std::optional<double> frequency_penalty{};
  std::optional<double> presence_penalty{};
  std::optional<int64_t> repeat_last_n{};
  int64_t num_keep = 0;
  std::optional<int64_t> seed{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<OllamaOptions> FromJSON(std::string_view text);
};

struct OllamaFunctionCall {
  std::string name{};     // always written
  json::Raw arguments{};  // always written; empty as null

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<OllamaFunctionCall> FromJSON(std::string_view text);
};

// One tool call; Ollama's calls carry no id.
struct OllamaToolCall {
  OllamaFunctionCall function{};  // always written

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<OllamaToolCall> FromJSON(std::string_view text);
};

struct OllamaMessage {
  std::string role{};                 // always written
  std::string content{};              // always written
  std::vector<std::string> images{};  // base64; omitted when empty
  json::Raw tool_calls{};             // list of OllamaToolCall; omitted when empty
  // `content` as the JSON string ToJSON would write, written in its place
  // when set (a tool result's text as the agent sent it); whoever changes
  // `content` clears it. Not read back.
  json::Raw content_quoted{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<OllamaMessage> FromJSON(std::string_view text);
};

struct OllamaToolFunction {
  std::string name{};        // always written
  std::string description{}; // always written, even when empty
  json::Raw parameters{};    // the tool's input schema; always written

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<OllamaToolFunction> FromJSON(std::string_view text);
};

struct OllamaToolDef {
  std::string type = "function";  // always written
  OllamaToolFunction function{};    // always written

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<OllamaToolDef> FromJSON(std::string_view text);
};

struct OllamaRequest {
  std::string model{};                    // always written
  std::vector<OllamaMessage> messages{};  // always written
  bool stream = false;                  // always written
  OllamaOptions options{};              // always written ({} when all empty)
  json::Raw tools{};                      // list of OllamaToolDef; omitted when empty
  std::optional<bool> think{};            // omitted when absent
  json::Raw format{};                     // omitted when empty
  std::optional<bool> truncate{};         // omitted when absent
  std::string keep_alive{};               // omitted when empty

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<OllamaRequest> FromJSON(std::string_view text);
};

// The message of one streamed answer line. Unlike OllamaMessage its tool
// calls are decoded.
struct OllamaChunkMessage {
  std::string role{};                         // always written
  std::string content{};                      // always written
  std::string thinking{};                     // omitted when empty
  std::vector<OllamaToolCall> tool_calls{};   // omitted when empty

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<OllamaChunkMessage> FromJSON(std::string_view text);
};

// One line of Ollama's streamed chat answer. Written only by test doubles;
// all keys but "model", "message" and "done" are omitted when empty.
struct OllamaStreamChunk {
  std::string model{};
  OllamaChunkMessage message{};
  bool done = false;
  std::string done_reason{};  // "length" when the token limit was hit
  int64_t total_duration = 0;        // nanoseconds
  int64_t load_duration = 0;         // nanoseconds
  int64_t prompt_eval_count = 0;     // prompt tokens
  int64_t eval_count = 0;            // generated tokens
  int64_t prompt_eval_duration = 0;  // nanoseconds
  int64_t eval_duration = 0;         // nanoseconds

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<OllamaStreamChunk> FromJSON(std::string_view text);
  // FromJSON into `into`, whose strings keep their buffers: a reader of an
  // answer's lines reuses one chunk. On failure `into` is unspecified.
  static Result<void> FromJSONInto(std::string_view text, OllamaStreamChunk& into);
};

// ---------------------------------------------------------------------------
// Payloads of the streamed Messages-API events. Every member is always
// written unless its comment says otherwise.

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<Usage> FromJSON(std::string_view text);
};

struct MessageShell {
  std::string id{};
  std::string type{};
  std::string role{};
  std::vector<json::Raw> content{};          // written as [] when empty
  std::string model{};
  std::optional<std::string> stop_reason{};  // null when absent
  Usage usage{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<MessageShell> FromJSON(std::string_view text);
};

struct MessageStart {
  std::string type = "message_start";
  MessageShell message{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<MessageStart> FromJSON(std::string_view text);
};

// The block opened by a content_block_start event (not the network's
// ContentBlock). All but "type" is omitted when empty or absent; an optional
// text that is present but empty is written as "".
struct ContentBlock {
  std::string type{};
  std::optional<std::string> text{};
  std::optional<std::string> thinking{};
  std::string id{};
  std::string name{};
  json::Raw input{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContentBlock> FromJSON(std::string_view text);
};

struct ContentBlockStart {
  std::string type = "content_block_start";
  int64_t index = 0;
  ContentBlock content_block{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContentBlockStart> FromJSON(std::string_view text);
};

struct TextDelta {
  std::string type = "text_delta";
  std::string text{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<TextDelta> FromJSON(std::string_view text);
};

struct ThinkingDelta {
  std::string type = "thinking_delta";
  std::string thinking{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ThinkingDelta> FromJSON(std::string_view text);
};

struct InputJsonDelta {
  std::string type = "input_json_delta";
  std::string partial_json{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<InputJsonDelta> FromJSON(std::string_view text);
};

struct ContentBlockDelta {
  std::string type = "content_block_delta";
  int64_t index = 0;
  json::Raw delta{};  // a TextDelta, ThinkingDelta or InputJsonDelta

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContentBlockDelta> FromJSON(std::string_view text);
};

struct ContentBlockStop {
  std::string type = "content_block_stop";
  int64_t index = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContentBlockStop> FromJSON(std::string_view text);
};

struct MessageDeltaVal {
  std::string stop_reason{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<MessageDeltaVal> FromJSON(std::string_view text);
};

struct MessageDelta {
  std::string type = "message_delta";
  MessageDeltaVal delta{};
  Usage usage{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<MessageDelta> FromJSON(std::string_view text);
};

struct MessageStop {
  std::string type = "message_stop";

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<MessageStop> FromJSON(std::string_view text);
};

struct ErrorDetail {
  std::string type{};
  std::string message{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ErrorDetail> FromJSON(std::string_view text);
};

struct ErrorEvent {
  std::string type = "error";
  ErrorDetail error{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ErrorEvent> FromJSON(std::string_view text);
};

// ---------------------------------------------------------------------------
// Conversion options and answer statistics (no JSON form).

class ContentMemo;

// Options of AnthropicToOllama. A default-constructed value changes nothing.
struct TranslateOptions {
  int64_t num_ctx = 0;                   // "num_ctx"; 0 leaves Ollama's default
  int64_t num_gpu = 0;                   // "num_gpu"; 0 leaves Ollama's default
  bool allow_thinking_with_tools = false;
  // Do not send ordinary tools natively (only "mcp__" tools, or all tools
  // when few remain).
  bool omit_tools_field = false;
  bool strip_all_tools = false;          // send no tools at all
  std::vector<std::string> keep_only_tools{};  // send only tools of these names
  int64_t num_keep = 0;                  // "num_keep"; 0 leaves Ollama's default
  std::optional<bool> truncate{};          // "truncate"; absent leaves it out
  std::string keep_alive{};                // "keep_alive"; empty leaves it out
  // The request's decoded contents, asked instead of decoding again (not
  // owned; used on the calling thread); null decodes them here.
  ContentMemo* contents = nullptr;
};

// Estimated output tokens of one streamed answer, by kind (bytes / 4).
struct OutputTokenStats {
  int64_t thinking_tokens = 0;
  int64_t text_tokens = 0;
  int64_t tool_call_tokens = 0;

  friend bool operator==(const OutputTokenStats&, const OutputTokenStats&) = default;
};

// A new tool-use id for a call reported to the agent: "toolu_" and 24 lower
// case hex digits from a secure random source. Never fails.
std::string GenerateToolID();

}  // namespace vornami::translate
