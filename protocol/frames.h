// Frames of a streamed answer, frames and control records of the reverse
// tunnel, and the request and answer for offloaded content. Same JSON rules
// as envelope.h. StreamingFrame and TunnelFrame keep unknown top-level keys.
//
// TunnelHandshake, TunnelBindingAnnounce and TunnelRateLimitSignal carry
// bearer tokens, and a TunnelFrame's tunnel_id can be one: these records have
// no text form besides their wire JSON. Never log that JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vornami::protocol {

namespace json = base::json;
using base::Result;

// Protocol version of the envelopes and frames this client writes.
inline constexpr int64_t kProtocolVersion = 3;

// Frame types of a streamed answer (StreamingFrame::frame_type).
inline constexpr std::string_view kFrameMessageStart = "message_start";
inline constexpr std::string_view kFrameThinkingDelta = "thinking_delta";
inline constexpr std::string_view kFrameTextDelta = "text_delta";
inline constexpr std::string_view kFrameToolCallStart = "tool_call_start";
inline constexpr std::string_view kFrameToolCallDelta = "tool_call_delta";
inline constexpr std::string_view kFrameToolCallEnd = "tool_call_end";
inline constexpr std::string_view kFrameStatus = "status";
inline constexpr std::string_view kFrameRetryStatus = "retry_status";
inline constexpr std::string_view kFrameMessageEnd = "message_end";
inline constexpr std::string_view kFrameDone = "done";
inline constexpr std::string_view kFrameError = "error";

// Frame types of the reverse tunnel (TunnelFrame::frame_type).
inline constexpr std::string_view kTunnelHandshake = "handshake";
inline constexpr std::string_view kTunnelBindingAnnounce = "binding_announce";
inline constexpr std::string_view kTunnelClose = "close";
inline constexpr std::string_view kTunnelContentRequest = "content_request";
inline constexpr std::string_view kTunnelContentResponse = "content_response";
inline constexpr std::string_view kTunnelRateLimit = "rate_limit";

// One frame of an answer that a node streams back.
struct StreamingFrame {
  int64_t protocol_version = 0;
  std::string frame_type;
  std::string request_id;
  int64_t sequence = 0;
  std::string payload;                  // omit
  bool is_final = false;                // always written
  std::optional<int64_t> block_index{};  // omit; a present 0 is written
  std::optional<json::Raw> metadata{};   // omit
  json::RawObject extra{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<StreamingFrame> FromJSON(std::string_view text);
};

struct TunnelFrame {
  int64_t protocol_version = 0;
  std::string frame_type;
  std::string tunnel_id{};
  int64_t sequence = 0;
  bool encrypted = false;  // always written
  std::string key_id{};    // omit
  json::Raw payload{};     // omit
  json::RawObject extra{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<TunnelFrame> FromJSON(std::string_view text);
};

// First frame's payload from the tunnel's client end.
struct TunnelHandshake {
  std::string endpoint_type;
  std::string bearer_token;
  std::string user_id;  // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<TunnelHandshake> FromJSON(std::string_view text);
};

// The relay's notice that a bearer token may fetch content of a session.
struct TunnelBindingAnnounce {
  std::string bearer_token;
  std::string session_id;
  std::string request_id;
  std::string worker_id;           // omit
  int64_t expires_at_unix_ms = 0;  // milliseconds since the Unix epoch

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<TunnelBindingAnnounce> FromJSON(std::string_view text);
};

struct TunnelRateLimitSignal {
  std::string bearer_token;
  std::string reason;
  int64_t request_count = 0;  // omit
  int64_t bytes = 0;          // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<TunnelRateLimitSignal> FromJSON(std::string_view text);
};

// A node's request for offloaded content.
struct ContentRequest {
  std::string session_id;
  std::string request_id;
  std::string content_ref;
  std::string tier;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContentRequest> FromJSON(std::string_view text);
};

struct ContentResponse {
  std::string content_ref;
  std::string tier;         // the tier asked for
  std::string tier_actual;  // the tier served
  // Bytes, standard base64 on the wire; null when absent.
  std::optional<std::string> data;
  std::string hash;
  std::string error;  // omit; non-empty means refused

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContentResponse> FromJSON(std::string_view text);
};

}  // namespace vornami::protocol
