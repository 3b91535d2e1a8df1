// Reads one streamed Messages-API answer (server-sent events) into a
// TurnResult: texts per content block, tool calls with their whole
// arguments, stop reason, token counts and the first visible token's time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/httpclient.h"
#include "livereplay/records.h"

namespace vornami::livereplay {

// Lines may be this long; a longer one fails the read.
inline constexpr size_t kMaxSSELine = 4 << 20;

// Next chunk of the stream's bytes; nullopt at its end.
using ChunkReader = std::function<base::Result<std::optional<std::string>>()>;

// Reads to the end of the stream or to a "[DONE]" data line; does not close
// the stream. Fails with "SSE error: %s" on an error event and "reading SSE
// stream: %w" when a read fails; every other malformed line is skipped.
base::Result<TurnResult> ParseSSEStream(const ChunkReader& read);
base::Result<TurnResult> ParseSSEStream(httpclient::Stream& stream);
base::Result<TurnResult> ParseSSEStream(std::string_view whole);

}  // namespace vornami::livereplay
