// The simulated compute nodes of `debug simulate-node`: the reduced node
// dialect they speak with the relay and the run of one or more nodes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vornami::cmd {

// ---- Node messages (JSON objects keyed by "type") ----
std::string simHelloMessage(std::string_view node_id, std::string_view secret, std::string_view model);
std::string simHeartbeatMessage();
std::string simResultStartMessage(std::string_view request_id);
std::string simTokenMessage(std::string_view request_id, std::string_view token);
std::string simDoneMessage(std::string_view request_id);
std::string simErrorMessage(std::string_view request_id);
// A message from the relay: its type, request id and raw payload.
struct simIncoming {
  std::string type;
  std::string request_id;
  std::string payload;  // raw JSON, empty when absent
};
std::optional<simIncoming> parseSimIncoming(std::string_view text);

// ---- The run ----
struct simSettings {
  std::string relay_url{};
  std::string token{};
  std::string model{};
  std::chrono::nanoseconds delay{std::chrono::milliseconds(500)};
  int64_t tokens = 20;
  double fail_rate = 0;
  double timeout_rate = 0;
  // Waits of the dial loop; tests shrink them.
  std::chrono::milliseconds redial_wait{5000};
  std::chrono::milliseconds heartbeat_every{25000};
  std::chrono::milliseconds handshake_timeout{45000};
  // Seed of the failure and time-out draws; unset: a random one.
  std::optional<uint64_t> seed{};
};

struct simCounters {
  std::atomic<int64_t> completed{0};
  std::atomic<int64_t> failed{0};
};

// Runs `count` nodes until `ctx` is cancelled, then waits for them and
// prints the summary line to `out`.
void runSimNodes(const simSettings& settings, int64_t count, const base::Context& ctx, std::ostream& out,
                 simCounters& counters);

}  // namespace vornami::cmd
