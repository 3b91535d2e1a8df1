// What the mitigations remember about each agent conversation between its
// requests, keyed by the conversation fingerprint: six maps shared by every
// request task of the process, and the sweeper that forgets idle exploration
// budgets and checkpoints.
//
// Threads: any number of request tasks use one ConversationState at once,
// beside its sweeper. Each map has its own mutex, held only for the lookup or
// change itself (never across two maps). A turn entry is handed out as a
// shared object whose fields are atomics: requests update it without a lock,
// and one the sweeper removes stays valid for the requests still holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace vornami::mitigations {

// The loop breaker's memory of one conversation.
struct sessionTurnEntry {
  std::atomic<int32_t> maxSeenPayload{0};   // highest turn count seen
  std::atomic<int32_t> budgetUsed{0};       // turns charged against the budget
  std::atomic<int32_t> budgetBaseline{0};   // turns to subtract after a rescue
  std::atomic<uint32_t> lastPayloadHash{0};  // payloadHash of the last charged request
  std::atomic<uint32_t> lastExitPlanID{0};  // fnv32 of the last plan exit's tool-use id
  std::atomic<uint32_t> rescueAttempted{0};  // 1 once a planner rescue was granted
  std::atomic<int64_t> lastSeen{0};         // Unix seconds of the last touch
};

class ConversationState {
 public:
  // Unix seconds; tests pass a clock they move by hand.
  using Clock = std::function<int64_t()>;
  static int64_t SystemNow();

  // Entries idle this long are dropped by the next sweep.
  static constexpr int64_t kIdleSeconds = 1800;

  explicit ConversationState(Clock clock = SystemNow);
  ConversationState(const ConversationState&) = delete;
  ConversationState& operator=(const ConversationState&) = delete;

  int64_t Now() const { return clock_(); }

  // sessionTurns: the entry, or null.
  std::shared_ptr<sessionTurnEntry> LoadTurns(std::string_view fingerprint) const;
  // sessionTurns: the entry, made with every field 0 when missing; either
  // way last seen now.
  std::shared_ptr<sessionTurnEntry> LoadOrCreateTurns(std::string_view fingerprint);

  // checkpointFired: replaces any earlier entry.
  void StoreCheckpoint(std::string_view fingerprint, int64_t fired_at);
  std::optional<int64_t> CheckpointFiredAt(std::string_view fingerprint) const;

  // sufficientEvidenceFired. Mark returns false when it was already there.
  bool SufficientEvidenceFired(std::string_view fingerprint) const;
  bool MarkSufficientEvidence(std::string_view fingerprint);

  // mainFileDetections, keyed fingerprint + ":" + path. Mark returns false
  // when the key was already there.
  bool MainFileDetected(std::string_view fingerprint, std::string_view path) const;
  bool MarkMainFile(std::string_view fingerprint, std::string_view path);
  // The path of the first key that begins with fingerprint + ":" (keys in
  // byte order); absent when there is none.
  std::optional<std::string> FirstMainFile(std::string_view fingerprint) const;

  // planModeRelaxLogged. Returns true only for the first call per fingerprint.
  bool MarkPlanModeRelaxLogged(std::string_view fingerprint);

  // grepOutputModeHintCounts: the counter after an atomic increment (1 the
  // first time). An empty fingerprint counts under "_default".
  uint32_t IncrementGrepOutputModeHint(std::string_view fingerprint);

  // Removes the turn entries whose lastSeen and the checkpoints whose
  // firedAt are older than kIdleSeconds before now; the other maps stay.
  void Sweep();

  size_t TurnEntries() const;
  size_t CheckpointEntries() const;

 private:
  template <class V>
  using Map = std::map<std::string, V, std::less<>>;

  Clock clock_;
  mutable std::mutex turns_mu_;
  Map<std::shared_ptr<sessionTurnEntry>> turns_;
  mutable std::mutex checkpoints_mu_;
  Map<int64_t> checkpoints_;
  mutable std::mutex evidence_mu_;
  std::set<std::string, std::less<>> sufficient_evidence_;
  mutable std::mutex main_files_mu_;
  std::set<std::string, std::less<>> main_files_;
  mutable std::mutex relax_mu_;
  std::set<std::string, std::less<>> relax_logged_;
  mutable std::mutex grep_mu_;
  Map<uint32_t> grep_counts_;
};

// Sweeps a state on a ticker until it is destroyed (which stops and joins
// its thread at once, mid-wait included).
class StateSweeper {
 public:
  static constexpr std::chrono::milliseconds kInterval{300'000};

  explicit StateSweeper(ConversationState& state, std::chrono::milliseconds interval = kInterval);
  ~StateSweeper();
  StateSweeper(const StateSweeper&) = delete;
  StateSweeper& operator=(const StateSweeper&) = delete;

  // Sweeps finished so far.
  uint64_t Sweeps() const { return sweeps_.load(); }

 private:
  ConversationState& state_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<uint64_t> sweeps_{0};
  std::thread thread_;
};

// The process's state, shared by every request; its sweeper starts with the
// first call and runs until the process ends.
ConversationState& ProcessState();

}  // namespace vornami::mitigations
