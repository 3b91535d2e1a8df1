// Which models the network wants for its roles (planner, worker, helper):
// from a fresh cache of the relay's answer, the relay, an older cache, the
// machine's saved classification, or built-in defaults.
//
//   auto r = ResolveNetworkModels(cfg.RelayURL, 1);
//   if (r.err) log(r.err->message());  // the models are there all the same
//   use(r.models.worker, r.source);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connect/relay/relay_records.h"

namespace vornami::relay {

struct ResolvedNetworkModels {
  NetworkModelsResponse models{};
  std::string source{};             // "cache", "relay", "classification" or "defaults"
  std::optional<base::Error> err{};  // why the relay could not answer
};

// Where the answer comes from and goes to; tests point them elsewhere.
struct NetworkModelsEnv {
  std::filesystem::path cache_path{};           // network_models.json of the config folder when empty
  std::filesystem::path classification_path{};  // the saved classification when empty
  std::function<std::chrono::system_clock::time_point()> now{};
  // Asks the relay at the URL; the relay client's GetNetworkModels when unset.
  std::function<base::Result<NetworkModelsResponse>(const std::string& url)> fetch{};
};

// Mode 1 may ask the relay (after a cache younger than 300 s); mode 0 (and
// any other) never does and never reports an error. An empty URL is the
// default relay.
ResolvedNetworkModels ResolveNetworkModels(std::string_view relay_url, int mode, const NetworkModelsEnv& env = {});

// The built-in answer: a worker and a helper.
NetworkModelsResponse defaultNetworkModels();

// Tests: forgets the in-memory copy of the cache.
void resetNetworkModelsCacheForTest();

}  // namespace vornami::relay
