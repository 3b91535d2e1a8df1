// Answers of the relay's HTTP API (relay_client.h fetches them) and the
// network's model list with its choice of a model build per hardware lane.
// Each record reads the keys it declares and ignores the rest; written back
// (network-model cache, gateway status route, dashboard) with the same keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::classify {
struct HardwareInfo;
}

namespace vornami::relay {

namespace json = base::json;

struct ReliabilityStats {
  int64_t total_requests = 0;
  double success_rate = 0;
  double avg_ttft_ms = 0;
  double avg_tps = 0;

  void ToJSON(json::Writer& w) const;
  static base::Result<ReliabilityStats> FromJSON(std::string_view text);
};

struct NetworkStatus {
  int64_t online_nodes = 0;
  std::optional<ReliabilityStats> reliability{};  // written as null when absent

  void ToJSON(json::Writer& w) const;
  static base::Result<NetworkStatus> FromJSON(std::string_view text);
};

struct StatusResponse {
  std::string status;
  std::string version{};
  std::string network_model;
  NetworkStatus network;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<StatusResponse> FromJSON(std::string_view text);
};

struct BalanceResponse {
  int64_t tokens_served = 0;
  int64_t tokens_self_served = 0;
  int64_t tokens_consumed = 0;
  int64_t balance = 0;
  int64_t active_requests = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<BalanceResponse> FromJSON(std::string_view text);
};

struct WhoamiResponse {
  std::string user_id;
  std::string source;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<WhoamiResponse> FromJSON(std::string_view text);
};

struct UserStatsLive {
  int64_t active_requests = 0;
  int64_t nodes_serving = 0;
  int64_t nodes_registered = 0;
  int64_t nodes_online = 0;
  std::string as_of;

  void ToJSON(json::Writer& w) const;
  static base::Result<UserStatsLive> FromJSON(std::string_view text);
};

struct UserStatsValue {
  int64_t api_value_cents = 0;
  int64_t tokens_consumed = 0;
  int64_t tokens_served = 0;
  int64_t tokens_saved = 0;
  int64_t tokens_before_compression = 0;
  int64_t balance = 0;

  void ToJSON(json::Writer& w) const;
  static base::Result<UserStatsValue> FromJSON(std::string_view text);
};

struct UserStatsBucket {
  std::string date;
  int64_t consumed = 0;
  int64_t served = 0;

  void ToJSON(json::Writer& w) const;
  static base::Result<UserStatsBucket> FromJSON(std::string_view text);
};

struct UserStatsUsage {
  std::string period;
  std::string start;
  std::string end;
  std::vector<UserStatsBucket> buckets;

  void ToJSON(json::Writer& w) const;
  static base::Result<UserStatsUsage> FromJSON(std::string_view text);
};

struct UserStatsResponse {
  UserStatsLive live;
  UserStatsValue value;
  // Oldest hour first, the current hour last. A shorter list fills the
  // first hours; items beyond 24 are ignored.
  std::array<int64_t, 24> hourly_activity{};
  std::array<int64_t, 24> hourly_served{};
  UserStatsUsage usage;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<UserStatsResponse> FromJSON(std::string_view text);
};

struct UserNodeInfo {
  std::string id;
  std::string display_name{};
  bool online = false;
  std::string last_seen{};  // omit
  int64_t total_served = 0;

  void ToJSON(json::Writer& w) const;
  static base::Result<UserNodeInfo> FromJSON(std::string_view text);
};

struct UserNodesResponse {
  std::vector<UserNodeInfo> nodes;
  int64_t total = 0;
  int64_t online_count = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<UserNodesResponse> FromJSON(std::string_view text);
};

// ---- Network models ----

struct ModelVariant {
  std::string tag;                          // the model tag to run
  std::string hardware;                     // "apple", "blackwell" or "default"
  std::vector<std::string> capabilities{};  // omit
  double size_mb = 0;                       // omit

  void ToJSON(json::Writer& w) const;
  static base::Result<ModelVariant> FromJSON(std::string_view text);
  friend bool operator==(const ModelVariant&, const ModelVariant&) = default;
};

struct NetworkModelEntry {
  std::string model;
  double min_tps = 0;         // generation-speed floor, tokens per second
  double min_prompt_tps = 0;  // prompt-processing floor; 0 = none
  int64_t min_ctx = 0;        // minimum context in tokens
  std::vector<ModelVariant> variants{};  // omit

  void ToJSON(json::Writer& w) const;
  static base::Result<NetworkModelEntry> FromJSON(std::string_view text);

  // The first variant of `lane` that has every required capability; else
  // the last "default" variant (its capabilities unchecked); else one made
  // from the entry's model for lane "default".
  ModelVariant SelectVariantForLane(std::string_view lane,
                                    const std::vector<std::string>& required) const;
  // The same for this machine's lane: "apple" on Apple Silicon, else
  // "blackwell" for a Blackwell GPU, else "default" (also without hardware).
  ModelVariant SelectVariant(const classify::HardwareInfo* hw, const std::vector<std::string>& required) const;
};

struct NetworkModelsResponse {
  std::optional<NetworkModelEntry> planner;  // omit
  std::optional<NetworkModelEntry> worker;   // omit
  std::optional<NetworkModelEntry> helper;   // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<NetworkModelsResponse> FromJSON(std::string_view text);

  // The first of worker, helper and planner whose model is exactly `model`.
  const NetworkModelEntry* EntryForModel(std::string_view model) const;
};

}  // namespace vornami::relay
