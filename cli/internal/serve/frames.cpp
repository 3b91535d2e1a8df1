// The frames of a task's answer: the loop's events as frames, the closing
// frames of emitResults and the loop breaker's synthetic answer.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "engine/hints.h"
#include "logx/logx.h"
#include "serve/content.h"
#include "serve/task.h"

namespace vornami::serve {

namespace json = base::json;

namespace {

// Limit for one line of synthetic event text, not for the whole answer. A line of exactly 1048576
// bytes still passes.
constexpr size_t kMaxSyntheticLine = 1 << 20;

// Reads j[outer][key] without throwing. A missing object, a missing key and a value that is not a
// string all give an empty string, so callers cannot tell them from a real empty value.
std::string stringAt(const nlohmann::json& j, const char* outer, const char* key) {
  auto o = j.find(outer);
  if (o == j.end() || !o->is_object()) return {};
  auto it = o->find(key);
  return it != o->end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The invocation id is the block's id behind "ti_", so "abc" becomes "ti_abc".
std::string toolStartPayload(const std::string& id, const std::string& name) {
  json::Writer w;
  w.BeginObject().Field("invocation_id", "ti_" + id).Field("tool_name", name).EndObject();
  return w.Take();
}

}  // namespace

// ---- Translation of the loop's events ----

std::optional<protocol::StreamingFrame> sseToFrameTranslator::translate(std::string_view event, std::string_view data) {
  // The number is taken before it is known whether the event gives a frame. Dropped events use one
  // up as well, so sequence numbers rise but may have gaps: if a text block's start takes 4 and
  // sends nothing, its first delta goes out as 5.
  const int64_t seq = nextSeq();
  const int64_t noted = blockIndex;
  const bool start = event == "content_block_start";
  const bool delta = event == "content_block_delta";
  if (event == "content_block_stop") {
    // Only tool blocks have an end frame. Clearing the flag below also means a second stop in a
    // row sends nothing.
    if (!lastIsTool) return std::nullopt;
    lastIsTool = false;
    auto f = makeFrame(requestID, protocol::kFrameToolCallEnd, seq);
    f.block_index = blockIndex;
    return f;
  }
  if (!start && !delta) return std::nullopt;
  // Exceptions are turned off, so broken JSON comes back as a discarded value and the event is
  // dropped without ending the task.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  if (start) {
    // Blocks are counted here, whatever index the event data carries. Text and thinking blocks
    // count too, although their start sends no frame, so that the deltas that follow get their own
    // block's index.
    ++blockIndex;
    lastIsTool = stringAt(j, "content_block", "type") == "tool_use";
    if (!lastIsTool) return std::nullopt;
    auto f = makeFrame(requestID, protocol::kFrameToolCallStart, seq,
                       toolStartPayload(stringAt(j, "content_block", "id"), stringAt(j, "content_block", "name")));
    f.block_index = noted;
    return f;
  }
  const std::string type = stringAt(j, "delta", "type");
  std::string_view frame_type;
  std::string payload;
  if (type == "text_delta") {
    frame_type = protocol::kFrameTextDelta;
    payload = stringAt(j, "delta", "text");
  } else if (type == "thinking_delta") {
    frame_type = protocol::kFrameThinkingDelta;
    payload = stringAt(j, "delta", "thinking");
  } else if (type == "input_json_delta") {
    frame_type = protocol::kFrameToolCallDelta;
    payload = stringAt(j, "delta", "partial_json");
  } else {
    // Other delta kinds, and deltas whose type is missing, have no frame and are skipped.
    return std::nullopt;
  }
  auto f = makeFrame(requestID, frame_type, seq, std::move(payload));
  f.block_index = blockIndex;
  return f;
}

// Fills in only what every frame shares. Block index, final flag and metadata keep their defaults,
// and callers that need them set them afterwards.
protocol::StreamingFrame makeFrame(const std::string& request_id, std::string_view type, int64_t seq,
                                   std::string payload) {
  return protocol::StreamingFrame{.protocol_version = 1,
                                  .frame_type = std::string(type),
                                  .request_id = request_id,
                                  .sequence = seq,
                                  .payload = std::move(payload)};
}

// The frame goes in as raw JSON, so the relay reads an object under "frame" and not an escaped
// string.
base::Status sendFrame(NodeLink& link, const std::string& request_id, const protocol::StreamingFrame& frame) {
  return link.sendJSON(Line(WSFrameMsg{.request_id = request_id, .frame = json::Raw::Trusted(frame.ToJSON())}));
}

// An event without a frame counts as success. Callers see an error only when the link fails to
// send, never because an event was skipped.
base::Status sendSSEAsFrame(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                            std::string_view event, std::string_view data) {
  auto frame = ft.translate(event, data);
  if (!frame) return {};
  return sendFrame(link, request_id, *frame);
}

// The send result is dropped on purpose: a status text is extra, and a broken link shows up at the
// next frame whose result is checked. The frame takes its number from the same translator, so it
// stays in order with the answer's own frames.
void sendRetryStatus(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft, std::string_view text) {
  (void)sendFrame(link, request_id, makeFrame(request_id, protocol::kFrameRetryStatus, ft.nextSeq(), std::string(text)));
}

// Takes the same path as EmitSSE. Both must use the one translator, since whether a stop gives a
// frame depends on the start it saw earlier.
base::Status WSStreamSink::EmitBlockStop(const translate::SSEEvent& event) {
  return sendSSEAsFrame(*link_, requestID_, ft_, event.event, event.data);
}

void WSStreamSink::EmitRetryStatus(std::string_view text) { sendRetryStatus(*link_, requestID_, ft_, text); }

base::Status WSStreamSink::EmitSSE(const translate::SSEEvent& event) {
  return sendSSEAsFrame(*link_, requestID_, ft_, event.event, event.data);
}

// ---- Meta ----

std::string vornamiMeta::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  // Each of the three sections is written only when it has something to say, so an empty meta
  // comes out as {}.
  if (!recoveries.empty()) {
    w.Key("recoveries").BeginArray();
    for (const auto& r : recoveries) {
      w.BeginObject().Field("type", r.type).Field("key", r.key);
      if (!r.results.empty()) {
        w.Key("results").BeginArray();
        for (const auto& s : r.results) w.String(s);
        w.EndArray();
      }
      if (r.bytes != 0) w.Field("bytes", r.bytes);
      if (r.low_quality) w.Field("low_quality", true);
      if (!r.detail.empty()) w.Field("detail", r.detail);
      w.EndObject();
    }
    w.EndArray();
  }
  if (optimization) {
    const auto& o = *optimization;
    w.Key("optimization").BeginObject().Field("pressure_tier", o.pressure_tier);
    if (!o.effective_tier.empty()) w.Field("effective_tier", o.effective_tier);
    // The byte figures are written even when they are zero, while the tool counts below are left
    // out at zero.
    w.Field("bytes_before", o.bytes_before)
        .Field("bytes_after", o.bytes_after)
        .Field("bytes_saved", o.bytes_saved)
        .Field("pct", o.pct);
    if (o.tools_before != 0) w.Field("tools_before", o.tools_before);
    if (o.tools_after != 0) w.Field("tools_after", o.tools_after);
    w.EndObject();
  }
  if (planning) {
    const auto& p = *planning;
    w.Key("planning").BeginObject();
    if (!p.mode.empty()) w.Field("mode", p.mode);
    if (!p.model.empty()) w.Field("model", p.model);
    if (p.elapsed_ms != 0) w.Field("elapsed_ms", p.elapsed_ms);
    if (!p.decomposition_text.empty()) w.Field("decomposition_text", p.decomposition_text);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Condenses the trace into what the agent is shown: recoveries, the effect of the optimization and
// the planning step, each left empty when the trace has nothing for it.
vornamiMeta buildVornamiMeta(const optimize::RequestTrace& trace) {
  vornamiMeta m;
  for (const auto& ev : trace.RetryEvents) {
    const bool web = ev.Type == "web_search" || ev.Type == "web_fetch";
    // A failed recovery is left out unless it was a web search or fetch. Those are reported either
    // way, with their results and detail.
    if (!ev.Success && !web) continue;
    recoveryEntry e{.type = ev.Type, .key = ev.Key};
    if (web) {
      e.results = ev.Results;
      e.bytes = ev.Bytes;
      e.low_quality = ev.LowQuality;
      e.detail = ev.Detail;
    }
    m.recoveries.push_back(std::move(e));
  }
  // Keeps the section away when no bytes were measured and also guards the division for pct. That
  // is whole-number division: 1000 saved of 3000 gives 33.
  if (trace.TotalBytesBefore >= 1) {
    optimizationMeta o{.pressure_tier = trace.PressureTier,
                       .bytes_before = trace.TotalBytesBefore,
                       .bytes_after = trace.TotalBytesAfter,
                       .bytes_saved = trace.TotalBytesSaved,
                       .pct = trace.TotalBytesSaved * 100 / trace.TotalBytesBefore,
                       .tools_before = trace.ToolCountBefore,
                       .tools_after = trace.ToolCountAfter};
    // The effective tier is filled in only when it differs from the first one, so its presence
    // tells the reader that the tier changed.
    if (!trace.EffectivePressureTier.empty() && trace.EffectivePressureTier != trace.PressureTier) {
      o.effective_tier = trace.EffectivePressureTier;
    }
    m.optimization = std::move(o);
  }
  if (auto rec = optimize::PlanningRecordOf(trace); rec.Occurred) {
    m.planning = planningMeta{
        .mode = rec.Mode, .model = rec.Model, .elapsed_ms = rec.ElapsedMs, .decomposition_text = rec.DecompositionText};
  }
  return m;
}

void emitMetadata(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                  const optimize::RequestTrace* trace) {
  if (trace == nullptr) return;
  vornamiMeta meta = buildVornamiMeta(*trace);
  // Planning alone does not cause a status frame; there has to be an optimization or a recovery as
  // well. The check comes before nextSeq(), so a skipped meta uses no sequence number.
  if (!meta.optimization && meta.recoveries.empty()) return;
  (void)sendFrame(link, request_id,
                  makeFrame(request_id, protocol::kFrameStatus, ft.nextSeq(), "vornami-meta " + meta.ToJSON()));
}

// Shows the thinking as text when the model gave nothing else. It builds the three events of an
// ordinary text block and sends them through the translator, so numbering and block count stay
// right. Only the delta becomes a frame; the start is still needed because it moves the block
// count on, so that the text does not land in the previous block.
void emitThinkingFallback(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                          const engine::InferenceResult& last, std::string_view thinking) {
  logx::Debugf("[node] all retries exhausted for {} with no text output — surfacing {} chars of thinking as text",
               request_id, thinking.size());
  // Goes into the event data only. The index on the frame is the translator's own count.
  const int64_t idx = last.LastBlockIndex;
  json::Writer start, delta, stop;
  start.BeginObject()
      .Field("type", "content_block_start")
      .Field("index", idx)
      .Key("content_block")
      .BeginObject()
      .Field("type", "text")
      .Field("text", "")
      .EndObject()
      .EndObject();
  delta.BeginObject()
      .Field("type", "content_block_delta")
      .Field("index", idx)
      .Key("delta")
      .BeginObject()
      .Field("type", "text_delta")
      .Field("text", "*The model produced thinking but no response. Here's what it was thinking:*\n\n" +
                         std::string(thinking))
      .EndObject()
      .EndObject();
  stop.BeginObject().Field("type", "content_block_stop").Field("index", idx).EndObject();
  const std::pair<std::string_view, std::string> events[] = {
      {"content_block_start", start.Take()}, {"content_block_delta", delta.Take()}, {"content_block_stop", stop.Take()}};
  for (const auto& [name, data] : events) {
    // A failure is logged and ends the fallback, but it is not returned, so emitResults carries on
    // to its closing frames.
    if (auto st = sendSSEAsFrame(link, request_id, ft, name, data); !st) {
      logx::Debugf("[node] failed to send thinking fallback frame for {}: {}", request_id, st.error().message());
      return;
    }
  }
}

// ---- Closing frames ----

std::string mapStopReason(const engine::InferenceResult& last) {
  // Ollama reports "stop" for a tool call too, so the presence of tool calls decides between the
  // two names.
  if (last.DoneReason == "stop") return last.ToolCalls.empty() ? "end_turn" : "tool_use";
  if (last.DoneReason == "length") return "max_tokens";
  // Other reasons, an empty one included, are passed on unchanged.
  return last.DoneReason;
}

namespace {

// Ends every answer, real or synthetic, with message_end and then done. If message_end cannot be
// sent, done is not tried. The metadata must already be a complete JSON value, as it is placed in
// the frame as it stands.
base::Status sendClosing(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                         std::string metadata) {
  if (auto st = sendFrame(link, request_id, makeFrame(request_id, protocol::kFrameMessageEnd, ft.nextSeq())); !st) {
    return base::WrapFail("send message_end frame", st.error());
  }
  auto done = makeFrame(request_id, protocol::kFrameDone, ft.nextSeq());
  done.is_final = true;
  done.metadata = json::Raw::Trusted(std::move(metadata));
  return sendFrame(link, request_id, done);
}

}  // namespace

base::Status sendDoneFrame(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                           const doneInfo& info) {
  // Stands in when there is no result, so the fields below can be read without a null check. It is
  // static because the reference has to stay valid for the whole function.
  static const engine::InferenceResult kNone;
  const engine::InferenceResult& last = info.last != nullptr ? *info.last : kNone;
  // Keys in sorted order.
  json::Writer w;
  w.BeginObject().Field("duration_ms", msSince(info.start));
  // This flag and the other conditional fields are left out when unset or zero, so a reader has to
  // take a missing key as "nothing to report".
  if (info.retriesExhausted) w.Field("internal_retries_exhausted", true);
  w.Field("output_tokens", last.CompletionTokens);
  if (info.prefixPct > 0) w.Field("prefix_preserved_pct", info.prefixPct);
  w.Field("prompt_tokens", last.PromptTokens);
  if (info.retryTokens > 0) w.Field("retry_tokens", info.retryTokens);
  w.Field("stop_reason", mapStopReason(last));
  // The nested objects are already serialized and go in as raw text; written as string fields they
  // would arrive quoted.
  if (info.timingProfile) w.Key("timing_profile").RawText(info.timingProfile->ToJSON());
  w.Key("turn_summary").RawText(info.turnSummary.ToJSON());
  if (info.updatedHints) w.Key("updated_hints").RawText(info.updatedHints->ToJSON());
  w.EndObject();
  return sendClosing(link, request_id, ft, w.Take());
}

base::Status emitResults(NodeLink& link, const std::string& request_id, taskPayload& task,
                         engine::OrchestrationOutcome& outcome, const taskStageTimings& timings, int64_t num_ctx,
                         TaskClock::time_point start) {
  // A task without a result still gets its closing frames: an empty result is put in place so that
  // the reference below has something to refer to.
  if (!outcome.Result) outcome.Result.emplace();
  const engine::InferenceResult& last = *outcome.Result;
  outcome.UpdatedHints = engine::PostInferenceHintUpdate(last, task.orchHints);

  // A turn that ended in a tool call is complete without any text, so the fallback is used only
  // when there is thinking and neither text nor a tool call.
  if (!outcome.AccumulatedThinking.empty() && last.OutputStats.text_tokens == 0 && last.ToolCalls.empty()) {
    emitThinkingFallback(link, request_id, task.ft, last, outcome.AccumulatedThinking);
  }
  emitMetadata(link, request_id, task.ft, task.trace.get());
  // These events go out after the fallback and the metadata and before the closing frames. A
  // failed send returns at once, so no done frame follows and nothing is added to the served
  // totals.
  for (const auto& ev : last.Events) {
    if (auto st = sendSSEAsFrame(link, request_id, task.ft, ev.event, ev.data); !st) {
      return base::WrapFail("send final frame", st.error());
    }
  }
  // A context size of zero means it is not known, and the percentage would divide by it. The last
  // figure is a rough estimate at four bytes a token: 8000 bytes show as ~2000.
  if (num_ctx > 0) {
    logx::Debugf("[node] {}: context: {}/{} tokens ({:.0f}%) | compressed from ~{}", request_id, last.PromptTokens,
                 num_ctx, static_cast<double>(last.PromptTokens) * 100.0 / static_cast<double>(num_ctx),
                 task.preOptBytes / 4);
  }
  const auto& os = last.OutputStats;
  logx::Debugf("[node] {}: response: {} tokens (thinking: {}, text: {}, tools: {}) | {}ms", request_id,
               last.CompletionTokens, os.thinking_tokens, os.text_tokens, os.tool_call_tokens, msSince(start));
  if (const char* v = std::getenv("VORNAMI_THINKING_VERIFY"); v != nullptr && std::string_view(v) == "1" &&
                                                              outcome.AllowThinkingWithTools) {
    logx::Printf(
        "[thinking_verify] req_id={} think_requested=true thinking_tokens={} tool_calls={} (expect "
        "thinking_tokens>0 when model uses thinking)",
        request_id, os.thinking_tokens, os.tool_call_tokens);
  }
  // With no assigned model the task's own model counts as resident, so the drift warning below
  // cannot fire. The result is also used as the model in the timing profile.
  std::string resident = link.AssignedModel();
  if (resident.empty()) resident = task.model;
  // Only logs the mismatch. The answer has already been produced by then and is still delivered.
  if (task.model != resident) {
    logx::Printf("[node] WARNING model drift {}: served {} != resident {} — clamp bypassed", request_id,
                 base::Quote(task.model), base::Quote(resident));
  }

  doneInfo info{.last = &last, .start = start};
  const optimize::RequestTrace* trace = task.trace.get();
  // The profile is built just before the done frame, so totalMs covers the sending of the
  // fallback, the metadata and the remaining events.
  if (timingProfileEnabled(task)) {
    std::string role = link.AssignedRole();
    info.timingProfile = buildNodeTimingProfile({.requestID = request_id,
                                                 .nodeID = link.NodeID(),
                                                 .role = role.empty() ? "worker" : role,
                                                 .model = resident,
                                                 .servedModel = task.model,
                                                 .timings = &timings,
                                                 .last = &last,
                                                 .trace = trace,
                                                 .stats = outcome.Stats.get(),
                                                 .retries = outcome.InferenceRetries,
                                                 .totalMs = msSince(start),
                                                 .accum = outcome.OllamaAccum});
  }
  if (outcome.UpdatedHints) {
    protocol::Hints h;
    engine::HintsToProtocol(*outcome.UpdatedHints, h);
    info.updatedHints = std::move(h);
  }
  if (trace != nullptr) {
    info.retryTokens = trace->RetryTokensConsumed;
    // Turns a fraction into a whole percent and cuts off the rest: 0.75 becomes 75, while 0.009
    // becomes 0 and sendDoneFrame then leaves the key out.
    info.prefixPct = static_cast<int64_t>(trace->PrefixPreservedPct * 100);
  }
  info.retriesExhausted = outcome.InternalRetriesExhausted;
  info.turnSummary.served_by_node_id = link.NodeID();
  info.turnSummary.planning_ms = timings.PlanMs;
  info.turnSummary.retry_count = outcome.InferenceRetries;
  // Whole-number percent, multiplied first so that it does not collapse to zero: 3000 tokens in a
  // context of 8192 give 36. The field stays unset when the context size is not known.
  if (num_ctx > 0) info.turnSummary.ctx_pct = last.PromptTokens * 100 / num_ctx;
  if (trace != nullptr) {
    // Reports the tier that was really applied and falls back to the first one when no other was
    // recorded.
    info.turnSummary.pressure_tier = trace->EffectivePressureTier.empty() ? trace->PressureTier
                                                                          : trace->EffectivePressureTier;
  }
  // Must come before the counters below: an answer whose closing frames did not get through is not
  // counted as served.
  if (auto st = sendDoneFrame(link, request_id, task.ft, info); !st) return st;

  link.addServedTokens(last.CompletionTokens);
  // Without a measured duration the previous rate is kept, which also avoids dividing by zero. The
  // duration is in nanoseconds, so 50 tokens in 2000000000 ns give 25 tokens a second.
  if (last.EvalDurationNs > 0) {
    link.setLastServedTPS(static_cast<double>(last.CompletionTokens) /
                          (static_cast<double>(last.EvalDurationNs) / 1e9));
  }
  return {};
}

// Replays ready-made event text as frames, with no model involved. Lines are collected until a
// blank one, which sends the event, so each event in the text, the last one included, has to end
// with a blank line and keep its JSON on a single data line.
base::Status streamSyntheticResponse(NodeLink& link, const std::string& request_id, sseToFrameTranslator& ft,
                                     std::string_view sse, TaskClock::time_point start) {
  std::string event, data;
  while (!sse.empty()) {
    const size_t nl = sse.find('\n');
    // Without a newline nl is npos and substr takes the whole rest, so the last line is handled
    // before the loop ends.
    std::string_view line = sse.substr(0, nl);
    sse = nl == std::string_view::npos ? std::string_view{} : sse.substr(nl + 1);
    // Frames sent for earlier events stay sent. The caller gets the error and no closing frames go
    // out.
    if (line.size() > kMaxSyntheticLine) {
      return base::Fail(fmt::format("synthetic response: line of {} bytes exceeds the 1 MiB limit", line.size()));
    }
    // Text with CRLF line ends works too: a line holding only a carriage return becomes empty here
    // and so ends the event.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event: ")) {
      event = line.substr(7);
    } else if (line.starts_with("data: ")) {
      data = line.substr(6);
    } else if (line.empty() && !event.empty()) {
      base::Status st;
      // The translator has no frame for message_start and would drop it, so the frame is built
      // here. Its payload, which names the model in a normal answer, marks the answer as
      // synthetic.
      if (event == "message_start") {
        st = sendFrame(link, request_id, makeFrame(request_id, protocol::kFrameMessageStart, ft.nextSeq(), "loop-breaker"));
      } else {
        st = sendSSEAsFrame(link, request_id, ft, event, data);
      }
      if (!st) return st;
      // Both are cleared so that further blank lines do not send the same event again.
      event.clear();
      data.clear();
    }
  }
  json::Writer w;
  // No tokens were used, so both counts are zero and the stop reason is a normal end of turn. The
  // fields that describe a model run are left out.
  w.BeginObject()
      .Field("duration_ms", msSince(start))
      .Field("output_tokens", 0)
      .Field("prompt_tokens", 0)
      .Field("stop_reason", "end_turn")
      .EndObject();
  return sendClosing(link, request_id, ft, w.Take());
}

}  // namespace vornami::serve
