/*
 * Pins the JSON form of the envelope records by parsing literals, checking members and comparing
 * encoded text byte for byte. One large literal takes a whole envelope through decoding and
 * encoding, with unknown keys at several depths. The smaller tests cover key order, the key set of
 * each block type, errors, and which empty members are written. Since text is compared exactly, a
 * changed member order or omit rule fails here even when the JSON means the same.
 */
#include "protocol/internal/testing.h"
#include "protocol/envelope.h"
#include "testutil/matchers.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::RoundTrip;

// An envelope carrying unknown keys at every level that keeps them. Objects
// with extras are in byte order, the others in declared order, so a faithful
// round trip gives the same text back.
constexpr std::string_view kEnvelopeWithExtras =
    R"({"_source_metadata":{"anthropic":{"stream":true,"top_k":40}},)"
    R"("context_items":[{"cacheable":true,"content":"main","description":"Project instructions",)"
    R"("item_id":"ci_claude_md","name":"CLAUDE.md","refresh_policy":"per_request","source":"claude_md",)"
    R"("uri":{"type":"file","value":"/p/CLAUDE.md"},"visibility":"model_and_user","x_item":[1,2]}],)"
    R"("envelope_type":"request",)"
    R"("exchanges":[{"exchange_id":"ex_001","messages":[)"
    R"({"content":[{"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"},)"
    R"({"content_ref":"cr_1","data":"AAAA","media_type":"image/png","type":"image"}],)"
    R"("role":"user","x_msg":"m"},)"
    R"({"role":"assistant","content":[{"text":"plan","thinking_tokens":12,"type":"thinking"},)"
    R"({"arguments":{"file_path":"/a"},"invocation_id":"ti_toolu_1","tool_name":"Read","type":"tool_invocation"}]},)"
    R"({"role":"tool_output","content":[{"text":"data","type":"text"}],"invocation_id":"ti_toolu_1"}],)"
    R"("sequence":1,"x_exchange":{"k":true}}],)"
    R"("hints":{"context_budget":32000,"pressure_tier":"high","precomputed_layers":[{"content_ref":"cr_1",)"
    R"("exchange_id":"ex_001","full_ref":{"type":"tool_output","exchange_id":"ex_001","message_index":2,"block_index":0},)"
    R"("tiers":{"breadcrumb":{"body":"\"b\""},"summary":{"body":"\"s\"","token_estimate":5,)"
    R"("confidence":{"length_ratio":0.25,"contradiction_free":false,"overall":0.9}}}}],)"
    R"("completed_steps":[1,2],"shadow_inventory":[{"content_ref":"cr_2","tool_name":"Bash","summary":"","size":0}],)"
    R"("subagent_depth":1,"timing_profile":true},)"
    R"("model":"qwen3:8b","parameters":{"max_tokens":4096,"temperature":0.7,"stop_sequences":["\n\nHuman:"],)"
    R"("thinking":true,"thinking_budget":0},)"
    R"("privacy_mode":"public","protocol_version":3,"request_id":"req_1","session_id":"sess_1",)"
    R"("system_prompt":{"sections":[{"section_id":"core_system","tier":1,"content":"You are helpful.","cacheable":true}]},)"
    R"("tools":{"catalogue":[{"tool_id":"dt_Read","name":"Read","input_schema":{"type":"object"},)"
    R"("metadata":{"tier":"core","simplified_schema":{}}}],"active_set":["dt_Read"]},)"
    R"("user_id":"anonymous","x_future":{"nested":[1,{"a":null}]}})";

TEST(EnvelopeTest, ExtrasSurviveAtEveryDepth) {
  auto env = RequestEnvelope::FromJSON(kEnvelopeWithExtras);
  ASSERT_THAT(env, testutil::IsOk());
  // The literal has fifteen top-level keys and the envelope declares fourteen of them, so just
  // x_future may land here. A higher count would mean a declared key is also being treated as
  // unknown.
  EXPECT_EQ(env->extra.size(), 1u);
  EXPECT_EQ(env->extra.at("x_future").text(), R"({"nested":[1,{"a":null}]})");
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(env->exchanges.size(), 1u);
  EXPECT_EQ(env->exchanges[0].extra.at("x_exchange").text(), R"({"k":true})");
  EXPECT_EQ(env->exchanges[0].messages[0].extra.at("x_msg").text(), R"("m")");
  EXPECT_EQ(env->exchanges[0].messages[0].content[0].extra.at("cache_control").text(),
            R"({"type":"ephemeral"})");
  // This message has no unknown keys and stands in the literal with role before content. An extra
  // entry here would switch it to byte order and break the text comparison at the end.
  EXPECT_TRUE(env->exchanges[0].messages[1].extra.empty());
  EXPECT_EQ(env->context_items[0].extra.at("x_item").text(), "[1,2]");
  EXPECT_EQ(env->exchanges[0].messages[1].content[1].arguments.text(), R"({"file_path":"/a"})");
  // The optional separates a budget of 0 that was sent from one that was absent; the literal has
  // 0, which must be read and written back.
  ASSERT_TRUE(env->parameters.thinking_budget);
  EXPECT_EQ(*env->parameters.thinking_budget, 0);
  ASSERT_TRUE(env->hints);
  // An empty optional does not compare equal to false, so this also proves that the explicit false
  // was kept.
  EXPECT_EQ(env->hints->precomputed_layers[0].tiers.at("summary").confidence->contradiction_free,
            false);

  // Covers what the checks above skip: number formatting such as 0.7 and 0.25, escapes in the stop
  // sequence, and omitted members staying omitted.
  EXPECT_EQ(env->ToJSON(), kEnvelopeWithExtras);
}

// Encodes one envelope in both orders; the single extra added between the two comparisons is what
// changes the layout.
TEST(EnvelopeTest, KeyOrderWithAndWithoutExtras) {
  RequestEnvelope env;
  env.protocol_version = 3;
  env.envelope_type = "request";
  env.model = "m";
  env.source_metadata = json::RawObject{{"anthropic", json::Raw::Trusted(R"({"stream":true})")}};
  // Required members appear even when empty, as "", [] or {}, while context_items and hints are
  // missing because they are omit members. user_id stands before model, which is declared order.
  const std::string plain =
      R"({"protocol_version":3,"envelope_type":"request","request_id":"","session_id":"","user_id":"",)"
      R"("model":"m","privacy_mode":"","system_prompt":{"sections":[]},"exchanges":[],)"
      R"("tools":{"catalogue":[],"active_set":[]},"parameters":{},)"
      R"("_source_metadata":{"anthropic":{"stream":true}}})";
  EXPECT_EQ(env.ToJSON(), plain);

  // One extra reorders the whole top level: the underscore sorts before lowercase letters, so
  // _source_metadata leads and zeta ends. Nested records are unaffected, so tools still has
  // catalogue before active_set.
  env.extra["zeta"] = json::Raw::Trusted("1");
  EXPECT_EQ(env.ToJSON(),
            R"({"_source_metadata":{"anthropic":{"stream":true}},"envelope_type":"request",)"
            R"("exchanges":[],"model":"m","parameters":{},"privacy_mode":"","protocol_version":3,)"
            R"("request_id":"","session_id":"","system_prompt":{"sections":[]},)"
            R"("tools":{"catalogue":[],"active_set":[]},"user_id":"","zeta":1})");

  // A declared key that is written wins; one omitted as empty lets the extra through.
  env.extra.clear();
  env.extra["model"] = json::Raw::Trusted(R"("other")");
  // env.hints was never set, so no declared hints key competes with this one.
  env.extra["hints"] = json::Raw::Trusted(R"({"turn_count":3})");
  std::string out = env.ToJSON();
  EXPECT_THAT(out, HasSubstr(R"("hints":{"turn_count":3})"));
  EXPECT_THAT(out, HasSubstr(R"("model":"m")"));
  // The losing value must be gone altogether; a second model key would leave the choice to the
  // reader's parser.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("other")));
}

// Each row is parsed and encoded again, so want shows both what the block's type writes and what
// it drops.
TEST(EnvelopeTest, ContentBlockForms) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A declared key that is foreign to the type is lost, not moved to extra: a text block with
  // tool_name and data comes back without them. A thinking_tokens of -1 is dropped like 0. The
  // audio rows show the fallback: declared order without extras, byte order (a, type, z) with
  // them.
  const Case cases[] = {
      {"text keeps cache marker", R"({"type":"text","text":"hi","cache_control":{"type":"ephemeral"}})",
       R"({"cache_control":{"type":"ephemeral"},"text":"hi","type":"text"})"},
      {"empty text still written", R"({"type":"text"})", R"({"text":"","type":"text"})"},
      {"text drops foreign declared keys", R"({"type":"text","text":"a","tool_name":"x","data":"d","content_ref":"cr"})",
       R"({"content_ref":"cr","text":"a","type":"text"})"},
      {"image", R"({"type":"image","media_type":"image/png","data":"AA==","text":"x"})",
       R"({"data":"AA==","media_type":"image/png","type":"image"})"},
      {"empty document", R"({"type":"document"})", R"({"data":"","media_type":"","type":"document"})"},
      {"thinking", R"({"type":"thinking","text":"t","thinking_tokens":7})",
       R"({"text":"t","thinking_tokens":7,"type":"thinking"})"},
      {"thinking without tokens", R"({"type":"thinking","thinking_tokens":-1})", R"({"text":"","type":"thinking"})"},
      {"composited", R"({"type":"composited","content_ref":"cr","tier":"summary","text":"s","original_type":"tool_output","original_token_estimate":900,"confidence":0.8})",
       R"({"confidence":0.8,"content_ref":"cr","original_token_estimate":900,"original_type":"tool_output","text":"s","tier":"summary","type":"composited"})"},
      {"composited minimal", R"({"type":"composited"})", R"({"content_ref":"","text":"","tier":"","type":"composited"})"},
      {"tool invocation", R"({"type":"tool_invocation","invocation_id":"ti_1","tool_name":"Bash","arguments":{"command":"ls -la"},"arguments_hash":"h"})",
       R"({"arguments":{"command":"ls -la"},"arguments_hash":"h","invocation_id":"ti_1","tool_name":"Bash","type":"tool_invocation"})"},
      {"tool invocation without arguments", R"({"type":"tool_invocation","invocation_id":"ti_1","tool_name":"Bash"})",
       R"({"arguments":null,"invocation_id":"ti_1","tool_name":"Bash","type":"tool_invocation"})"},
      {"unknown type, declared order, empties left out", R"({"type":"audio","data":"x","text":"","tier":"t","confidence":0.5})",
       R"({"type":"audio","data":"x","tier":"t","confidence":0.5})"},
      {"unknown type with extra", R"({"type":"audio","z":1,"a":2})", R"({"a":2,"type":"audio","z":1})"},
      {"no type at all", R"({})", R"({"type":""})"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; as the check below does not abort, the remaining rows
    // still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip<ContentBlock>(c.in), c.want);
  }
}

TEST(EnvelopeTest, DecodeErrors) {
  // A number is not converted to a string; a wrong JSON type fails the whole record.
  auto bad = ContentBlock::FromJSON(R"({"type":"text","text":5})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("protocol: unmarshal ContentBlock: "));
  // Valid JSON is not enough: the top level must be an object.
  EXPECT_FALSE(ContentBlock::FromJSON("[1]"));

  // The block's error reaches the caller of the envelope unchanged.
  auto env = RequestEnvelope::FromJSON(
      R"({"exchanges":[{"messages":[{"role":"user","content":[{"type":7}]}]}]})");
  ASSERT_FALSE(env);
  // The text starts with the block's own prefix although three records enclose it, so callers can
  // match one prefix at any depth.
  EXPECT_THAT(env.error().message(), StartsWith("protocol: unmarshal ContentBlock: field ContentBlock.type: "));

  // These give an array for a string, a string for an integer, text that is not JSON, and a string
  // for a nested record.
  EXPECT_FALSE(Message::FromJSON(R"({"role":["x"]})"));
  EXPECT_FALSE(Exchange::FromJSON(R"({"sequence":"1"})"));
  EXPECT_FALSE(RequestEnvelope::FromJSON("not json"));
  EXPECT_FALSE(ContextItem::FromJSON(R"({"uri":"x"})"));

  // Nulls read as empty members.
  auto nulls = Message::FromJSON(R"({"role":null,"content":null})");
  // Unlike a wrong type, null is accepted; both members are always written, so they return as ""
  // and [].
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->ToJSON(), R"({"role":"","content":[]})");
}

TEST(EnvelopeTest, ParametersOmitEmpty) {
  Parameters p;
  EXPECT_EQ(p.ToJSON(), "{}");
  p.max_tokens = 100;
  // An explicit 0 equals the default, so the sender cannot express it and the key is missing
  // below.
  p.temperature = 0;
  p.top_p = 0.9;
  p.presence_penalty = 0.5;
  EXPECT_EQ(p.ToJSON(), R"({"max_tokens":100,"top_p":0.9,"presence_penalty":0.5})");
  p.thinking = true;
  p.thinking_budget = 2048;
  // Compares the encoder with itself after a decode, which catches a member that is written but
  // not read back under the same key.
  EXPECT_EQ(RoundTrip<Parameters>(p.ToJSON()), p.ToJSON());
}

TEST(EnvelopeTest, OtherRecordsRoundTrip) {
  // ContextItem can hold extras but has none here, so declared order applies and item_id comes
  // first.
  const std::string item =
      R"({"item_id":"ci_system_reminder","source":"system_reminder","name":"System Reminder",)"
      R"("content":"x","visibility":"model_only","refresh_policy":"per_request"})";
  EXPECT_EQ(RoundTrip<ContextItem>(item), item);
  const std::string hints = R"({"spot_score":3,"tool_history":["Read","Bash"],"bash_for_exploration":true,)"
                            R"("subagent_tool_allowlist":["Read"],"request_tier":"small"})";
  EXPECT_EQ(RoundTrip<Hints>(hints), hints);
  // Absent hints stay absent; present but empty hints are written as {}.
  RequestEnvelope env;
  EXPECT_THAT(env.ToJSON(), ::testing::Not(HasSubstr("hints")));
  // Presence of the optional decides whether the key is written, not whether any hint inside is
  // set.
  env.hints = Hints{};
  EXPECT_THAT(env.ToJSON(), HasSubstr(R"("hints":{})"));
  // full_ref and tiers are not omit members, so they are written with zeros and as {} even when
  // nothing was filled in.
  const std::string layer = R"({"content_ref":"cr","exchange_id":"ex_001","full_ref":{"type":"","exchange_id":"",)"
                            R"("message_index":0,"block_index":0},"tiers":{},"source_task_ids":["t1"],"created_at":"2026"})";
  EXPECT_EQ(RoundTrip<ContentLayer>(layer), layer);
}

}  // namespace
}  // namespace vornami::protocol
