/*
 * Encodes and decodes the streaming and tunnel frames and the small control and content messages
 * that go with them. The two frame types keep unknown keys, so they build their text first and
 * then merge the extras in; the other records write straight into the caller's writer. Decoding
 * goes through Fields, with Done returning the record or the error.
 */
#include "protocol/frames.h"

#include <utility>
#include <vector>

#include "base/base64.h"
#include "protocol/internal/codec.h"

namespace vornami::protocol {
namespace {

using codec::Fields;
using json::OmitEmpty;

// Must list the same keys that FromJSON reads: Extra uses it to tell declared keys from unknown
// ones. The static is built once, on first use.
const std::vector<std::string_view>& StreamingFrameKeys() {
  static const std::vector<std::string_view> k = {"protocol_version", "frame_type", "request_id",
                                                  "sequence",         "payload",    "is_final",
                                                  "block_index",      "metadata"};
  return k;
}
// The tunnel counterpart, to be kept in step with TunnelFrame::FromJSON in the same way.
const std::vector<std::string_view>& TunnelFrameKeys() {
  static const std::vector<std::string_view> k = {"protocol_version", "frame_type", "tunnel_id",
                                                  "sequence",         "encrypted",  "key_id",
                                                  "payload"};
  return k;
}

}  // namespace

// For records without extras; the two frames and ContentResponse define their string overload by
// hand.
#define VN_PROTOCOL_TO_STRING(T) \
  std::string T::ToJSON() const { return json::Encode(*this); }

// Here the string overload does the work, because MergeExtra needs the finished object text to
// place the extras.
std::string StreamingFrame::ToJSON() const {
  // The payload can be far longer than the other members, so the writer's size is based on it.
  json::Writer w(payload.size() + 128);
  w.BeginObject()
      .Key("protocol_version").Int(protocol_version)
      .Field("frame_type", frame_type)
      .Field("request_id", request_id)
      .Key("sequence").Int(sequence);
  OmitEmpty(w, "payload", payload);
  w.Field("is_final", is_final);
  // Presence decides, so block 0 is written; testing the value instead would lose the first
  // block's index.
  if (block_index) w.Key("block_index").Int(*block_index);
  // Absent and present but empty metadata both leave the key out, so a reader cannot tell them
  // apart.
  if (metadata && !metadata->empty()) w.Key("metadata").RawValue(*metadata);
  w.EndObject();
  return json::MergeExtra(w.Take(), extra);
}
// Reverses the usual direction: the text is completed with its extras first and then inserted as
// it is.
void StreamingFrame::ToJSON(json::Writer& w) const { w.RawText(ToJSON()); }
Result<StreamingFrame> StreamingFrame::FromJSON(std::string_view text) {
  StreamingFrame v;
  Fields f("StreamingFrame", text);
  f.Int("protocol_version", v.protocol_version);
  f.Str("frame_type", v.frame_type);
  f.Str("request_id", v.request_id);
  f.Int("sequence", v.sequence);
  f.Str("payload", v.payload);
  f.Bool("is_final", v.is_final);
  f.Opt("block_index", v.block_index);
  f.OptRaw("metadata", v.metadata);
  // Runs before Done, which ends the reading and takes v with its extras.
  v.extra = f.Extra(StreamingFrameKeys());
  return f.Done(std::move(v));
}

std::string TunnelFrame::ToJSON() const {
  // Unlike the streaming frame's string, this payload is raw JSON, so its own text length counts.
  json::Writer w(payload.text().size() + 128);
  w.BeginObject()
      .Key("protocol_version").Int(protocol_version)
      .Field("frame_type", frame_type)
      .Field("tunnel_id", tunnel_id)
      .Key("sequence").Int(sequence)
      .Field("encrypted", encrypted);
  OmitEmpty(w, "key_id", key_id);
  OmitEmpty(w, "payload", payload);
  w.EndObject();
  return json::MergeExtra(w.Take(), extra);
}
void TunnelFrame::ToJSON(json::Writer& w) const { w.RawText(ToJSON()); }
Result<TunnelFrame> TunnelFrame::FromJSON(std::string_view text) {
  TunnelFrame v;
  Fields f("TunnelFrame", text);
  f.Int("protocol_version", v.protocol_version);
  f.Str("frame_type", v.frame_type);
  f.Str("tunnel_id", v.tunnel_id);
  f.Int("sequence", v.sequence);
  f.Bool("encrypted", v.encrypted);
  f.Str("key_id", v.key_id);
  // Takes the value as raw JSON without interpreting it, so its shape is left to the code that
  // handles the frame.
  f.Raw("payload", v.payload);
  v.extra = f.Extra(TunnelFrameKeys());
  return f.Done(std::move(v));
}

void TunnelHandshake::ToJSON(json::Writer& w) const {
  // Both fields are written even when empty; only user_id may be missing.
  w.BeginObject().Field("endpoint_type", endpoint_type).Field("bearer_token", bearer_token);
  OmitEmpty(w, "user_id", user_id);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(TunnelHandshake)
Result<TunnelHandshake> TunnelHandshake::FromJSON(std::string_view text) {
  TunnelHandshake v;
  Fields f("TunnelHandshake", text);
  f.Str("endpoint_type", v.endpoint_type);
  f.Str("bearer_token", v.bearer_token);
  f.Str("user_id", v.user_id);
  return f.Done(std::move(v));
}

void TunnelBindingAnnounce::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("bearer_token", bearer_token)
      .Field("session_id", session_id)
      .Field("request_id", request_id);
  OmitEmpty(w, "worker_id", worker_id);
  // Follows the optional worker_id and is written even when 0, so the key is present in each
  // announcement.
  w.Key("expires_at_unix_ms").Int(expires_at_unix_ms).EndObject();
}
VN_PROTOCOL_TO_STRING(TunnelBindingAnnounce)
Result<TunnelBindingAnnounce> TunnelBindingAnnounce::FromJSON(std::string_view text) {
  TunnelBindingAnnounce v;
  Fields f("TunnelBindingAnnounce", text);
  f.Str("bearer_token", v.bearer_token);
  f.Str("session_id", v.session_id);
  f.Str("request_id", v.request_id);
  f.Str("worker_id", v.worker_id);
  f.Int("expires_at_unix_ms", v.expires_at_unix_ms);
  return f.Done(std::move(v));
}

void TunnelRateLimitSignal::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("bearer_token", bearer_token).Field("reason", reason);
  // A zero count is left out and reads back as 0, so nothing is lost.
  OmitEmpty(w, "request_count", request_count);
  OmitEmpty(w, "bytes", bytes);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(TunnelRateLimitSignal)
Result<TunnelRateLimitSignal> TunnelRateLimitSignal::FromJSON(std::string_view text) {
  TunnelRateLimitSignal v;
  Fields f("TunnelRateLimitSignal", text);
  f.Str("bearer_token", v.bearer_token);
  f.Str("reason", v.reason);
  f.Int("request_count", v.request_count);
  f.Int("bytes", v.bytes);
  return f.Done(std::move(v));
}

// No member is omitted: an empty tier is sent as "".
void ContentRequest::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("session_id", session_id)
      .Field("request_id", request_id)
      .Field("content_ref", content_ref)
      .Field("tier", tier)
      .EndObject();
}
VN_PROTOCOL_TO_STRING(ContentRequest)
Result<ContentRequest> ContentRequest::FromJSON(std::string_view text) {
  ContentRequest v;
  Fields f("ContentRequest", text);
  f.Str("session_id", v.session_id);
  f.Str("request_id", v.request_id);
  f.Str("content_ref", v.content_ref);
  f.Str("tier", v.tier);
  return f.Done(std::move(v));
}

void ContentResponse::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("content_ref", content_ref)
      .Field("tier", tier)
      .Field("tier_actual", tier_actual);
  // The key is always written: null means there is no data, while "" means the data is present but
  // has no bytes.
  w.Key("data");
  if (data) {
    w.Base64String(*data);
  } else {
    w.Null();
  }
  w.Field("hash", hash);
  OmitEmpty(w, "error", error);
  w.EndObject();
}
std::string ContentResponse::ToJSON() const {
  // Base64 turns each started group of 3 bytes into 4 characters: 3 bytes need 4, and 4 bytes need
  // (4 + 2) / 3 * 4 = 8. Sizing for this up front spares a large body repeated buffer growth.
  json::Writer w(256 + content_ref.size() + tier.size() + tier_actual.size() + hash.size() + error.size() +
                 (data ? (data->size() + 2) / 3 * 4 : 0));
  ToJSON(w);
  return w.Take();
}
Result<ContentResponse> ContentResponse::FromJSON(std::string_view text) {
  ContentResponse v;
  Fields f("ContentResponse", text);
  f.Str("content_ref", v.content_ref);
  f.Str("tier", v.tier);
  f.Str("tier_actual", v.tier_actual);
  // Reads the base64 string back into bytes, the reverse of Base64String above.
  f.Bytes("data", v.data);
  f.Str("hash", v.hash);
  f.Str("error", v.error);
  return f.Done(std::move(v));
}

}  // namespace vornami::protocol
