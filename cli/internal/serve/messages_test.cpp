/*
 * Pins the wire format of the relay messages in both directions. Outbound messages are compared as
 * whole strings, so key names, key order and the choice between omitting and writing an empty
 * value are all fixed. Inbound texts are decoded and then checked member by member, including what
 * stays unset, and malformed texts must fail. A deliberate format change means editing the
 * expected strings here together with the encoder.
 */
#include "serve/messages.h"

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace vornami::serve {
namespace {

// Compares complete lines, so an added, renamed or moved key fails the test even if the JSON would
// mean the same.
TEST(NodeMessages, OutboundLinesHaveExactKeys) {
  // Sets three members and leaves the rest at their defaults, so the full hello below also shows
  // that a nested record drops its empty keys.
  WSNodeCaps caps{.max_ctx = 32768, .region = "EU", .roles = {"worker"}};
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  // The lines are built while the table is, so each row holds finished text. Pairs such as the two
  // pause rows and the two ready_for_owner rows show the difference between a list that is written
  // empty and an id that is dropped.
  const Case cases[] = {
      {"hello without capabilities", Line(WSHelloMsg{.node_id = "n1", .secret = "s"}),
       R"({"type":"hello","node_id":"n1","secret":"s"})"},
      {"hello in full",
       Line(WSHelloMsg{.node_id = "n1", .secret = "s", .capabilities = caps, .version = "1.2.3", .is_private = true,
                       .can_auto_update = true}),
       R"({"type":"hello","node_id":"n1","secret":"s","capabilities":{"max_ctx":32768,"region":"EU","roles":["worker"]},"version":"1.2.3","private":true,"can_auto_update":true})"},
      {"heartbeat", Line(WSHeartbeatMsg{.node_id = "n1"}), R"({"type":"heartbeat","node_id":"n1"})"},
      {"result_start", Line(WSResultStartMsg{.request_id = "r1"}), R"({"type":"result_start","request_id":"r1"})"},
      {"frame", Line(WSFrameMsg{.request_id = "r1", .frame = json::Raw::Trusted(R"({"frame_type":"done"})")}),
       R"({"type":"frame","request_id":"r1","frame":{"frame_type":"done"}})"},
      {"error", Line(WSErrorMsg{.request_id = "r1", .error = "node at capacity"}),
       R"({"type":"error","request_id":"r1","error":"node at capacity"})"},
      {"pause", Line(WSPauseMsg{.reasons = {"rebenchmark"}}), R"({"type":"pause","reasons":["rebenchmark"]})"},
      {"pause without reasons", Line(WSPauseMsg{}), R"({"type":"pause","reasons":[]})"},
      {"resume", Line(WSResumeMsg{}), R"({"type":"resume"})"},
      {"ready_for_owner bare", Line(WSReadyForOwnerMsg{}), R"({"type":"ready_for_owner"})"},
      {"ready_for_owner with id", Line(WSReadyForOwnerMsg{.request_id = "r9"}),
       R"({"type":"ready_for_owner","request_id":"r9"})"},
      {"subagent_request",
       Line(SubAgentRequestMsg{.parent_request_id = "p",
                               .task_id = "t",
                               .max_turns = 5,
                               .shadow_context = {{.tool_name = "Read", .summary = "x", .size = 3}}}),
       R"({"type":"subagent_request","parent_request_id":"p","task_id":"t","subagent_type":"","prompt":"","description":"","model":"","max_turns":5,"timeout_seconds":0,"shadow_context":[{"tool_name":"Read","summary":"x","size":3}]})"},
      {"tunnel_frame", Line(WSTunnelFrameMsg{.tunnel_frame = json::Raw::Trusted(R"({"frame_type":"close"})")}),
       R"({"type":"tunnel_frame","tunnel_frame":{"frame_type":"close"}})"},
  };
  // The expected texts leave out the line feed; adding it here checks that each message ends in
  // exactly one.
  for (const auto& c : cases) EXPECT_EQ(c.line, c.want + "\n") << c.name;
}

// Covers the two extremes, a record with nothing set and one nested three levels deep.
TEST(NodeMessages, CapabilitiesOmitEveryEmptyKey) {
  EXPECT_EQ(json::Encode(WSNodeCaps{}), "{}");
  // peak_prompt_tps, the two other context sizes and the version are left at zero on purpose: none
  // of them may show up in the expected text.
  ModelBenchmarkEntry e{.model = "m", .role = "worker", .peak_gen_tps = 12.5, .max_ctx = 8192,
                        .benchmarked_at = "2026-01-01T00:00:00Z",
                        .context_curve = {{.context_length = 4096, .gen_tps = 10}}};
  // The curve point's gen_tps is a double but is expected as 10, without a decimal part, while
  // 12.5 keeps its fraction.
  EXPECT_EQ(json::Encode(e),
            R"({"model":"m","role":"worker","peak_gen_tps":12.5,"max_ctx":8192,"benchmarked_at":"2026-01-01T00:00:00Z","context_curve":[{"context_length":4096,"gen_tps":10}]})");
  // Round trip through the outer record, which makes the list reader rebuild entries and, inside
  // them, curve points.
  auto back = WSNodeCaps::FromJSON(json::Encode(WSNodeCaps{.model_benchmarks = {e}}));
  ASSERT_TRUE(back) << back.error().message();
  // Has to stop the test on failure, since the next line indexes into the vector.
  ASSERT_EQ(back->model_benchmarks.size(), 1u);
  EXPECT_EQ(back->model_benchmarks[0].context_curve[0].context_length, 4096);
}

// One text for each of several message types, all decoded by the same function except the last.
TEST(NodeMessages, InboundDecodesEveryType) {
  // The trailing "extra" key is unknown to the record and must be ignored, so a relay can add keys
  // without breaking older nodes.
  auto welcome = WSInboundMsg::FromJSON(
      R"({"type":"welcome","node_id":"n","heartbeat_interval_ms":15000,"assigned_model":"m","assigned_role":"worker","balance":{"tokens_served":1,"tokens_self_served":2,"tokens_consumed":3,"balance":4},"extra":true})");
  ASSERT_TRUE(welcome) << welcome.error().message();
  EXPECT_EQ(welcome->heartbeat_interval_ms, 15000);
  ASSERT_TRUE(welcome->balance);
  // The outer balance is the snapshot and the inner one its counter, expected as 4, the last of
  // four distinct values, so swapped reads would show.
  EXPECT_EQ(welcome->balance->balance, 4);

  auto task = WSInboundMsg::FromJSON(
      R"({"type":"task","request_id":"r","model":"m","payload":{"a":[1,2]},"timeout_s":60,"tunnel_token":"tt","owns_request":true})");
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->payload);
  // The payload must come back as the same text, not merely as equal JSON.
  EXPECT_EQ(task->payload->text(), R"({"a":[1,2]})");
  EXPECT_TRUE(task->owns_request);

  // Sent without a request_id, so this is an error about the connection as a whole rather than one
  // task.
  auto rejected = WSInboundMsg::FromJSON(R"({"type":"error","error":"bad","permanent":true,"retry_after_seconds":7})");
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(rejected->permanent);
  EXPECT_EQ(rejected->retry_after_seconds, 7);

  auto directives = WSInboundMsg::FromJSON(
      R"({"type":"directives","directives":{"update_to_version":"2.0","rebenchmark_required":true,"reassign_model":"q","owner_has_pending":{"reason":"owner"},"cancel_claim":"r2"}})");
  ASSERT_TRUE(directives);
  ASSERT_TRUE(directives->directives);
  EXPECT_EQ(directives->directives->reassign_model, "q");
  ASSERT_TRUE(directives->directives->owner_has_pending);
  // The text gives only a reason, so the id must read as empty and not as a failure.
  EXPECT_EQ(directives->directives->owner_has_pending->request_id, "");
  EXPECT_EQ(directives->directives->cancel_claim, "r2");

  auto status = WSInboundMsg::FromJSON(R"({"type":"status_update","status_update":{"network":{"online_nodes":3,"total_capacity":1.5}}})");
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->status_update);
  // Just the network half was sent; the balance must stay unset instead of becoming a snapshot of
  // zeros.
  EXPECT_FALSE(status->status_update->balance);
  EXPECT_EQ(status->status_update->network->online_nodes, 3);

  // The type "x" is accepted, which shows that the decoder does not check it, and the missing
  // error key is no failure either.
  auto sub = SubAgentResultMsg::FromJSON(R"({"type":"x","task_id":"t","summary":"s","turns_used":2,"tools_used":["Read"],"model":"m"})");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->tools_used, std::vector<std::string>{"Read"});
}

// A wrong shape must give an error, not a message with defaults in place of the bad value.
TEST(NodeMessages, InboundRejectsWrongShapes) {
  // In order: text that is no JSON, an array where an object belongs, a string where a number
  // belongs, and an array in place of a nested record. The last shows that errors inside nested
  // values reach the top.
  for (const char* text : {"not json", R"(["type"])", R"({"type":"welcome","heartbeat_interval_ms":"x"})",
                           R"({"type":"directives","directives":[1]})"}) {
    // Prints the offending text on failure, since all cases share this line.
    EXPECT_FALSE(WSInboundMsg::FromJSON(text)) << text;
  }
}

}  // namespace
}  // namespace vornami::serve
