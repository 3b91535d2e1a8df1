// The messages of the node's WebSocket connection to the relay (/ws/node),
// both ways. Every message is one JSON object whose "type" names it; the
// node writes each followed by a line feed (Line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::serve {

namespace json = base::json;

// ---- Relay to node ----

struct WSBalanceSnapshot {
  // The zero defaults are what a decoded record holds for keys the relay left out, so a missing
  // counter cannot be told from a zero one.
  int64_t tokens_served = 0;
  int64_t tokens_self_served = 0;
  int64_t tokens_consumed = 0;
  int64_t balance = 0;

  void ToJSON(json::Writer& w) const;
  static base::Result<WSBalanceSnapshot> FromJSON(std::string_view text);
};

// Both members are written even at zero.
struct WSNetworkSnapshot {
  int64_t online_nodes = 0;
  double total_capacity = 0;

  void ToJSON(json::Writer& w) const;
  static base::Result<WSNetworkSnapshot> FromJSON(std::string_view text);
};

// Either half may be absent, and an unset half means "not reported", which differs from a snapshot
// full of zeros.
struct WSStatusUpdatePayload {
  std::optional<WSBalanceSnapshot> balance{};
  std::optional<WSNetworkSnapshot> network{};

  void ToJSON(json::Writer& w) const;
  static base::Result<WSStatusUpdatePayload> FromJSON(std::string_view text);
};

// request_id may be empty after decoding, as the relay can send a reason alone.
struct WSOwnerPending {
  std::string request_id{};
  std::string reason{};

  void ToJSON(json::Writer& w) const;
  static base::Result<WSOwnerPending> FromJSON(std::string_view text);
};

// Several directives can arrive in one record. An empty string, a false flag or an unset optional
// means that directive was not given.
struct WSDirectives {
  std::string update_to_version{};
  bool rebenchmark_required = false;
  std::string reassign_model{};
  std::optional<WSOwnerPending> owner_has_pending{};
  std::string cancel_claim{};

  void ToJSON(json::Writer& w) const;
  static base::Result<WSDirectives> FromJSON(std::string_view text);
};

// Every relay message decodes into this one record; each type uses some of
// its keys.
struct WSInboundMsg {
  // Selects which of the members below carry meaning; the decoder fills them all the same way
  // whatever it says.
  std::string type;
  std::string node_id{};
  int64_t heartbeat_interval_ms = 0;
  std::string assigned_model{};
  std::string assigned_role{};
  std::string request_id{};
  std::string model{};
  // Raw JSON kept for a later decoder, and optional so that a message without a payload can be
  // recognised.
  std::optional<json::Raw> payload{};
  int64_t timeout_s = 0;
  std::string tunnel_token{};
  bool owns_request = false;
  // Also left undecoded; unset when the message has no such key.
  std::optional<json::Raw> tunnel_frame{};
  std::string error{};
  bool permanent = false;
  // Zero when the relay names no delay, and zero is not written back out.
  int64_t retry_after_seconds = 0;
  std::optional<WSDirectives> directives{};
  std::optional<WSBalanceSnapshot> balance{};
  // Holds its own optional balance, separate from the top-level one above; a message that fills
  // one need not fill the other.
  std::optional<WSStatusUpdatePayload> status_update{};

  void ToJSON(json::Writer& w) const;
  // Hands back the message as a string, while the overload above appends to a writer that may
  // already be inside a larger object.
  std::string ToJSON() const;
  static base::Result<WSInboundMsg> FromJSON(std::string_view text);
};

// The payload of "subagent_result".
struct SubAgentResultMsg {
  // Unlike the outbound messages, this record carries its type as data, empty by default.
  std::string type{};
  std::string task_id{};
  std::string summary{};
  int64_t turns_used = 0;
  std::vector<std::string> tools_used{};
  std::string model{};
  std::string error{};  // omit

  void ToJSON(json::Writer& w) const;
  static base::Result<SubAgentResultMsg> FromJSON(std::string_view text);
};

// ---- Node to relay ----

struct ModelBenchmarkCurvePoint {
  // The point's position on the curve; the other members are figures for this context length.
  int64_t context_length = 0;
  double gen_tps = 0;
  double prompt_eval_tps = 0;  // omit
  int64_t gpu_vram_used_mb = 0;  // omit

  void ToJSON(json::Writer& w) const;
  static base::Result<ModelBenchmarkCurvePoint> FromJSON(std::string_view text);
};

// Used for both benchmark lists in WSNodeCaps, so a change to its keys affects the two alike.
struct ModelBenchmarkEntry {
  std::string model;
  std::string role{};
  double peak_gen_tps = 0;
  double peak_prompt_tps = 0;  // omit
  int64_t max_ctx = 0;
  int64_t inflection_ctx = 0;  // omit
  int64_t survival_ctx = 0;    // omit
  std::string benchmarked_at{};
  int64_t benchmark_version = 0;  // omit
  // Written in the order held here, as a JSON array of objects.
  std::vector<ModelBenchmarkCurvePoint> context_curve{};  // omit

  void ToJSON(json::Writer& w) const;
  static base::Result<ModelBenchmarkEntry> FromJSON(std::string_view text);
};

// Every key is left out when empty.
struct WSNodeCaps {
  int64_t vram_mb = 0;
  int64_t max_ctx = 0;
  int64_t max_concurrency = 0;
  std::string region{};
  double benchmark_tps = 0;
  int64_t benchmark_version = 0;
  // Raw JSON, empty by default; being no optional, it uses emptiness to say there is none.
  json::Raw benchmark{};
  std::vector<std::string> roles{};
  std::string worker_model{};
  std::string helper_model{};
  std::string ollama_version{};
  std::string worker_model_digest{};
  std::string helper_model_digest{};
  std::vector<ModelBenchmarkEntry> model_benchmarks{};
  std::string cpu_name{};
  std::string gpu_name{};
  int64_t system_ram_mb = 0;
  int64_t gpu_vram_mb = 0;
  std::string hardware_fingerprint{};
  std::vector<ModelBenchmarkEntry> adhoc_benchmarks{};
  std::string hardware_lane{};

  void ToJSON(json::Writer& w) const;
  static base::Result<WSNodeCaps> FromJSON(std::string_view text);
};

// A plain aggregate filled with designated initializers, as are the messages after it. C++
// requires those in declaration order, so reordering members breaks the code that builds them, and
// adding a constructor would stop it compiling.
struct WSHelloMsg {
  std::string node_id;
  std::string secret;  // never logged
  // Unset drops the key; set but empty still writes an empty object.
  std::optional<WSNodeCaps> capabilities{};
  std::string version{};
  bool is_private = false;  // "private"
  bool can_auto_update = false;

  void ToJSON(json::Writer& w) const;
};

struct WSHeartbeatMsg {
  std::string node_id;
  void ToJSON(json::Writer& w) const;
};

// Names the request it belongs to, since one connection carries the messages of different
// requests.
struct WSResultStartMsg {
  std::string request_id;
  void ToJSON(json::Writer& w) const;
};

struct WSFrameMsg {
  std::string request_id;
  // Must already be valid JSON text, because it is embedded without being encoded again. Empty is
  // written as null.
  json::Raw frame;  // one StreamingFrame
  void ToJSON(json::Writer& w) const;
};

// Both members are written, even when the error text is empty.
struct WSErrorMsg {
  std::string request_id;
  std::string error;
  void ToJSON(json::Writer& w) const;
};

struct WSPauseMsg {
  std::vector<std::string> reasons{};  // always written
  void ToJSON(json::Writer& w) const;
};

// Has no members: the type alone is the message.
struct WSResumeMsg {
  void ToJSON(json::Writer& w) const;
};

struct WSReadyForOwnerMsg {
  std::string request_id{};  // omit
  void ToJSON(json::Writer& w) const;
};

// One element of a sub-agent request's shadow_context; it has no "type" key of its own.
struct ShadowRefWire {
  std::string tool_name;
  std::string summary{};
  int64_t size = 0;
  void ToJSON(json::Writer& w) const;
};

// task_id is repeated in the matching SubAgentResultMsg, which is how an answer can be tied to its
// request.
struct SubAgentRequestMsg {
  std::string parent_request_id;
  std::string task_id;
  std::string subagent_type{};
  std::string prompt{};
  std::string description{};
  std::string model{};
  int64_t max_turns = 0;
  int64_t timeout_seconds = 0;
  std::vector<ShadowRefWire> shadow_context{};  // omit
  std::vector<std::string> tool_allowlist{};    // omit
  void ToJSON(json::Writer& w) const;
};

// {"type":"tunnel_frame","tunnel_frame":<frame>}; the frame is always written.
struct WSTunnelFrameMsg {
  // Holds the inner frame alone; ToJSON adds the envelope around it.
  json::Raw tunnel_frame;
  void ToJSON(json::Writer& w) const;
};

// One outbound message as written on the wire: its JSON and a line feed.
template <class M>
std::string Line(const M& msg) {
  // A fresh writer for each call keeps messages from running together. M needs nothing but a
  // ToJSON that takes a writer, so any record in this header can be sent.
  json::Writer w;
  msg.ToJSON(w);
  std::string out = w.Take();
  // Added after the JSON is complete, since the line feed is part of the framing and not of the
  // object.
  out.push_back('\n');
  return out;
}

}  // namespace vornami::serve
