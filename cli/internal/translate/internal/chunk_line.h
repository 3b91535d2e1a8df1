#pragma once

// The two readers behind OllamaStreamChunk::FromJSON, apart for tests.

#include <optional>
#include <string_view>

#include "translate/records.h"

namespace vornami::translate::internal {

// A line written the way Ollama writes its answer lines, read in one pass:
// compact, lower-case keys without escapes, each known member once, string
// and boolean members as such, integers as plain integers, and no tool
// calls. nullopt for any other line, which ReadChunkRecord then reads for
// the same result or the same error.
std::optional<OllamaStreamChunk> ReadPlainChunkLine(std::string_view line);
// The same into `into`, whose strings keep their buffers; false (and `into`
// unspecified) for any other line.
bool ReadPlainChunkLine(std::string_view line, OllamaStreamChunk& into);

// Any line, member by member, as every record is read.
Result<OllamaStreamChunk> ReadChunkRecord(std::string_view line);

}  // namespace vornami::translate::internal
