// The pieces of `launch claude`: the agent's model aliases and environment,
// the remote switches of a running instance, the start of a private
// instance and the wait for its proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace vornami::cmd {

// "network:<name>" each.
struct ModelAliases {
  std::string model{};
  std::string opus{};
  std::string sonnet{};
  std::string haiku{};
  std::string subagent{};
};

// A flag the user gave (non-empty), else the configuration's value, else
// the default model ("auto"; "helper" for sub-agents).
ModelAliases resolveModelAliases(const Command& cmd, const config::Config& cfg);

// The agent's environment: `inherited` in its order without the names set
// here (and never an inherited ANTHROPIC_API_KEY), then the base URL, the
// aliases, the API key when given and `extra` (later entries win).
std::vector<std::string> buildClaudeEnv(const std::string& proxy, const ModelAliases& aliases,
                                        const std::string& apiKey,
                                        const std::vector<std::pair<std::string, std::string>>& extra,
                                        const std::vector<std::string>& inherited);

// POST proxy + path (no body) within 5 s; on 200 logs `done_line`. "unexpected
// status %d", or the transport's error.
base::Status enableRemote(const std::string& proxy, std::string_view path, std::string_view done_line);

// What the launcher says when it cannot ask for the privacy notice: the
// two command lines that work.
inline constexpr std::string_view kLaunchPrivacyHint =
    "privacy notice not yet accepted — run `vornami launch claude` in a terminal to read and accept it, or run "
    "`VORNAMI_ACCEPT_PRIVACY=1 vornami launch claude`";

// Before an instance starts: the notice accepted on file or through
// VORNAMI_ACCEPT_PRIVACY, else asked on the handoff's terminal when it is
// one, else kLaunchPrivacyHint.
base::Status ensurePrivacyForInstance(const Handoff& handoff);

// A private instance started in the background.
struct StartedInstance {
  int pid = -1;
  std::string log{};  // where its output goes; empty: nowhere
};

// Starts `executable private -p <port>` plus the chosen switches, in a
// session of its own with its output in ~/.vornami/private-instance.log.
// "find vornami binary: %w", "start vornami: %w".
base::Result<StartedInstance> spawnPrivateInstance(int64_t port, bool capture, bool verbose, bool timingProfile,
                                                   const Handoff& handoff);

// Polls proxy + "/health" every 100 ms until it answers 200; "timed out
// waiting for proxy at %s", or "proxy exited: %w" once `exited` (when set)
// reports the process's end.
base::Status waitForProxy(const std::string& proxy, std::chrono::milliseconds timeout,
                          const std::function<std::optional<base::Error>()>& exited);

}  // namespace vornami::cmd
