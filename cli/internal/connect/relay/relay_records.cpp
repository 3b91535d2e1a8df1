/*
 * Turns the relay's answers into typed records and back into JSON, and picks which model build
 * fits a machine. Decoding runs top down: a FromJSON opens a reader over the text, pulls its
 * declared keys, and the reader's Done call decides between the record and an error. Encoding
 * passes one writer from parent to child, so a nested record adds its value to the same output.
 * The model list adds lookups on top: a name leads to an entry, and a hardware lane plus required
 * capabilities lead to one variant of it.
 */
#include "connect/relay/relay_records.h"

#include <algorithm>

#include "base/json_record.h"
#include "classify/hardware.h"

namespace vornami::relay {
namespace {

// Shared by each reader in this file, so decode errors name their field in one format whichever
// record failed.
constexpr json::RecordErrors kDecodeErrors{.field = "{0}.{1}"};

// Writes its own key, so it must be called inside an open object with no Key call before it. All
// 24 slots go out, zeros included, which keeps positions meaningful to the consumer.
void Int24(json::Writer& w, std::string_view key, const std::array<int64_t, 24>& v) {
  w.Key(key).BeginArray();
  for (int64_t n : v) w.Int(n);
  w.EndArray();
}

// Reads a list of integers into the hour slots: missing hours stay 0,
// extra items are dropped.
void ReadHours(json::RecordReader& r, std::string_view key, std::array<int64_t, 24>& out) {
  // Goes through a vector because the incoming list may have any length, while the target array is
  // fixed.
  std::vector<int64_t> items;
  r.IntList(key, items);
  // The smaller size bounds the copy on both sides: 3 items fill slots 0 to 2, and 26 items stop
  // after slot 23. Slots beyond the copy are not touched, so the zeros come from the member's own
  // initializer.
  std::copy_n(items.begin(), std::min<size_t>(items.size(), out.size()), out.begin());
}

}  // namespace

// ---- Status ----

void ReliabilityStats::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("total_requests", total_requests)
      .Field("success_rate", success_rate)
      .Field("avg_ttft_ms", avg_ttft_ms)
      .Field("avg_tps", avg_tps)
      .EndObject();
}

// The single reads are not checked one by one; the outcome is known only from Done, which must
// therefore come last. The other decoders here follow the same pattern.
base::Result<ReliabilityStats> ReliabilityStats::FromJSON(std::string_view text) {
  json::RecordReader r("ReliabilityStats", text, kDecodeErrors);
  ReliabilityStats v;
  r.Int("total_requests", v.total_requests);
  r.Real("success_rate", v.success_rate);
  r.Real("avg_ttft_ms", v.avg_ttft_ms);
  r.Real("avg_tps", v.avg_tps);
  return r.Done(std::move(v));
}

void NetworkStatus::ToJSON(json::Writer& w) const {
  // The key is already written when the branch starts, so both branches must write exactly one
  // value.
  w.BeginObject().Field("online_nodes", online_nodes).Key("reliability");
  if (reliability) {
    reliability->ToJSON(w);
  } else {
    // An absent reliability still keeps its key, unlike the optional roles in
    // NetworkModelsResponse, which vanish from the output.
    w.Null();
  }
  w.EndObject();
}

base::Result<NetworkStatus> NetworkStatus::FromJSON(std::string_view text) {
  json::RecordReader r("NetworkStatus", text, kDecodeErrors);
  NetworkStatus v;
  r.Int("online_nodes", v.online_nodes);
  r.Opt("reliability", v.reliability);
  return r.Done(std::move(v));
}

void StatusResponse::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("status", status)
      .Field("version", version)
      .Field("network_model", network_model)
      .Key("network");
  // The nested record writes a complete object of its own, which becomes the value of the key just
  // opened.
  network.ToJSON(w);
  w.EndObject();
}

// Text form for records that are sent or stored on their own. Records that only appear inside
// others, such as NetworkStatus, have just the writer overload.
std::string StatusResponse::ToJSON() const { return json::Encode(*this); }

base::Result<StatusResponse> StatusResponse::FromJSON(std::string_view text) {
  json::RecordReader r("StatusResponse", text, kDecodeErrors);
  StatusResponse v;
  r.Str("status", v.status);
  r.Str("version", v.version);
  r.Str("network_model", v.network_model);
  // Record is used for a member that exists in any case; Opt, as for reliability, is for one that
  // can stay unset.
  r.Record("network", v.network);
  return r.Done(std::move(v));
}

// ---- Balance and identity ----

void BalanceResponse::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("tokens_served", tokens_served)
      .Field("tokens_self_served", tokens_self_served)
      .Field("tokens_consumed", tokens_consumed)
      .Field("balance", balance)
      .Field("active_requests", active_requests)
      .EndObject();
}

std::string BalanceResponse::ToJSON() const { return json::Encode(*this); }

base::Result<BalanceResponse> BalanceResponse::FromJSON(std::string_view text) {
  json::RecordReader r("BalanceResponse", text, kDecodeErrors);
  BalanceResponse v;
  r.Int("tokens_served", v.tokens_served);
  r.Int("tokens_self_served", v.tokens_self_served);
  r.Int("tokens_consumed", v.tokens_consumed);
  // The balance is taken as the relay reports it and is not recomputed from the served and
  // consumed counters, so the numbers need not add up here.
  r.Int("balance", v.balance);
  r.Int("active_requests", v.active_requests);
  return r.Done(std::move(v));
}

void WhoamiResponse::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("user_id", user_id).Field("source", source).EndObject();
}

std::string WhoamiResponse::ToJSON() const { return json::Encode(*this); }

base::Result<WhoamiResponse> WhoamiResponse::FromJSON(std::string_view text) {
  json::RecordReader r("WhoamiResponse", text, kDecodeErrors);
  WhoamiResponse v;
  r.Str("user_id", v.user_id);
  r.Str("source", v.source);
  return r.Done(std::move(v));
}

// ---- User statistics ----

void UserStatsLive::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("active_requests", active_requests)
      .Field("nodes_serving", nodes_serving)
      .Field("nodes_registered", nodes_registered)
      .Field("nodes_online", nodes_online)
      .Field("as_of", as_of)
      .EndObject();
}

base::Result<UserStatsLive> UserStatsLive::FromJSON(std::string_view text) {
  json::RecordReader r("UserStatsLive", text, kDecodeErrors);
  UserStatsLive v;
  r.Int("active_requests", v.active_requests);
  r.Int("nodes_serving", v.nodes_serving);
  r.Int("nodes_registered", v.nodes_registered);
  r.Int("nodes_online", v.nodes_online);
  // Kept as plain text; no time parsing happens, so a caller that needs a time has to convert it.
  r.Str("as_of", v.as_of);
  return r.Done(std::move(v));
}

void UserStatsValue::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("api_value_cents", api_value_cents)
      .Field("tokens_consumed", tokens_consumed)
      .Field("tokens_served", tokens_served)
      .Field("tokens_saved", tokens_saved)
      .Field("tokens_before_compression", tokens_before_compression)
      .Field("balance", balance)
      .EndObject();
}

base::Result<UserStatsValue> UserStatsValue::FromJSON(std::string_view text) {
  json::RecordReader r("UserStatsValue", text, kDecodeErrors);
  UserStatsValue v;
  r.Int("api_value_cents", v.api_value_cents);
  r.Int("tokens_consumed", v.tokens_consumed);
  r.Int("tokens_served", v.tokens_served);
  r.Int("tokens_saved", v.tokens_saved);
  r.Int("tokens_before_compression", v.tokens_before_compression);
  r.Int("balance", v.balance);
  return r.Done(std::move(v));
}

void UserStatsBucket::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("date", date).Field("consumed", consumed).Field("served", served).EndObject();
}

base::Result<UserStatsBucket> UserStatsBucket::FromJSON(std::string_view text) {
  json::RecordReader r("UserStatsBucket", text, kDecodeErrors);
  UserStatsBucket v;
  r.Str("date", v.date);
  r.Int("consumed", v.consumed);
  r.Int("served", v.served);
  return r.Done(std::move(v));
}

void UserStatsUsage::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("period", period).Field("start", start).Field("end", end);
  // List writes the key together with the array, so the chain is interrupted here and the object
  // is closed separately.
  json::List(w, "buckets", buckets);
  w.EndObject();
}

base::Result<UserStatsUsage> UserStatsUsage::FromJSON(std::string_view text) {
  json::RecordReader r("UserStatsUsage", text, kDecodeErrors);
  UserStatsUsage v;
  r.Str("period", v.period);
  r.Str("start", v.start);
  r.Str("end", v.end);
  r.List("buckets", v.buckets);
  return r.Done(std::move(v));
}

void UserStatsResponse::ToJSON(json::Writer& w) const {
  // The three nested records need an explicit Key before their ToJSON, while the hour arrays bring
  // their own key through Int24. A second Key before Int24 would break the output.
  w.BeginObject().Key("live");
  live.ToJSON(w);
  w.Key("value");
  value.ToJSON(w);
  Int24(w, "hourly_activity", hourly_activity);
  Int24(w, "hourly_served", hourly_served);
  w.Key("usage");
  usage.ToJSON(w);
  w.EndObject();
}

std::string UserStatsResponse::ToJSON() const { return json::Encode(*this); }

base::Result<UserStatsResponse> UserStatsResponse::FromJSON(std::string_view text) {
  json::RecordReader r("UserStatsResponse", text, kDecodeErrors);
  UserStatsResponse v;
  r.Record("live", v.live);
  r.Record("value", v.value);
  // Relies on the fresh record's zeroed arrays: a list of 3 leaves slots 3 to 23 at 0.
  ReadHours(r, "hourly_activity", v.hourly_activity);
  ReadHours(r, "hourly_served", v.hourly_served);
  r.Record("usage", v.usage);
  return r.Done(std::move(v));
}

// ---- User nodes ----

void UserNodeInfo::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("display_name", display_name).Field("online", online);
  // An empty last_seen leaves the key out entirely; reading that back yields the empty default
  // again.
  json::OmitEmpty(w, "last_seen", last_seen);
  w.Field("total_served", total_served).EndObject();
}

base::Result<UserNodeInfo> UserNodeInfo::FromJSON(std::string_view text) {
  json::RecordReader r("UserNodeInfo", text, kDecodeErrors);
  UserNodeInfo v;
  r.Str("id", v.id);
  r.Str("display_name", v.display_name);
  r.Bool("online", v.online);
  r.Str("last_seen", v.last_seen);
  r.Int("total_served", v.total_served);
  return r.Done(std::move(v));
}

void UserNodesResponse::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::List(w, "nodes", nodes);
  // Both counts are stored values, not derived from the nodes list, so code that fills this record
  // must set them itself.
  w.Field("total", total).Field("online_count", online_count).EndObject();
}

std::string UserNodesResponse::ToJSON() const { return json::Encode(*this); }

base::Result<UserNodesResponse> UserNodesResponse::FromJSON(std::string_view text) {
  json::RecordReader r("UserNodesResponse", text, kDecodeErrors);
  UserNodesResponse v;
  r.List("nodes", v.nodes);
  r.Int("total", v.total);
  r.Int("online_count", v.online_count);
  return r.Done(std::move(v));
}

// ---- Network models ----

void ModelVariant::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("tag", tag).Field("hardware", hardware);
  // Empty capabilities and a size of 0 are left out. An unknown size and a size of 0 therefore
  // look the same after a round trip.
  json::OmitEmpty(w, "capabilities", capabilities);
  json::OmitEmpty(w, "size_mb", size_mb);
  w.EndObject();
}

base::Result<ModelVariant> ModelVariant::FromJSON(std::string_view text) {
  json::RecordReader r("ModelVariant", text, kDecodeErrors);
  ModelVariant v;
  r.Str("tag", v.tag);
  r.Str("hardware", v.hardware);
  r.StrList("capabilities", v.capabilities);
  r.Real("size_mb", v.size_mb);
  return r.Done(std::move(v));
}

void NetworkModelEntry::ToJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("model", model)
      .Field("min_tps", min_tps)
      .Field("min_prompt_tps", min_prompt_tps)
      .Field("min_ctx", min_ctx);
  json::OmitEmptyList(w, "variants", variants);
  w.EndObject();
}

base::Result<NetworkModelEntry> NetworkModelEntry::FromJSON(std::string_view text) {
  json::RecordReader r("NetworkModelEntry", text, kDecodeErrors);
  NetworkModelEntry v;
  r.Str("model", v.model);
  r.Real("min_tps", v.min_tps);
  r.Real("min_prompt_tps", v.min_prompt_tps);
  r.Int("min_ctx", v.min_ctx);
  r.List("variants", v.variants);
  return r.Done(std::move(v));
}

// One pass over the variants handles both the lane match and the fallback. The result is a copy,
// so it stays valid after the entry is gone.
ModelVariant NetworkModelEntry::SelectVariantForLane(std::string_view lane,
                                                     const std::vector<std::string>& required) const {
  const ModelVariant* fallback = nullptr;
  for (const auto& v : variants) {
    // Stands before the lane check so that default variants are remembered while another lane is
    // searched. Each later one replaces the earlier, so with m-q4 and then m-q8 as defaults, m-q8
    // is kept.
    if (v.hardware == "default") fallback = &v;
    if (v.hardware != lane) continue;
    // An empty requirement list is met by any variant, since all_of is true for an empty range.
    // Names are compared exactly, including case.
    const bool has_all = std::all_of(required.begin(), required.end(), [&](const std::string& cap) {
      return std::find(v.capabilities.begin(), v.capabilities.end(), cap) != v.capabilities.end();
    });
    // The first full match ends the search, so list order decides between several fitting variants
    // of a lane. For lane "default" this also beats a later default variant.
    if (has_all) return v;
  }
  if (fallback != nullptr) return *fallback;
  // The made variant repeats the required capabilities as its own, so the caller sees its request
  // echoed, not a checked fact. Its size stays 0.
  return ModelVariant{.tag = model, .hardware = "default", .capabilities = required};
}

ModelVariant NetworkModelEntry::SelectVariant(const classify::HardwareInfo* hw,
                                              const std::vector<std::string>& required) const {
  return SelectVariantForLane(classify::LaneFor(hw), required);
}

void NetworkModelsResponse::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // An unset role writes neither key nor null, so a response without roles becomes an empty
  // object.
  auto entry = [&](std::string_view key, const std::optional<NetworkModelEntry>& e) {
    if (!e) return;
    w.Key(key);
    e->ToJSON(w);
  };
  entry("planner", planner);
  entry("worker", worker);
  entry("helper", helper);
  w.EndObject();
}

std::string NetworkModelsResponse::ToJSON() const { return json::Encode(*this); }

base::Result<NetworkModelsResponse> NetworkModelsResponse::FromJSON(std::string_view text) {
  json::RecordReader r("NetworkModelsResponse", text, kDecodeErrors);
  NetworkModelsResponse v;
  r.Opt("planner", v.planner);
  r.Opt("worker", v.worker);
  r.Opt("helper", v.helper);
  return r.Done(std::move(v));
}

// Returns a pointer into this response, or null without a match. It must not be used after the
// response is destroyed or the matching role is reassigned.
const NetworkModelEntry* NetworkModelsResponse::EntryForModel(std::string_view name) const {
  // The list order is the preference when several roles share a model name. It holds addresses, so
  // no entry is copied and the returned pointer refers to the member itself.
  for (const auto* e : {&worker, &helper, &planner}) {
    // The test for a set role must come first, because reading an empty optional is undefined. The
    // double dereference goes from pointer to optional to entry.
    if (*e && (*e)->model == name) return &**e;
  }
  return nullptr;
}

}  // namespace vornami::relay
