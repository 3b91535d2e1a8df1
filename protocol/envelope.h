// The network's request envelope and the records inside it.
//
// These records are a wire format shared with the relay and the serving
// nodes. Every record reads and writes itself like the Messages-API records:
//
//   auto env = protocol::RequestEnvelope::FromJSON(text);   // Result<T>
//   std::string out = env->ToJSON();                        // compact JSON
//   env->ToJSON(writer);                                    // into a Writer
//
// Members carry the JSON key as their name and are written in declared order.
// "omit" members are left out when empty ("", 0, false, an empty list or map,
// nullopt, an empty Raw); the others are always written (an empty Raw or an
// absent optional as null, an empty list as []). A nested record is always
// written. On reading, a JSON null leaves a member empty.
//
// ContentBlock, Message, Exchange, ContextItem and RequestEnvelope keep the
// top-level keys they do not declare in `extra` and write them back: peers
// are released apart and rely on fields this side may not know. With extras
// present, a record is written with all its keys in byte order; a declared
// key that is written wins over an extra key of the same name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::protocol {

namespace json = base::json;
using base::Result;

struct SystemSection {
  std::string section_id{};
  int64_t tier = 0;
  std::string content{};
  bool cacheable = false;     // omit
  bool deferred = false;      // omit
  std::string load_key{};     // omit
  int64_t token_estimate = 0; // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<SystemSection> FromJSON(std::string_view text);
};

struct SystemPrompt {
  std::vector<SystemSection> sections;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<SystemPrompt> FromJSON(std::string_view text);
};

// One content block of an envelope message. Written with the key set of its
// type (in byte order):
//   "text"            type, text [, content_ref]
//   "image"/"document" type, media_type, data [, content_ref]
//   "thinking"        type, text [, thinking_tokens]
//   "composited"      type, content_ref, tier, text [, original_type,
//                     original_token_estimate, confidence]
//   "tool_invocation" type, invocation_id, tool_name, arguments (null when
//                     empty) [, arguments_hash]
// Any other type: all declared keys in declared order, all but "type" omitted
// when empty.
struct ContentBlock {
  std::string type{};
  std::string text{};
  std::string content_ref{};
  std::string invocation_id{};
  std::string tool_name{};
  json::Raw arguments{};
  std::string arguments_hash{};
  std::string media_type{};
  std::string data{};  // base64 of an image or document
  int64_t thinking_tokens = 0;
  std::string tier{};
  std::string original_type{};
  int64_t original_token_estimate = 0;
  double confidence = 0;
  json::RawObject extra{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  // Fails with "protocol: unmarshal ContentBlock: <cause>".
  static Result<ContentBlock> FromJSON(std::string_view text);
};

struct Message {
  std::string role{};  // "user", "assistant", "system", "tool_output"
  std::vector<ContentBlock> content{};
  std::string invocation_id{};  // omit
  std::string tool_name{};      // omit
  json::RawObject extra{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<Message> FromJSON(std::string_view text);
};

struct Exchange {
  std::string exchange_id{};
  int64_t sequence = 0;
  std::vector<Message> messages{};
  std::vector<std::string> content_refs{};  // omit
  int64_t token_estimate = 0;               // omit
  std::string timestamp{};                  // omit
  json::RawObject extra{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<Exchange> FromJSON(std::string_view text);
};

struct ContextURI {
  std::string type;
  std::string value;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContextURI> FromJSON(std::string_view text);
};

struct ContextItem {
  std::string item_id;
  std::string source;
  std::string name;
  std::string description;  // omit
  std::string content;
  std::optional<ContextURI> uri;  // omit
  std::string visibility;         // omit
  bool cacheable = false;         // omit
  int64_t token_estimate = 0;     // omit
  std::string refresh_policy;     // omit
  json::RawObject extra;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContextItem> FromJSON(std::string_view text);
};

struct ToolMetadata {  // every member omit
  std::string tier;
  bool helper_allowed = false;
  json::Raw simplified_schema;
  bool cacheable = false;
  int64_t token_estimate = 0;
  int64_t simplified_token_estimate = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ToolMetadata> FromJSON(std::string_view text);
};

struct ToolDefinition {
  std::string tool_id;
  std::string name;
  std::string description;  // omit
  json::Raw input_schema;
  std::optional<ToolMetadata> metadata;  // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ToolDefinition> FromJSON(std::string_view text);
};

struct ToolCatalogue {
  std::vector<ToolDefinition> catalogue;
  std::vector<std::string> active_set;  // tool ids in use

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ToolCatalogue> FromJSON(std::string_view text);
};

// Every member omit: a temperature of exactly 0 is not sent.
struct Parameters {
  int64_t max_tokens = 0;
  double temperature = 0;
  double top_p = 0;
  std::vector<std::string> stop_sequences;
  bool thinking = false;
  std::optional<int64_t> thinking_budget;
  double presence_penalty = 0;
  double frequency_penalty = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<Parameters> FromJSON(std::string_view text);
};

// A tool result held back in the requester's shadow store.
struct ShadowRef {
  std::string content_ref;
  std::string tool_name;
  std::string summary;
  int64_t size = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ShadowRef> FromJSON(std::string_view text);
};

// Where the full content sits in the envelope.
struct FullRef {
  std::string type;
  std::string exchange_id;
  int64_t message_index = 0;
  int64_t block_index = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<FullRef> FromJSON(std::string_view text);
};

struct TierConfidence {  // every member omit
  double length_ratio = 0;
  double entity_preservation = 0;
  std::optional<bool> contradiction_free{};
  std::optional<bool> schema_valid{};
  double overall = 0;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<TierConfidence> FromJSON(std::string_view text);
};

struct ContentTier {
  json::Raw body;
  std::string schema_id;                     // omit
  int64_t token_estimate = 0;                // omit
  bool revoked = false;                      // omit
  std::optional<TierConfidence> confidence;  // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContentTier> FromJSON(std::string_view text);
};

// Precomputed tiers of one piece of offloaded content.
struct ContentLayer {
  std::string content_ref;
  std::string exchange_id;
  FullRef full_ref;
  std::map<std::string, ContentTier> tiers;   // always written, keys in byte order
  std::vector<std::string> source_task_ids;   // omit
  std::string created_at;                     // omit

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<ContentLayer> FromJSON(std::string_view text);
};

// Orchestration hints that travel with the envelope; every member omit.
struct Hints {
  int64_t context_budget = 0;
  std::string pressure_tier;
  std::vector<ContentLayer> precomputed_layers;
  int64_t spot_score = 0;
  int64_t turn_count = 0;
  int64_t consecutive_explore_only = 0;
  std::vector<std::string> tool_history;
  std::string planning_guidance;
  std::string planning_model;
  std::string decomposition_plan;
  std::vector<int64_t> completed_steps;
  bool bash_for_exploration = false;
  int64_t turns_since_last_step = 0;
  bool explore_nudge_injected = false;
  bool post_edit_nudge_injected = false;
  bool delegation_nudge_injected = false;
  bool search_scoping_nudged = false;
  bool web_citation_nudged = false;
  std::string parent_request_id;
  std::string subagent_type;
  std::string subagent_task_id;
  std::vector<ShadowRef> shadow_inventory;
  std::vector<std::string> subagent_tool_allowlist;
  int64_t subagent_depth = 0;
  bool timing_profile = false;
  std::string request_tier;

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<Hints> FromJSON(std::string_view text);
};

struct RequestEnvelope {
  int64_t protocol_version = 0;
  std::string envelope_type{};
  std::string request_id{};
  std::string session_id{};
  std::string user_id{};
  std::string model{};
  std::string privacy_mode{};
  SystemPrompt system_prompt{};
  std::vector<Exchange> exchanges{};
  std::vector<ContextItem> context_items{};  // omit
  ToolCatalogue tools{};
  Parameters parameters{};
  std::optional<Hints> hints{};  // omit
  // "_source_metadata": the request's source-specific extras, keys in byte
  // order; omit.
  std::optional<json::RawObject> source_metadata{};
  json::RawObject extra{};

  void ToJSON(json::Writer& w) const;
  std::string ToJSON() const;
  static Result<RequestEnvelope> FromJSON(std::string_view text);
};

}  // namespace vornami::protocol
