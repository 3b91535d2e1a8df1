/*
 * Turns the node's relay messages, and the records nested inside them, into JSON and back. The
 * ToJSON methods that take a writer each write one object into it, and a record that holds other
 * records passes the same writer down, so a whole message is built in one pass. Each FromJSON
 * fills a default-built value through a RecordReader and returns the value or the error from Done.
 * Messages such as hello and frame have only the writing half. Key strings are spelled out
 * separately in the two halves, so a renamed key must change in both, and a key left out on
 * writing relies on the member's default to read back the same.
 */
#include "serve/messages.h"

#include "base/json_record.h"

namespace vornami::serve {

namespace {

// Passed to each reader below, so field errors from all these records share one format.
constexpr json::RecordErrors kMsgErrors{.field = "{0}.{1}"};

// Writes the key and the nested object only when the optional is set. Presence decides, not
// content: a set record whose own keys are all omitted still appears as an empty object, for
// example "capabilities":{}.
template <class T>
void OptRecord(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  // Must return before Key, or the object would hold a key with no value after it.
  if (!v) return;
  w.Key(key);
  v->ToJSON(w);
}

// Opens the object with "type" as its first key and leaves it open. The caller adds its own keys
// and must call EndObject; the writer is returned so that a message without further keys can chain
// that call directly.
json::Writer& Typed(json::Writer& w, std::string_view type) { return w.BeginObject().Field("type", type); }

}  // namespace

// Zeros are written too, so a reader of this object sees all four counters.
void WSBalanceSnapshot::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("tokens_served", tokens_served)
      .Field("tokens_self_served", tokens_self_served)
      .Field("tokens_consumed", tokens_consumed)
      .Field("balance", balance)
      .EndObject();
}

// The single reads return nothing that is checked here; a failure in any of them surfaces through
// Done, so the half-filled v never reaches the caller as a success.
base::Result<WSBalanceSnapshot> WSBalanceSnapshot::FromJSON(std::string_view text) {
  json::RecordReader r("WSBalanceSnapshot", text, kMsgErrors);
  WSBalanceSnapshot v;
  r.Int("tokens_served", v.tokens_served);
  r.Int("tokens_self_served", v.tokens_self_served);
  r.Int("tokens_consumed", v.tokens_consumed);
  r.Int("balance", v.balance);
  return r.Done(std::move(v));
}

void WSNetworkSnapshot::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("online_nodes", online_nodes).Field("total_capacity", total_capacity).EndObject();
}

base::Result<WSNetworkSnapshot> WSNetworkSnapshot::FromJSON(std::string_view text) {
  json::RecordReader r("WSNetworkSnapshot", text, kMsgErrors);
  WSNetworkSnapshot v;
  r.Int("online_nodes", v.online_nodes);
  // Read as a real number, unlike the node count: 1.5 is a valid capacity.
  r.Real("total_capacity", v.total_capacity);
  return r.Done(std::move(v));
}

// With neither part set this writes {}, which tells the receiver nothing changed hands rather than
// reporting zeros.
void WSStatusUpdatePayload::ToJSON(json::Writer& w) const {
  w.BeginObject();
  OptRecord(w, "balance", balance);
  OptRecord(w, "network", network);
  w.EndObject();
}

base::Result<WSStatusUpdatePayload> WSStatusUpdatePayload::FromJSON(std::string_view text) {
  json::RecordReader r("WSStatusUpdatePayload", text, kMsgErrors);
  WSStatusUpdatePayload v;
  // A missing key leaves the optional unset, so callers must test each part before using it.
  r.Opt("balance", v.balance);
  r.Opt("network", v.network);
  return r.Done(std::move(v));
}

// An empty request_id is dropped, but reason is written even when it is empty.
void WSOwnerPending::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::OmitEmpty(w, "request_id", request_id);
  w.Field("reason", reason).EndObject();
}

base::Result<WSOwnerPending> WSOwnerPending::FromJSON(std::string_view text) {
  json::RecordReader r("WSOwnerPending", text, kMsgErrors);
  WSOwnerPending v;
  r.Str("request_id", v.request_id);
  r.Str("reason", v.reason);
  return r.Done(std::move(v));
}

// Default values leave no trace: a default WSDirectives encodes as {}. A false
// rebenchmark_required is therefore not sent, and reads back as false only because that is the
// member's default.
void WSDirectives::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::OmitEmpty(w, "update_to_version", update_to_version);
  json::OmitEmpty(w, "rebenchmark_required", rebenchmark_required);
  json::OmitEmpty(w, "reassign_model", reassign_model);
  OptRecord(w, "owner_has_pending", owner_has_pending);
  json::OmitEmpty(w, "cancel_claim", cancel_claim);
  w.EndObject();
}

base::Result<WSDirectives> WSDirectives::FromJSON(std::string_view text) {
  json::RecordReader r("WSDirectives", text, kMsgErrors);
  WSDirectives v;
  r.Str("update_to_version", v.update_to_version);
  r.Bool("rebenchmark_required", v.rebenchmark_required);
  r.Str("reassign_model", v.reassign_model);
  // A nested record, so it stays unset when the key is missing, while the string directives around
  // it fall back to empty text.
  r.Opt("owner_has_pending", v.owner_has_pending);
  r.Str("cancel_claim", v.cancel_claim);
  return r.Done(std::move(v));
}

// Only "type" is written unconditionally. Numbers, flags and strings vanish at zero, false or
// empty, and the optional members vanish when unset.
void WSInboundMsg::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type);
  json::OmitEmpty(w, "node_id", node_id);
  json::OmitEmpty(w, "heartbeat_interval_ms", heartbeat_interval_ms);
  json::OmitEmpty(w, "assigned_model", assigned_model);
  json::OmitEmpty(w, "assigned_role", assigned_role);
  json::OmitEmpty(w, "request_id", request_id);
  json::OmitEmpty(w, "model", model);
  // Tests whether the payload was set, not what it holds. The raw JSON is passed through as a
  // value, without this record knowing its shape.
  if (payload) w.Field("payload", *payload);
  json::OmitEmpty(w, "timeout_s", timeout_s);
  json::OmitEmpty(w, "tunnel_token", tunnel_token);
  json::OmitEmpty(w, "owns_request", owns_request);
  if (tunnel_frame) w.Field("tunnel_frame", *tunnel_frame);
  json::OmitEmpty(w, "error", error);
  json::OmitEmpty(w, "permanent", permanent);
  json::OmitEmpty(w, "retry_after_seconds", retry_after_seconds);
  OptRecord(w, "directives", directives);
  OptRecord(w, "balance", balance);
  OptRecord(w, "status_update", status_update);
  w.EndObject();
}

// Gives the bare JSON text, without the line feed that Line appends.
std::string WSInboundMsg::ToJSON() const { return json::Encode(*this); }

// Decodes a relay message of any type with the same list of reads. Keys that a type does not use
// keep their defaults and unknown keys are ignored, so the value of "type" is not checked here;
// acting on it, or refusing it, is up to the caller.
base::Result<WSInboundMsg> WSInboundMsg::FromJSON(std::string_view text) {
  json::RecordReader r("WSInboundMsg", text, kMsgErrors);
  WSInboundMsg v;
  r.Str("type", v.type);
  r.Str("node_id", v.node_id);
  r.Int("heartbeat_interval_ms", v.heartbeat_interval_ms);
  r.Str("assigned_model", v.assigned_model);
  r.Str("assigned_role", v.assigned_role);
  r.Str("request_id", v.request_id);
  r.Str("model", v.model);
  // Keeps the payload as raw JSON text, so {"a":[1,2]} comes back as exactly that text for a later
  // decoder.
  r.OptRaw("payload", v.payload);
  r.Int("timeout_s", v.timeout_s);
  r.Str("tunnel_token", v.tunnel_token);
  r.Bool("owns_request", v.owns_request);
  r.OptRaw("tunnel_frame", v.tunnel_frame);
  r.Str("error", v.error);
  r.Bool("permanent", v.permanent);
  r.Int("retry_after_seconds", v.retry_after_seconds);
  // A nested record of the wrong shape fails the whole message: "directives":[1] yields an error,
  // not a message without directives.
  r.Opt("directives", v.directives);
  r.Opt("balance", v.balance);
  r.Opt("status_update", v.status_update);
  return r.Done(std::move(v));
}

// Takes "type" from the member instead of going through Typed, so whoever fills the record must
// set it, or an empty type is written.
void SubAgentResultMsg::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("type", type)
      .Field("task_id", task_id)
      .Field("summary", summary)
      .Field("turns_used", turns_used);
  // The list is written even when empty, as [], unlike the lists that go through OmitEmptyList.
  json::StrList(w, "tools_used", tools_used);
  w.Field("model", model);
  json::OmitEmpty(w, "error", error);
  w.EndObject();
}

base::Result<SubAgentResultMsg> SubAgentResultMsg::FromJSON(std::string_view text) {
  json::RecordReader r("SubAgentResultMsg", text, kMsgErrors);
  SubAgentResultMsg v;
  // Stored without comparing it to an expected name; a caller that cares must check it.
  r.Str("type", v.type);
  r.Str("task_id", v.task_id);
  r.Str("summary", v.summary);
  r.Int("turns_used", v.turns_used);
  r.StrList("tools_used", v.tools_used);
  r.Str("model", v.model);
  r.Str("error", v.error);
  return r.Done(std::move(v));
}

// Context length and generation speed are written even at zero. The other two are dropped at zero,
// so on the wire a measured zero and no measurement look alike.
void ModelBenchmarkCurvePoint::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("context_length", context_length).Field("gen_tps", gen_tps);
  json::OmitEmpty(w, "prompt_eval_tps", prompt_eval_tps);
  json::OmitEmpty(w, "gpu_vram_used_mb", gpu_vram_used_mb);
  w.EndObject();
}

base::Result<ModelBenchmarkCurvePoint> ModelBenchmarkCurvePoint::FromJSON(std::string_view text) {
  json::RecordReader r("ModelBenchmarkCurvePoint", text, kMsgErrors);
  ModelBenchmarkCurvePoint v;
  r.Int("context_length", v.context_length);
  r.Real("gen_tps", v.gen_tps);
  r.Real("prompt_eval_tps", v.prompt_eval_tps);
  r.Int("gpu_vram_used_mb", v.gpu_vram_used_mb);
  return r.Done(std::move(v));
}

void ModelBenchmarkEntry::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("model", model).Field("role", role).Field("peak_gen_tps", peak_gen_tps);
  json::OmitEmpty(w, "peak_prompt_tps", peak_prompt_tps);
  w.Field("max_ctx", max_ctx);
  json::OmitEmpty(w, "inflection_ctx", inflection_ctx);
  json::OmitEmpty(w, "survival_ctx", survival_ctx);
  w.Field("benchmarked_at", benchmarked_at);
  json::OmitEmpty(w, "benchmark_version", benchmark_version);
  json::OmitEmptyList(w, "context_curve", context_curve);
  w.EndObject();
}

base::Result<ModelBenchmarkEntry> ModelBenchmarkEntry::FromJSON(std::string_view text) {
  json::RecordReader r("ModelBenchmarkEntry", text, kMsgErrors);
  ModelBenchmarkEntry v;
  r.Str("model", v.model);
  r.Str("role", v.role);
  r.Real("peak_gen_tps", v.peak_gen_tps);
  r.Real("peak_prompt_tps", v.peak_prompt_tps);
  r.Int("max_ctx", v.max_ctx);
  r.Int("inflection_ctx", v.inflection_ctx);
  r.Int("survival_ctx", v.survival_ctx);
  r.Str("benchmarked_at", v.benchmarked_at);
  r.Int("benchmark_version", v.benchmark_version);
  // Rebuilds the curve points as full records; a missing key leaves an empty vector, which matches
  // what the writer omits.
  r.List("context_curve", v.context_curve);
  return r.Done(std::move(v));
}

// A node reports just what it knows: with max_ctx 32768, region EU and one role, the object has
// three keys. A new member should follow the same pattern here and get a matching read in
// FromJSON.
void WSNodeCaps::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::OmitEmpty(w, "vram_mb", vram_mb);
  json::OmitEmpty(w, "max_ctx", max_ctx);
  json::OmitEmpty(w, "max_concurrency", max_concurrency);
  json::OmitEmpty(w, "region", region);
  json::OmitEmpty(w, "benchmark_tps", benchmark_tps);
  json::OmitEmpty(w, "benchmark_version", benchmark_version);
  json::OmitEmpty(w, "benchmark", benchmark);
  json::OmitEmpty(w, "roles", roles);
  json::OmitEmpty(w, "worker_model", worker_model);
  json::OmitEmpty(w, "helper_model", helper_model);
  json::OmitEmpty(w, "ollama_version", ollama_version);
  json::OmitEmpty(w, "worker_model_digest", worker_model_digest);
  json::OmitEmpty(w, "helper_model_digest", helper_model_digest);
  json::OmitEmptyList(w, "model_benchmarks", model_benchmarks);
  json::OmitEmpty(w, "cpu_name", cpu_name);
  json::OmitEmpty(w, "gpu_name", gpu_name);
  json::OmitEmpty(w, "system_ram_mb", system_ram_mb);
  json::OmitEmpty(w, "gpu_vram_mb", gpu_vram_mb);
  json::OmitEmpty(w, "hardware_fingerprint", hardware_fingerprint);
  json::OmitEmptyList(w, "adhoc_benchmarks", adhoc_benchmarks);
  json::OmitEmpty(w, "hardware_lane", hardware_lane);
  w.EndObject();
}

base::Result<WSNodeCaps> WSNodeCaps::FromJSON(std::string_view text) {
  json::RecordReader r("WSNodeCaps", text, kMsgErrors);
  WSNodeCaps v;
  r.Int("vram_mb", v.vram_mb);
  r.Int("max_ctx", v.max_ctx);
  r.Int("max_concurrency", v.max_concurrency);
  r.Str("region", v.region);
  r.Real("benchmark_tps", v.benchmark_tps);
  r.Int("benchmark_version", v.benchmark_version);
  // A plain Raw rather than an optional one, so emptiness alone stands for a missing benchmark.
  r.Raw("benchmark", v.benchmark);
  r.StrList("roles", v.roles);
  r.Str("worker_model", v.worker_model);
  r.Str("helper_model", v.helper_model);
  r.Str("ollama_version", v.ollama_version);
  r.Str("worker_model_digest", v.worker_model_digest);
  r.Str("helper_model_digest", v.helper_model_digest);
  r.List("model_benchmarks", v.model_benchmarks);
  r.Str("cpu_name", v.cpu_name);
  r.Str("gpu_name", v.gpu_name);
  r.Int("system_ram_mb", v.system_ram_mb);
  r.Int("gpu_vram_mb", v.gpu_vram_mb);
  r.Str("hardware_fingerprint", v.hardware_fingerprint);
  r.List("adhoc_benchmarks", v.adhoc_benchmarks);
  r.Str("hardware_lane", v.hardware_lane);
  return r.Done(std::move(v));
}

// The secret goes into the text as it is, so the encoded line needs the same care as the member
// itself.
void WSHelloMsg::ToJSON(json::Writer& w) const {
  Typed(w, "hello");
  w.Field("node_id", node_id).Field("secret", secret);
  OptRecord(w, "capabilities", capabilities);
  json::OmitEmpty(w, "version", version);
  // The key differs from the member's name because private is a C++ keyword.
  json::OmitEmpty(w, "private", is_private);
  json::OmitEmpty(w, "can_auto_update", can_auto_update);
  w.EndObject();
}

void WSHeartbeatMsg::ToJSON(json::Writer& w) const {
  Typed(w, "heartbeat");
  w.Field("node_id", node_id).EndObject();
}

void WSResultStartMsg::ToJSON(json::Writer& w) const {
  Typed(w, "result_start");
  w.Field("request_id", request_id).EndObject();
}

void WSFrameMsg::ToJSON(json::Writer& w) const {
  Typed(w, "frame");
  w.Field("request_id", request_id);
  // A key needs a value after it, so an empty frame is written as null:
  // {"type":"frame","request_id":"r1","frame":null}.
  w.Key("frame").RawValue(frame.empty() ? json::Raw::Null() : frame);
  w.EndObject();
}

void WSErrorMsg::ToJSON(json::Writer& w) const {
  Typed(w, "error");
  w.Field("request_id", request_id).Field("error", error).EndObject();
}

void WSPauseMsg::ToJSON(json::Writer& w) const {
  Typed(w, "pause");
  // Keeps "reasons" present as [] when there are none, so the receiver can read a list in either
  // case.
  json::StrList(w, "reasons", reasons);
  w.EndObject();
}

void WSResumeMsg::ToJSON(json::Writer& w) const { Typed(w, "resume").EndObject(); }

void WSReadyForOwnerMsg::ToJSON(json::Writer& w) const {
  Typed(w, "ready_for_owner");
  // Without an id the message is just its type.
  json::OmitEmpty(w, "request_id", request_id);
  w.EndObject();
}

void ShadowRefWire::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("tool_name", tool_name).Field("summary", summary).Field("size", size).EndObject();
}

// Empty strings and zero limits are written out, so max_turns 5 with no timeout gives
// "max_turns":5,"timeout_seconds":0. Only the last two keys can be absent.
void SubAgentRequestMsg::ToJSON(json::Writer& w) const {
  Typed(w, "subagent_request");
  w.Field("parent_request_id", parent_request_id)
      .Field("task_id", task_id)
      .Field("subagent_type", subagent_type)
      .Field("prompt", prompt)
      .Field("description", description)
      .Field("model", model)
      .Field("max_turns", max_turns)
      .Field("timeout_seconds", timeout_seconds);
  json::OmitEmptyList(w, "shadow_context", shadow_context);
  json::OmitEmpty(w, "tool_allowlist", tool_allowlist);
  w.EndObject();
}

void WSTunnelFrameMsg::ToJSON(json::Writer& w) const {
  Typed(w, "tunnel_frame");
  // Like the frame message, falls back to null so that the key is written with a value.
  w.Key("tunnel_frame").RawValue(tunnel_frame.empty() ? json::Raw::Null() : tunnel_frame);
  w.EndObject();
}

}  // namespace vornami::serve
