/*
 * Builds the JSON texts a simulated node sends and reads the ones it receives. Each builder
 * returns one complete object, and those about a request carry its request_id. The parser gives
 * nullopt for text it cannot use.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cmd/internal/simnode.h"

namespace vornami::cmd {

namespace {

std::string simTyped(std::string_view type, std::string_view request_id) {
  base::json::Writer w;
  w.BeginObject().Field("type", type).Field("request_id", request_id).EndObject();
  return w.Take();
}

}  // namespace

std::string simHelloMessage(std::string_view node_id, std::string_view secret, std::string_view model) {
  base::json::Writer w;
  w.BeginObject().Field("type", "hello").Field("node_id", node_id).Field("secret", secret);
  w.Key("capabilities").BeginObject().Field("model", model).Field("max_ctx", 32768).EndObject();
  w.EndObject();
  return w.Take();
}

std::string simHeartbeatMessage() { return R"({"type":"heartbeat"})"; }

std::string simResultStartMessage(std::string_view request_id) { return simTyped("result_start", request_id); }

std::string simTokenMessage(std::string_view request_id, std::string_view token) {
  base::json::Writer w;
  w.BeginObject().Field("type", "token").Field("request_id", request_id).Field("token", token).EndObject();
  return w.Take();
}

std::string simDoneMessage(std::string_view request_id) { return simTyped("done", request_id); }

std::string simErrorMessage(std::string_view request_id) {
  base::json::Writer w;
  w.BeginObject()
      .Field("type", "error")
      .Field("request_id", request_id)
      .Field("error", "simulated_error")
      .Field("message", "Simulated node failure")
      .EndObject();
  return w.Take();
}

std::optional<simIncoming> parseSimIncoming(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value and ends in
  // nullopt, as does valid JSON that is not an object.
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  simIncoming in;
  // A missing or null key is accepted and leaves the field as it was; only a value of another type
  // fails. So {"type":"x"} parses, while {"type":"x","request_id":7} does not.
  auto str = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("type", in.type) || !str("request_id", in.request_id)) return std::nullopt;
  // The payload is kept as JSON text, written again without spaces: {"a": 1} becomes {"a":1}, and
  // a null payload becomes the text null.
  if (auto it = doc.find("payload"); it != doc.end()) in.payload = it->dump();
  return in;
}

}  // namespace vornami::cmd
