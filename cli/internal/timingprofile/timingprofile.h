// Request timing profiles: the process-wide switch, the profile of a request
// answered on the local road, and the two log lines every profile gets (a
// compact text and the JSON record). The switch is turned on by the proxy's
// /timing-profile route and the --timing-profile flag; the relay client asks
// the network for a profile while it is on, and both roads log theirs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/orchestration.h"
#include "optimize/trace.h"
#include "protocol/timing.h"

namespace vornami::timingprofile {

// True once Enable was called in this process, or while the environment
// variable VORNAMI_TIMING_PROFILE is "1", "true" or "yes" (read on every
// call). Threads: any; the switch has its own mutex.
bool Enabled();
// Switches profiles on for the rest of the process.
void Enable();
// Tests: switches profiles off again (the environment still counts), so one
// test that turned them on does not change what the next one sends.
void ResetForTest();

// The profile of one local-road request: spans "local_prep",
// "local_pipeline", "local_inference" (and "unattributed" for the rest of
// the total), one node "local" with Ollama's prompt-evaluation and
// generation spans and rates, and the recovery record. `result` is not read;
// `trace` and `stats` may be null. An empty request id becomes "local".
protocol::RequestTimingProfile BuildLocalProfile(
    std::string_view request_id, std::string_view model, int64_t prep_ms, int64_t pipeline_ms,
    int64_t inference_ms, int64_t total_ms, const engine::OllamaTimingAccum& ollama,
    const engine::InferenceResult* result, const optimize::RequestTrace* trace,
    const engine::OrchestrationStats* stats, int64_t inference_retries);

// The text form: a "req_<id> total=…ms nodes=…" line, the request's spans,
// each node with its spans, and the recovery line. `profile_json` is any
// value in the profile's JSON form (a relay's answer, say); text that does
// not decode as a profile comes back as it is.
std::string FormatHuman(std::string_view profile_json);
std::string FormatHuman(const protocol::RequestTimingProfile& profile);

// Logs "[timing]\n<text form>" and "[timing-json] <compact JSON>". Empty
// text logs nothing; text that is not JSON gets no "[timing-json]" line.
void LogProfile(std::string_view profile_json);
void LogProfile(const protocol::RequestTimingProfile& profile);
// LogProfile while profiles are on; a null profile logs nothing.
void LogLocalProfile(const protocol::RequestTimingProfile* profile);

}  // namespace vornami::timingprofile
