// The relay road's pieces (relay_road.cpp, pipe_relay.cpp, offload.cpp):
// the sizes and tiers the door computes for an envelope, and how the relay's
// answer stream is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "protocol/envelope.h"
#include "protocol/frames.h"

namespace vornami::connect {

// Bytes of the tool outputs that offload would move (text blocks of at
// least `threshold` bytes, 1 when 0 or less, without a reference).
int64_t WouldBeOffloadedBytes(const protocol::RequestEnvelope& env, int64_t threshold);
// "low", "medium" (from 0.70), "high" (above 0.85), "critical" (from 0.95).
std::string pressureTier(double ratio);

// One frame of the relay's stream: its data lines decoded as a streaming
// frame; nothing for a comment; "parse streaming frame: %w" when the data
// does not decode.
base::Result<std::optional<protocol::StreamingFrame>> parseSSEFrame(std::string_view frame);

// The relay's "no node available" errors, worded for the private and group
// modes; the message unchanged (and false) otherwise.
std::pair<std::string, bool> rewriteRestrictedNoNodeError(std::string_view privacyMode, std::string_view message);

}  // namespace vornami::connect
