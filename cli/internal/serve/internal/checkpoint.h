// The checkpoint gate (checkpoint.cpp): with VORNAMI_CHECKPOINTS exactly
// "1", at every fifth assistant turn the task's model is asked, in a
// separate structured call, whether it has gathered enough context; the
// answer goes into the system prompt. Any failure leaves the request as it
// was.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "translate/records.h"

namespace vornami::serve {

class WSConn;

// VORNAMI_CHECKPOINTS is exactly "1".
bool checkpointsEnabled();

// The request to use; `ctx` (the task's) bounds the call.
translate::AnthropicRequest runCheckpointGate(const base::Context& ctx, const WSConn& conn,
                                              const std::string& request_id, int64_t num_ctx,
                                              translate::AnthropicRequest request);

}  // namespace vornami::serve
