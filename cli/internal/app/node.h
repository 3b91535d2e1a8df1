// The node's helpers that need no App: the network's models for the
// approval check, the check itself, and the ad-hoc benchmark entries the
// node reports with the hardware survey.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connect/relay/relay_records.h"
#include "serve/messages.h"

namespace vornami::app {

// The network's models per role, or none when the relay address is empty or
// only the built-in defaults are left (then no approval check is made).
std::optional<relay::NetworkModelsResponse> fetchNetworkModels(const std::string& relay_url);
// The first of worker and helper that the network does not list, or "".
std::string unapprovedClassifiedModel(const std::optional<relay::NetworkModelsResponse>& models,
                                      const std::string& worker, const std::string& helper);
// One entry per saved ad-hoc result; none when they cannot be read.
std::vector<serve::ModelBenchmarkEntry> adhocBenchmarkEntries();

}  // namespace vornami::app
