/*
 * Frames events as wire text and builds the start, status and error payloads. Start and error
 * payloads come from typed records with their own ToJSON, while a status payload is a free JSON
 * object that takes extra members.
 */
#include "translate/sse.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "translate/records.h"

namespace vornami::translate {

std::string SSEEvent::Format() const {
  std::string out;
  // The fixed text is 16 bytes: 7 for "event: ", 7 for the line break and "data: ", 2 for the
  // closing line breaks.
  out.reserve(event.size() + data.size() + 16);
  AppendTo(out);
  return out;
}

// Nothing is escaped here, so a raw line break inside either text would break the framing.
void SSEEvent::AppendTo(std::string& out) const {
  out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
}

base::Result<std::vector<SSEEvent>> SynthesizeStart(std::string_view id, std::string_view model,
                                                    int64_t input_tokens) {
  MessageStart start;
  start.message.id = "msg_" + std::string(id);
  start.message.type = "message";
  start.message.role = "assistant";
  start.message.model = std::string(model);
  start.message.usage.input_tokens = input_tokens;
  // Our writer cannot fail on these records; the Result keeps the contract
  // open for callers that must handle an encoding failure.
  return std::vector<SSEEvent>{{.event = "message_start", .data = start.ToJSON()}};
}

SSEEvent StatusSSEEvent(std::string_view phase, std::string_view message,
                        const nlohmann::json& extra) {
  nlohmann::json obj = nlohmann::json::object();
  obj["type"] = "status";
  obj["phase"] = std::string(phase);
  obj["message"] = std::string(message);
  if (extra.is_object()) {
    // Runs after the three fixed members are set, which is what lets `extra` replace them.
    for (const auto& [k, v] : extra.items()) obj[k] = v;
  }
  return {.event = "status", .data = base::json::Marshal(obj)};
}

SSEEvent StatusSSEEvent(std::string_view phase, std::string_view message) {
  return StatusSSEEvent(phase, message, nlohmann::json());
}

SSEEvent ErrorSSEEvent(std::string_view error_type, std::string_view message) {
  ErrorEvent ev;
  ev.error.type = std::string(error_type);
  ev.error.message = std::string(message);
  return {.event = "error", .data = ev.ToJSON()};
}

}  // namespace vornami::translate
