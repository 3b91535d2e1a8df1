// Server-sent events of the Messages API as the proxy writes them to the
// agent, and the few events the proxy makes up itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vornami::translate {

struct SSEEvent {
  std::string event;  // the event name
  std::string data;   // one JSON document on one line

  // "event: <event>\ndata: <data>\n\n", both texts unchanged.
  std::string Format() const;
  // The same, appended to `out`.
  void AppendTo(std::string& out) const;

  friend bool operator==(const SSEEvent&, const SSEEvent&) = default;
};

// One "message_start" event opening a message with the id "msg_" + id, empty
// content, no stop reason and usage {input_tokens, 0}. Fails only when the
// payload cannot be encoded.
base::Result<std::vector<SSEEvent>> SynthesizeStart(std::string_view id, std::string_view model,
                                                    int64_t input_tokens);

// A "status" event: {"type":"status","phase":..,"message":..} plus every
// member of `extra` (an object, or null for none; its "type", "phase" or
// "message" replace the ones set before), keys written in byte order.
SSEEvent StatusSSEEvent(std::string_view phase, std::string_view message,
                        const nlohmann::json& extra);
SSEEvent StatusSSEEvent(std::string_view phase, std::string_view message);

// An "error" event: {"type":"error","error":{"type":..,"message":..}}.
SSEEvent ErrorSSEEvent(std::string_view error_type, std::string_view message);

}  // namespace vornami::translate
