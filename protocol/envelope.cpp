/*
 * Converts the request envelope and its nested records to and from JSON. Decoding uses one Fields
 * reader per record: flat reads fill a local value, the first failure sticks, and Done returns
 * either the value or that error. Encoding takes one of two shapes: records without an extra
 * member write straight into the caller's Writer, while records that keep unknown keys build their
 * own string, merge the extras and splice the result into the parent. A new member therefore needs
 * a read, a write and, where extras are kept, an entry in the key list.
 */
#include "protocol/envelope.h"

#include <utility>

#include "protocol/internal/codec.h"

namespace vornami::protocol {
namespace {

using codec::Fields;
using json::OmitAbsent;
using json::OmitEmpty;

// Must name the members that ContentBlock::FromJSON reads, so that Extra returns just the rest. A
// key that is read but not listed would land in extra as well, and could be written back from
// there after its own member was cleared and omitted. The views point at string literals, which
// live for the whole program, so they stay valid in the static vector.
const std::vector<std::string_view>& ContentBlockKeys() {
  static const std::vector<std::string_view> k = {
      "type",      "text",       "content_ref",   "invocation_id",
      "tool_name", "arguments",  "arguments_hash", "media_type",
      "data",      "thinking_tokens", "tier",      "original_type",
      "original_token_estimate", "confidence"};
  return k;
}
// Has to match the reads in ContextItem::FromJSON key for key. The comparison is exact, so "Name"
// counts as an extra key while "name" does not.
const std::vector<std::string_view>& ContextItemKeys() {
  static const std::vector<std::string_view> k = {
      "item_id",   "source",    "name",           "description", "content",
      "uri",       "visibility", "cacheable",     "token_estimate", "refresh_policy"};
  return k;
}
// Includes _source_metadata although it is read as a raw map; left out, it would be held both in
// source_metadata and in extra.
const std::vector<std::string_view>& EnvelopeKeys() {
  static const std::vector<std::string_view> k = {
      "protocol_version", "envelope_type", "request_id",    "session_id", "user_id",
      "model",            "privacy_mode",  "system_prompt", "exchanges",  "context_items",
      "tools",            "parameters",    "hints",         "_source_metadata"};
  return k;
}
// Covers the exchange object alone; unknown keys inside a message are gathered by that message
// with its own list.
const std::vector<std::string_view>& ExchangeKeys() {
  static const std::vector<std::string_view> k = {"exchange_id",  "sequence",       "messages",
                                                  "content_refs", "token_estimate", "timestamp"};
  return k;
}
const std::vector<std::string_view>& MessageKeys() {
  static const std::vector<std::string_view> k = {"role", "content", "invocation_id", "tool_name"};
  return k;
}

// Writes an always-present raw value (null when empty).
void RawField(json::Writer& w, std::string_view key, const json::Raw& v) { w.Key(key).RawValue(v); }

}  // namespace

// Builds the string overload from the writer overload, for records whose encoding lives in
// ToJSON(Writer&). Records with extras forward the other way, from writer to string, so giving
// them this definition would make the two overloads call each other without end.
#define VN_PROTOCOL_TO_STRING(T) \
  std::string T::ToJSON() const { return json::Encode(*this); }

// --- SystemSection / SystemPrompt -------------------------------------------

void SystemSection::ToJSON(json::Writer& w) const {
  // These three members are written even when empty or zero. The tier is a number here, unlike the
  // string tier of ContentBlock and ToolMetadata.
  w.BeginObject().Field("section_id", section_id).Key("tier").Int(tier).Field("content", content);
  OmitEmpty(w, "cacheable", cacheable);
  OmitEmpty(w, "deferred", deferred);
  OmitEmpty(w, "load_key", load_key);
  OmitEmpty(w, "token_estimate", token_estimate);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(SystemSection)
Result<SystemSection> SystemSection::FromJSON(std::string_view text) {
  // Unknown keys are not gathered for this record, so decoding and encoding again drops them. An
  // absent or null member is no error either: v keeps its initial value for it.
  SystemSection v;
  Fields f("SystemSection", text);
  f.Str("section_id", v.section_id);
  f.Int("tier", v.tier);
  f.Str("content", v.content);
  f.Bool("cacheable", v.cacheable);
  f.Bool("deferred", v.deferred);
  f.Str("load_key", v.load_key);
  f.Int("token_estimate", v.token_estimate);
  // If a read failed, Done returns the stored error instead of v, so a partly filled record does
  // not reach the caller.
  return f.Done(std::move(v));
}

void SystemPrompt::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // The list has no emptiness check, so a prompt without sections still encodes as an object with
  // an empty array.
  json::List(w, "sections", sections);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(SystemPrompt)
Result<SystemPrompt> SystemPrompt::FromJSON(std::string_view text) {
  SystemPrompt v;
  Fields f("SystemPrompt", text);
  f.List("sections", v.sections);
  return f.Done(std::move(v));
}

// --- ContentBlock -------------------------------------------------------------

namespace {

// The declared members in the form of the block's type.
std::string EncodeBlockFields(const ContentBlock& b) {
  // The size estimate adds up three members of variable length plus a fixed 96: a text of 1000
  // bytes with no data or arguments gives 1096. Escaping can lengthen the output, so it is not an
  // exact size.
  json::Writer w(b.text.size() + b.data.size() + b.arguments.text().size() + 96);
  w.BeginObject();
  const std::string& t = b.type;
  // Each type named in this chain writes just its own members. Others are dropped even if set, and
  // extra does not bring them back, because their keys are declared: a "text" block with a
  // tool_name encodes without it. These branches write their keys in ascending byte order, which a
  // new member should follow.
  if (t == "text") {
    OmitEmpty(w, "content_ref", b.content_ref);
    w.Field("text", b.text).Field("type", b.type);
  } else if (t == "image" || t == "document") {
    // Images and documents share one form; data and media_type appear even when empty, so a block
    // that only has a content_ref still carries both keys.
    OmitEmpty(w, "content_ref", b.content_ref);
    w.Field("data", b.data).Field("media_type", b.media_type).Field("type", b.type);
  } else if (t == "thinking") {
    w.Field("text", b.text);
    // The explicit test leaves out negative counts as well as zero.
    if (b.thinking_tokens > 0) w.Key("thinking_tokens").Int(b.thinking_tokens);
    w.Field("type", b.type);
  } else if (t == "composited") {
    // A negative or NaN confidence fails the comparison and becomes 0.0, which is then omitted as
    // empty. For example, -0.5 writes no key, while 0.8 is written as it is.
    OmitEmpty(w, "confidence", b.confidence > 0 ? b.confidence : 0.0);
    w.Field("content_ref", b.content_ref);
    if (b.original_token_estimate > 0) w.Key("original_token_estimate").Int(b.original_token_estimate);
    OmitEmpty(w, "original_type", b.original_type);
    w.Field("text", b.text).Field("tier", b.tier).Field("type", b.type);
  } else if (t == "tool_invocation") {
    // Arguments are written here even when empty, as null, whereas the fallback branch below omits
    // them.
    RawField(w, "arguments", b.arguments);
    OmitEmpty(w, "arguments_hash", b.arguments_hash);
    w.Field("invocation_id", b.invocation_id).Field("tool_name", b.tool_name).Field("type", b.type);
  } else {
    // A type not named above, including an empty one, keeps whatever declared members are set, so
    // it survives a decode and encode without this code knowing its form. The members follow the
    // order of ContentBlockKeys, with type first.
    w.Field("type", b.type);
    OmitEmpty(w, "text", b.text);
    OmitEmpty(w, "content_ref", b.content_ref);
    OmitEmpty(w, "invocation_id", b.invocation_id);
    OmitEmpty(w, "tool_name", b.tool_name);
    OmitEmpty(w, "arguments", b.arguments);
    OmitEmpty(w, "arguments_hash", b.arguments_hash);
    OmitEmpty(w, "media_type", b.media_type);
    OmitEmpty(w, "data", b.data);
    OmitEmpty(w, "thinking_tokens", b.thinking_tokens);
    OmitEmpty(w, "tier", b.tier);
    OmitEmpty(w, "original_type", b.original_type);
    OmitEmpty(w, "original_token_estimate", b.original_token_estimate);
    OmitEmpty(w, "confidence", b.confidence);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

// The type decides the declared members first, then the unknown keys from decoding are added to
// the finished object.
std::string ContentBlock::ToJSON() const { return json::MergeExtra(EncodeBlockFields(*this), extra); }
// Splices in the complete text, since extras are merged only in the string overload. The text must
// be one whole JSON value, because it takes the place of a value in the parent.
void ContentBlock::ToJSON(json::Writer& w) const { w.RawText(ToJSON()); }
// Reads the declared members whatever the type is; the type matters only when encoding. A member
// that does not belong to the type is thus available after decoding but may be gone from the next
// encoding.
Result<ContentBlock> ContentBlock::FromJSON(std::string_view text) {
  ContentBlock v;
  Fields f("ContentBlock", text);
  f.Str("type", v.type);
  f.Str("text", v.text);
  f.Str("content_ref", v.content_ref);
  f.Str("invocation_id", v.invocation_id);
  f.Str("tool_name", v.tool_name);
  // Kept as raw JSON, so this record does not interpret the structure of the arguments.
  f.Raw("arguments", v.arguments);
  f.Str("arguments_hash", v.arguments_hash);
  f.Str("media_type", v.media_type);
  f.Str("data", v.data);
  f.Int("thinking_tokens", v.thinking_tokens);
  f.Str("tier", v.tier);
  f.Str("original_type", v.original_type);
  f.Int("original_token_estimate", v.original_token_estimate);
  f.Real("confidence", v.confidence);
  // Must come before Done, which moves v away. After a failed read the value is discarded together
  // with its extras.
  v.extra = f.Extra(ContentBlockKeys());
  auto r = f.Done(std::move(v));
  // Adds a fixed prefix that the other records here do not add. Enclosing lists pass the error on
  // unchanged, so a bad block deep in an envelope shows this prefix once, with no text added by
  // message or exchange.
  if (!r) return base::WrapFail("protocol: unmarshal ContentBlock", r.error());
  return r;
}

// --- Message / Exchange ---------------------------------------------------------

std::string Message::ToJSON() const {
  json::Writer w;
  w.BeginObject().Field("role", role);
  // Written without an emptiness check, so a message without blocks has an empty array rather than
  // no content key.
  json::List(w, "content", content);
  OmitEmpty(w, "invocation_id", invocation_id);
  OmitEmpty(w, "tool_name", tool_name);
  w.EndObject();
  // The merge works on finished object text, so EndObject has to come before Take.
  return json::MergeExtra(w.Take(), extra);
}
// The message is encoded into its own string and then copied into the parent's writer. The same
// happens for blocks and exchanges, so a block's text is copied once per level on its way to the
// envelope.
void Message::ToJSON(json::Writer& w) const { w.RawText(ToJSON()); }
Result<Message> Message::FromJSON(std::string_view text) {
  Message v;
  Fields f("Message", text);
  f.Str("role", v.role);
  // The first block that fails to decode fails the whole message; no shortened list is returned.
  f.List("content", v.content);
  f.Str("invocation_id", v.invocation_id);
  f.Str("tool_name", v.tool_name);
  v.extra = f.Extra(MessageKeys());
  return f.Done(std::move(v));
}

std::string Exchange::ToJSON() const {
  json::Writer w;
  // The sequence is written even when 0, so a first exchange numbered 0 stays distinct from one
  // without a number in the output.
  w.BeginObject().Field("exchange_id", exchange_id).Key("sequence").Int(sequence);
  json::List(w, "messages", messages);
  // References, estimate and timestamp are left out when empty, so a reader must treat a missing
  // key like an empty value.
  OmitEmpty(w, "content_refs", content_refs);
  OmitEmpty(w, "token_estimate", token_estimate);
  OmitEmpty(w, "timestamp", timestamp);
  w.EndObject();
  return json::MergeExtra(w.Take(), extra);
}
void Exchange::ToJSON(json::Writer& w) const { w.RawText(ToJSON()); }
Result<Exchange> Exchange::FromJSON(std::string_view text) {
  Exchange v;
  Fields f("Exchange", text);
  f.Str("exchange_id", v.exchange_id);
  f.Int("sequence", v.sequence);
  // Decodes down through messages to their blocks, with each level collecting its own unknown
  // keys.
  f.List("messages", v.messages);
  f.StrList("content_refs", v.content_refs);
  f.Int("token_estimate", v.token_estimate);
  f.Str("timestamp", v.timestamp);
  v.extra = f.Extra(ExchangeKeys());
  return f.Done(std::move(v));
}

// --- ContextItem ------------------------------------------------------------------

void ContextURI::ToJSON(json::Writer& w) const {
  // Both members are written even when empty; whether there is a URI at all is decided by the
  // optional in ContextItem.
  w.BeginObject().Field("type", type).Field("value", value).EndObject();
}
VN_PROTOCOL_TO_STRING(ContextURI)
Result<ContextURI> ContextURI::FromJSON(std::string_view text) {
  ContextURI v;
  Fields f("ContextURI", text);
  f.Str("type", v.type);
  f.Str("value", v.value);
  return f.Done(std::move(v));
}

std::string ContextItem::ToJSON() const {
  // Sized from the content plus a fixed 128: 900 bytes of content give an estimate of 1028.
  json::Writer w(content.size() + 128);
  w.BeginObject().Field("item_id", item_id).Field("source", source).Field("name", name);
  OmitEmpty(w, "description", description);
  w.Field("content", content);
  // The key goes out first and the nested record then writes its object as that key's value.
  // Without a uri neither is written, which keeps the pair complete.
  if (uri) uri->ToJSON(w.Key("uri"));
  OmitEmpty(w, "visibility", visibility);
  OmitEmpty(w, "cacheable", cacheable);
  OmitEmpty(w, "token_estimate", token_estimate);
  OmitEmpty(w, "refresh_policy", refresh_policy);
  w.EndObject();
  return json::MergeExtra(w.Take(), extra);
}
void ContextItem::ToJSON(json::Writer& w) const { w.RawText(ToJSON()); }
Result<ContextItem> ContextItem::FromJSON(std::string_view text) {
  ContextItem v;
  Fields f("ContextItem", text);
  f.Str("item_id", v.item_id);
  f.Str("source", v.source);
  f.Str("name", v.name);
  f.Str("description", v.description);
  f.Str("content", v.content);
  // Absent and null both leave uri unset. An empty object sets it, and encoding then writes the
  // uri key again.
  f.Opt("uri", v.uri);
  f.Str("visibility", v.visibility);
  f.Bool("cacheable", v.cacheable);
  f.Int("token_estimate", v.token_estimate);
  f.Str("refresh_policy", v.refresh_policy);
  v.extra = f.Extra(ContextItemKeys());
  return f.Done(std::move(v));
}

// --- Tools and parameters -------------------------------------------------------

void ToolMetadata::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // Every member is omitted when empty, so metadata with nothing set encodes as an empty object.
  OmitEmpty(w, "tier", tier);
  OmitEmpty(w, "helper_allowed", helper_allowed);
  OmitEmpty(w, "simplified_schema", simplified_schema);
  OmitEmpty(w, "cacheable", cacheable);
  OmitEmpty(w, "token_estimate", token_estimate);
  OmitEmpty(w, "simplified_token_estimate", simplified_token_estimate);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(ToolMetadata)
Result<ToolMetadata> ToolMetadata::FromJSON(std::string_view text) {
  ToolMetadata v;
  Fields f("ToolMetadata", text);
  f.Str("tier", v.tier);
  f.Bool("helper_allowed", v.helper_allowed);
  // The schema stays raw JSON and is not checked for being a valid schema.
  f.Raw("simplified_schema", v.simplified_schema);
  f.Bool("cacheable", v.cacheable);
  f.Int("token_estimate", v.token_estimate);
  f.Int("simplified_token_estimate", v.simplified_token_estimate);
  return f.Done(std::move(v));
}

void ToolDefinition::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("tool_id", tool_id).Field("name", name);
  OmitEmpty(w, "description", description);
  // Unlike the description, the schema key is always present, with null standing for an empty
  // schema.
  RawField(w, "input_schema", input_schema);
  // Tests whether metadata exists, not whether it has content: metadata with all members empty is
  // still written as an empty object, and reading that back sets the optional again.
  if (metadata) metadata->ToJSON(w.Key("metadata"));
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(ToolDefinition)
Result<ToolDefinition> ToolDefinition::FromJSON(std::string_view text) {
  ToolDefinition v;
  Fields f("ToolDefinition", text);
  f.Str("tool_id", v.tool_id);
  f.Str("name", v.name);
  f.Str("description", v.description);
  f.Raw("input_schema", v.input_schema);
  f.Opt("metadata", v.metadata);
  return f.Done(std::move(v));
}

void ToolCatalogue::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::List(w, "catalogue", catalogue);
  // Both lists are written when empty too. Nothing here checks that the active_set entries refer
  // to tools in the catalogue.
  json::StrList(w, "active_set", active_set);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(ToolCatalogue)
Result<ToolCatalogue> ToolCatalogue::FromJSON(std::string_view text) {
  ToolCatalogue v;
  Fields f("ToolCatalogue", text);
  f.List("catalogue", v.catalogue);
  f.StrList("active_set", v.active_set);
  return f.Done(std::move(v));
}

void Parameters::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // Zero counts as empty for these numbers, so a temperature of 0 leaves no key and looks the same
  // as one that was not set.
  OmitEmpty(w, "max_tokens", max_tokens);
  OmitEmpty(w, "temperature", temperature);
  OmitEmpty(w, "top_p", top_p);
  OmitEmpty(w, "stop_sequences", stop_sequences);
  OmitEmpty(w, "thinking", thinking);
  // Being optional, the budget keeps zero and unset apart: a budget of 0 is written, an unset one
  // is not.
  OmitAbsent(w, "thinking_budget", thinking_budget);
  OmitEmpty(w, "presence_penalty", presence_penalty);
  OmitEmpty(w, "frequency_penalty", frequency_penalty);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(Parameters)
Result<Parameters> Parameters::FromJSON(std::string_view text) {
  // Unknown parameters are dropped, as no extras are kept here: an object with max_tokens 5 and an
  // undeclared key encodes again with max_tokens alone.
  Parameters v;
  Fields f("Parameters", text);
  f.Int("max_tokens", v.max_tokens);
  f.Real("temperature", v.temperature);
  f.Real("top_p", v.top_p);
  f.StrList("stop_sequences", v.stop_sequences);
  f.Bool("thinking", v.thinking);
  f.Opt("thinking_budget", v.thinking_budget);
  f.Real("presence_penalty", v.presence_penalty);
  f.Real("frequency_penalty", v.frequency_penalty);
  return f.Done(std::move(v));
}

// --- Hints and content layers -------------------------------------------------

void ShadowRef::ToJSON(json::Writer& w) const {
  // A fixed form with no omitted members, so a size of 0 is written out.
  w.BeginObject()
      .Field("content_ref", content_ref)
      .Field("tool_name", tool_name)
      .Field("summary", summary)
      .Key("size").Int(size)
      .EndObject();
}
VN_PROTOCOL_TO_STRING(ShadowRef)
Result<ShadowRef> ShadowRef::FromJSON(std::string_view text) {
  ShadowRef v;
  Fields f("ShadowRef", text);
  f.Str("content_ref", v.content_ref);
  f.Str("tool_name", v.tool_name);
  f.Str("summary", v.summary);
  f.Int("size", v.size);
  return f.Done(std::move(v));
}

void FullRef::ToJSON(json::Writer& w) const {
  // The indexes are always written, since 0 is a meaningful position and must not look like a
  // missing one.
  w.BeginObject()
      .Field("type", type)
      .Field("exchange_id", exchange_id)
      .Key("message_index").Int(message_index)
      .Key("block_index").Int(block_index)
      .EndObject();
}
VN_PROTOCOL_TO_STRING(FullRef)
Result<FullRef> FullRef::FromJSON(std::string_view text) {
  FullRef v;
  Fields f("FullRef", text);
  f.Str("type", v.type);
  f.Str("exchange_id", v.exchange_id);
  // Any integer is accepted here; code that uses the indexes has to check them against the actual
  // messages and blocks.
  f.Int("message_index", v.message_index);
  f.Int("block_index", v.block_index);
  return f.Done(std::move(v));
}

void TierConfidence::ToJSON(json::Writer& w) const {
  w.BeginObject();
  OmitEmpty(w, "length_ratio", length_ratio);
  OmitEmpty(w, "entity_preservation", entity_preservation);
  // The optional flags have three states: true, false and not stated. A false is written, whereas
  // a plain bool passed to OmitEmpty would lose it.
  OmitAbsent(w, "contradiction_free", contradiction_free);
  OmitAbsent(w, "schema_valid", schema_valid);
  OmitEmpty(w, "overall", overall);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(TierConfidence)
Result<TierConfidence> TierConfidence::FromJSON(std::string_view text) {
  TierConfidence v;
  Fields f("TierConfidence", text);
  f.Real("length_ratio", v.length_ratio);
  f.Real("entity_preservation", v.entity_preservation);
  f.Opt("contradiction_free", v.contradiction_free);
  f.Opt("schema_valid", v.schema_valid);
  f.Real("overall", v.overall);
  return f.Done(std::move(v));
}

void ContentTier::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // The body is written as null when empty, so the key is present for a revoked tier without
  // content too.
  RawField(w, "body", body);
  OmitEmpty(w, "schema_id", schema_id);
  OmitEmpty(w, "token_estimate", token_estimate);
  OmitEmpty(w, "revoked", revoked);
  // A confidence record that exists is written even if all its scores are empty, keeping it
  // distinct from an absent one.
  if (confidence) confidence->ToJSON(w.Key("confidence"));
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(ContentTier)
Result<ContentTier> ContentTier::FromJSON(std::string_view text) {
  ContentTier v;
  Fields f("ContentTier", text);
  f.Raw("body", v.body);
  f.Str("schema_id", v.schema_id);
  f.Int("token_estimate", v.token_estimate);
  f.Bool("revoked", v.revoked);
  f.Opt("confidence", v.confidence);
  return f.Done(std::move(v));
}

void ContentLayer::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("content_ref", content_ref).Field("exchange_id", exchange_id);
  full_ref.ToJSON(w.Key("full_ref"));
  // The tiers form an object keyed by name, not an array. The map iterates in key order, so equal
  // layers encode their tiers in the same order however they were filled, and an empty map gives
  // an empty object.
  w.Key("tiers").BeginObject();
  for (const auto& [name, tier] : tiers) tier.ToJSON(w.Key(name));
  w.EndObject();
  OmitEmpty(w, "source_task_ids", source_task_ids);
  OmitEmpty(w, "created_at", created_at);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(ContentLayer)
Result<ContentLayer> ContentLayer::FromJSON(std::string_view text) {
  ContentLayer v;
  Fields f("ContentLayer", text);
  f.Str("content_ref", v.content_ref);
  f.Str("exchange_id", v.exchange_id);
  // A missing or null full_ref is accepted and leaves the member at its initial value; encoding
  // then still writes the key.
  f.Record("full_ref", v.full_ref);
  // A tier that fails to decode fails the layer with the tier's own error, which does not name the
  // tier's key.
  f.Map("tiers", v.tiers);
  f.StrList("source_task_ids", v.source_task_ids);
  f.Str("created_at", v.created_at);
  return f.Done(std::move(v));
}

void Hints::ToJSON(json::Writer& w) const {
  // Every hint is omitted when empty, so a false flag or a zero counter cannot be told from one
  // that was never set.
  w.BeginObject();
  OmitEmpty(w, "context_budget", context_budget);
  OmitEmpty(w, "pressure_tier", pressure_tier);
  json::OmitEmptyList(w, "precomputed_layers", precomputed_layers);
  OmitEmpty(w, "spot_score", spot_score);
  OmitEmpty(w, "turn_count", turn_count);
  OmitEmpty(w, "consecutive_explore_only", consecutive_explore_only);
  OmitEmpty(w, "tool_history", tool_history);
  OmitEmpty(w, "planning_guidance", planning_guidance);
  OmitEmpty(w, "planning_model", planning_model);
  OmitEmpty(w, "decomposition_plan", decomposition_plan);
  // The list writer itself does not skip empty lists, so the check is made here to match the other
  // hints.
  if (!completed_steps.empty()) json::IntList(w, "completed_steps", completed_steps);
  OmitEmpty(w, "bash_for_exploration", bash_for_exploration);
  OmitEmpty(w, "turns_since_last_step", turns_since_last_step);
  OmitEmpty(w, "explore_nudge_injected", explore_nudge_injected);
  OmitEmpty(w, "post_edit_nudge_injected", post_edit_nudge_injected);
  OmitEmpty(w, "delegation_nudge_injected", delegation_nudge_injected);
  OmitEmpty(w, "search_scoping_nudged", search_scoping_nudged);
  OmitEmpty(w, "web_citation_nudged", web_citation_nudged);
  OmitEmpty(w, "parent_request_id", parent_request_id);
  OmitEmpty(w, "subagent_type", subagent_type);
  OmitEmpty(w, "subagent_task_id", subagent_task_id);
  json::OmitEmptyList(w, "shadow_inventory", shadow_inventory);
  OmitEmpty(w, "subagent_tool_allowlist", subagent_tool_allowlist);
  OmitEmpty(w, "subagent_depth", subagent_depth);
  OmitEmpty(w, "timing_profile", timing_profile);
  OmitEmpty(w, "request_tier", request_tier);
  w.EndObject();
}
VN_PROTOCOL_TO_STRING(Hints)
Result<Hints> Hints::FromJSON(std::string_view text) {
  // Hints keep no extras, so a new hint must be added to both functions; read but not written, it
  // would vanish when the envelope is encoded again.
  Hints v;
  Fields f("Hints", text);
  f.Int("context_budget", v.context_budget);
  f.Str("pressure_tier", v.pressure_tier);
  f.List("precomputed_layers", v.precomputed_layers);
  f.Int("spot_score", v.spot_score);
  f.Int("turn_count", v.turn_count);
  f.Int("consecutive_explore_only", v.consecutive_explore_only);
  f.StrList("tool_history", v.tool_history);
  f.Str("planning_guidance", v.planning_guidance);
  f.Str("planning_model", v.planning_model);
  f.Str("decomposition_plan", v.decomposition_plan);
  f.IntList("completed_steps", v.completed_steps);
  f.Bool("bash_for_exploration", v.bash_for_exploration);
  f.Int("turns_since_last_step", v.turns_since_last_step);
  f.Bool("explore_nudge_injected", v.explore_nudge_injected);
  f.Bool("post_edit_nudge_injected", v.post_edit_nudge_injected);
  f.Bool("delegation_nudge_injected", v.delegation_nudge_injected);
  f.Bool("search_scoping_nudged", v.search_scoping_nudged);
  f.Bool("web_citation_nudged", v.web_citation_nudged);
  f.Str("parent_request_id", v.parent_request_id);
  f.Str("subagent_type", v.subagent_type);
  f.Str("subagent_task_id", v.subagent_task_id);
  f.List("shadow_inventory", v.shadow_inventory);
  f.StrList("subagent_tool_allowlist", v.subagent_tool_allowlist);
  f.Int("subagent_depth", v.subagent_depth);
  f.Bool("timing_profile", v.timing_profile);
  f.Str("request_tier", v.request_tier);
  return f.Done(std::move(v));
}

// --- RequestEnvelope --------------------------------------------------------------

std::string RequestEnvelope::ToJSON() const {
  // Starts from a fixed estimate instead of measuring the nested records, whose sizes are not
  // known until they are encoded.
  json::Writer w(4096);
  w.BeginObject()
      .Key("protocol_version").Int(protocol_version)
      .Field("envelope_type", envelope_type)
      .Field("request_id", request_id)
      .Field("session_id", session_id)
      .Field("user_id", user_id)
      .Field("model", model)
      .Field("privacy_mode", privacy_mode);
  // The prompt, exchanges, tools and parameters are written unconditionally, so their keys are
  // present even in an otherwise empty envelope.
  system_prompt.ToJSON(w.Key("system_prompt"));
  json::List(w, "exchanges", exchanges);
  json::OmitEmptyList(w, "context_items", context_items);
  tools.ToJSON(w.Key("tools"));
  parameters.ToJSON(w.Key("parameters"));
  // Hints and source metadata depend on presence, not content: an optional that holds an empty
  // value still gets its key.
  if (hints) hints->ToJSON(w.Key("hints"));
  if (source_metadata) w.Key("_source_metadata").Object(*source_metadata);
  w.EndObject();
  return json::MergeExtra(w.Take(), extra);
}
void RequestEnvelope::ToJSON(json::Writer& w) const { w.RawText(ToJSON()); }
Result<RequestEnvelope> RequestEnvelope::FromJSON(std::string_view text) {
  RequestEnvelope v;
  Fields f("RequestEnvelope", text);
  f.Int("protocol_version", v.protocol_version);
  f.Str("envelope_type", v.envelope_type);
  f.Str("request_id", v.request_id);
  f.Str("session_id", v.session_id);
  f.Str("user_id", v.user_id);
  f.Str("model", v.model);
  f.Str("privacy_mode", v.privacy_mode);
  // Record and List reads skip absent keys, so no member is enforced as required here; callers
  // must check for the ones they need. A value that is present but malformed does fail the
  // envelope.
  f.Record("system_prompt", v.system_prompt);
  f.List("exchanges", v.exchanges);
  f.List("context_items", v.context_items);
  f.Record("tools", v.tools);
  f.Record("parameters", v.parameters);
  f.Opt("hints", v.hints);
  f.OptRawMap("_source_metadata", v.source_metadata);
  // Gathers just the top-level unknown keys, and has to run before v is moved into Done.
  v.extra = f.Extra(EnvelopeKeys());
  return f.Done(std::move(v));
}

}  // namespace vornami::protocol
