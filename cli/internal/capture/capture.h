// Request capture: records the agent requests that reach the local proxy
// into session files, so real conversations can be replayed later as
// evaluation scenarios.
//
// A capture is ~/vornami/captures/<start>_<model>_<id8>/session.json (folders
// 0700, the file 0600: it holds whole conversations). Requests follow each
// other into the same file until the capture has been idle for more than 30
// minutes; the next request then starts a new one. The capture id is a hash
// of the first user message, so one conversation keeps its id.
//
// The switch (Enable/Disable/Enabled) and the current capture are process
// wide; AppendTurn never fails its caller, it logs "[capture] ..." lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace vornami::capture {

// ---- Switch ----------------------------------------------------------------

void Enable();
void Disable();
// The switch is on, or VORNAMI_CAPTURE is set to a non-empty value (read on
// every call).
bool Enabled();

// ---- Records ---------------------------------------------------------------

// Git state of the project folder at the time of a turn.
struct TurnGitState {
  std::string commit_hash{};  // left out when empty
  std::string branch{};       // left out when empty
  bool dirty = false;       // always written

  void ToJSON(base::json::Writer& w) const;
  static base::Result<TurnGitState> FromJSON(std::string_view text);
  friend bool operator==(const TurnGitState&, const TurnGitState&) = default;
};

struct SessionMetadata {
  std::string cli_version{};
  std::string platform{};     // "linux/amd64"
  std::string project_dir{};  // left out when empty
  // The optimizer settings in force: absent when not given, null when the
  // proxy has none.
  std::optional<base::json::Raw> optimize_config{};
  std::string captured_at{};  // RFC 3339, UTC

  void ToJSON(base::json::Writer& w) const;
  static base::Result<SessionMetadata> FromJSON(std::string_view text);
};

struct Turn {
  std::string timestamp{};           // RFC 3339, UTC
  base::json::Raw messages{};        // as received; null when the body had none
  base::json::Raw system{};          // left out when empty
  base::json::Raw tools{};           // left out when empty
  std::optional<TurnGitState> git_state{};
  // Never filled here; kept when the file is rewritten.
  std::vector<base::json::Raw> ollama_stream{};
  std::vector<std::string> anthropic_sse{};

  void ToJSON(base::json::Writer& w) const;
  static base::Result<Turn> FromJSON(std::string_view text);
};

// The whole capture file.
struct Session {
  std::string session_id{};
  std::string model{};
  std::optional<SessionMetadata> metadata{};
  std::vector<Turn> turns{};

  void ToJSON(base::json::Writer& w) const;
  static base::Result<Session> FromJSON(std::string_view text);
};

// What the proxy hands to AppendTurn.
struct MetadataInput {
  std::string cli_version{};
  // The optimizer settings as JSON (one member per setting); null when the
  // proxy has none, absent to leave them out.
  std::optional<base::json::Raw> optimize_config{};
  std::string project_dir{};
};

// One scenario made from a captured turn.
struct ReplayScenario {
  std::string id;        // "session_<id>_turn_<index>"
  std::string category;  // "session_replay"
  std::string name;      // "Session <id8> Turn <index+1>"
  base::json::Raw messages;
  base::json::Raw system;  // left out when empty
  base::json::Raw tools;   // left out when empty
  int64_t turn_index = 0;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<ReplayScenario> FromJSON(std::string_view text);
};

struct AnthropicMessage {
  std::string role;
  base::json::Raw content;

  static base::Result<AnthropicMessage> FromJSON(std::string_view text);
};

// ---- Writing ---------------------------------------------------------------

// The capture writer and its current capture. The process-wide one behind
// AppendTurn uses the real clock, git and ~/vornami/captures; tests make
// their own with a fake clock or runner.
// Threads: AppendTurn may be called from any thread; mu_ guards the current
// capture and is held for a whole append.
class Recorder {
 public:
  struct Options {
    std::function<std::chrono::system_clock::time_point()> now;  // default: system clock
    base::ProcessRunner* runner = nullptr;  // git; default: the real runner
    // Strictly more than this since the last write starts a new capture.
    std::chrono::seconds idle_gap{1800};
  };

  Recorder() : Recorder(Options{}) {}
  explicit Recorder(Options options);

  // Appends `body` (the request's top-level members) as one turn; `input`
  // may be null. Failures are logged, never returned.
  void AppendTurn(const base::json::RawObject& body, std::string_view model,
                  const MetadataInput* input);

 private:
  struct Current {
    std::filesystem::path path;
    std::string id;
    std::chrono::system_clock::time_point last_write;
  };
  // Starts a capture file; false when it could not (logged).
  bool StartCapture(const base::json::RawObject& body, std::string_view model,
                    const MetadataInput* input, std::chrono::system_clock::time_point now);

  Options options_;
  std::mutex mu_;  // held for a whole append, git and file work included
  std::optional<Current> current_;
};

// ~/vornami/captures, where captures go (the dashboard opens it, the eval
// command looks for the latest capture there). Creates nothing.
std::filesystem::path CaptureRoot();

// The process-wide Recorder's AppendTurn.
void AppendTurn(const base::json::RawObject& body, std::string_view model,
                const MetadataInput* input);

// The folder named by "Primary working directory: <dir>" in a request's raw
// "system" value (a string or a list of text blocks); empty when none.
std::string ExtractProjectDir(const base::json::Raw& system);

// Commit, branch and dirtiness of `folder` (git rev-parse HEAD, rev-parse
// --abbrev-ref HEAD, status --porcelain), within one second for all three.
// Always gives a record: a failed command leaves its member empty or false.
// Only an existing absolute folder is looked at, and the repository's own
// configuration cannot make git run a program (no fsmonitor hook, no
// optional locks).
TurnGitState CaptureGitState(const std::string& folder,
                             base::ProcessRunner& runner = base::DefaultRunner());

// The metadata for `input`, stamped now.
SessionMetadata BuildSessionMetadata(const MetadataInput& input);

// ---- Reading ---------------------------------------------------------------

// One scenario per turn with messages, in turn order; errors read "failed to
// load session: <cause>".
base::Result<std::vector<ReplayScenario>> LoadSessionScenarios(const std::filesystem::path& path);

// A raw JSON array of messages as role and raw content.
base::Result<std::vector<AnthropicMessage>> ParseMessages(const base::json::Raw& raw);

}  // namespace vornami::capture
