/*
 * Keeps the memory of each conversation in containers with a lock apiece, and runs the thread that
 * prunes two of them. Lookups take the fingerprint as a view and mostly build a string only to
 * insert. The Mark methods test and insert in one step, so of several requests racing for one key
 * a single one is told it was first. Sweep removes old turn entries and checkpoints, driven by
 * StateSweeper, whose thread must be joined before the state goes away.
 */
#include "mitigations/state.h"

#include <utility>

namespace vornami::mitigations {

namespace {

// An empty path gives the bare prefix: "ab" and "" make "ab:", which FirstMainFile uses to search.
std::string MainFileKey(std::string_view fingerprint, std::string_view path) {
  std::string key;
  key.reserve(fingerprint.size() + 1 + path.size());
  key.append(fingerprint).append(":").append(path);
  return key;
}

}  // namespace

int64_t ConversationState::SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ConversationState::ConversationState(Clock clock) : clock_(std::move(clock)) {}

// Leaves lastSeen alone, so merely looking an entry up does not save it from the next sweep.
std::shared_ptr<sessionTurnEntry> ConversationState::LoadTurns(std::string_view fingerprint) const {
  std::lock_guard lock(turns_mu_);
  auto it = turns_.find(fingerprint);
  return it == turns_.end() ? nullptr : it->second;
}

std::shared_ptr<sessionTurnEntry> ConversationState::LoadOrCreateTurns(std::string_view fingerprint) {
  // Touched under the map's lock: a sweep between the hand-out and the
  // caller's own touch would drop an entry still in use (a new one reads as
  // last seen at 0), and the conversation's next request would start afresh.
  std::lock_guard lock(turns_mu_);
  auto it = turns_.find(fingerprint);
  if (it == turns_.end()) it = turns_.emplace(std::string(fingerprint), std::make_shared<sessionTurnEntry>()).first;
  it->second->lastSeen.store(Now());
  return it->second;
}

void ConversationState::StoreCheckpoint(std::string_view fingerprint, int64_t fired_at) {
  std::lock_guard lock(checkpoints_mu_);
  auto it = checkpoints_.find(fingerprint);
  if (it != checkpoints_.end()) {
    it->second = fired_at;
  } else {
    checkpoints_.emplace(std::string(fingerprint), fired_at);
  }
}

std::optional<int64_t> ConversationState::CheckpointFiredAt(std::string_view fingerprint) const {
  std::lock_guard lock(checkpoints_mu_);
  auto it = checkpoints_.find(fingerprint);
  if (it == checkpoints_.end()) return std::nullopt;
  return it->second;
}

bool ConversationState::SufficientEvidenceFired(std::string_view fingerprint) const {
  std::lock_guard lock(evidence_mu_);
  return sufficient_evidence_.contains(fingerprint);
}

bool ConversationState::MarkSufficientEvidence(std::string_view fingerprint) {
  std::lock_guard lock(evidence_mu_);
  return sufficient_evidence_.emplace(fingerprint).second;
}

bool ConversationState::MainFileDetected(std::string_view fingerprint, std::string_view path) const {
  const std::string key = MainFileKey(fingerprint, path);
  std::lock_guard lock(main_files_mu_);
  return main_files_.contains(key);
}

bool ConversationState::MarkMainFile(std::string_view fingerprint, std::string_view path) {
  std::string key = MainFileKey(fingerprint, path);
  std::lock_guard lock(main_files_mu_);
  return main_files_.insert(std::move(key)).second;
}

std::optional<std::string> ConversationState::FirstMainFile(std::string_view fingerprint) const {
  const std::string prefix = MainFileKey(fingerprint, "");
  std::lock_guard lock(main_files_mu_);
  // Finds the first key not below the prefix. If "ab:" has no keys, this may be one of "ac:",
  // hence the check that follows.
  auto it = main_files_.lower_bound(prefix);
  if (it == main_files_.end() || !it->starts_with(prefix)) return std::nullopt;
  return it->substr(prefix.size());
}

bool ConversationState::MarkPlanModeRelaxLogged(std::string_view fingerprint) {
  std::lock_guard lock(relax_mu_);
  return relax_logged_.emplace(fingerprint).second;
}

uint32_t ConversationState::IncrementGrepOutputModeHint(std::string_view fingerprint) {
  const std::string_view key = fingerprint.empty() ? std::string_view("_default") : fingerprint;
  std::lock_guard lock(grep_mu_);
  auto it = grep_counts_.find(key);
  if (it == grep_counts_.end()) it = grep_counts_.emplace(std::string(key), 0).first;
  return ++it->second;
}

void ConversationState::Sweep() {
  // Entries exactly at the limit stay: with now at 10000 the cutoff is 8200, so 8200 is kept and
  // 8199 is removed.
  const int64_t cutoff = Now() - kIdleSeconds;
  {
    // The inner block releases this lock before the next one is taken, so the two are never held
    // together.
    std::lock_guard lock(turns_mu_);
    std::erase_if(turns_, [cutoff](const auto& kv) { return kv.second->lastSeen.load() < cutoff; });
  }
  std::lock_guard lock(checkpoints_mu_);
  std::erase_if(checkpoints_, [cutoff](const auto& kv) { return kv.second < cutoff; });
}

size_t ConversationState::TurnEntries() const {
  std::lock_guard lock(turns_mu_);
  return turns_.size();
}

size_t ConversationState::CheckpointEntries() const {
  std::lock_guard lock(checkpoints_mu_);
  return checkpoints_.size();
}

StateSweeper::StateSweeper(ConversationState& state, std::chrono::milliseconds interval)
    : state_(state) {
  // Started in the body, when the members it uses have all been initialised.
  thread_ = std::thread([this, interval] {
    std::unique_lock lock(mu_);
    // Returns false on a timeout and true once stop_ is set. The condition is tested before
    // waiting, so an early stop is not missed.
    while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
      // Released during the sweep so that the destructor can set stop_ meanwhile; its join still
      // waits for the sweep to finish.
      lock.unlock();
      state_.Sweep();
      sweeps_.fetch_add(1);
      lock.lock();
    }
  });
}

StateSweeper::~StateSweeper() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock: otherwise the change and its notice could fall between the thread's test
    // and its wait, and the join would last a whole interval.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

ConversationState& ProcessState() {
  // The sweeper is declared after the state, so it stops before the state
  // goes at process exit.
  struct Process {
    ConversationState state;
    StateSweeper sweeper{state};
  };
  static Process process;
  return process.state;
}

}  // namespace vornami::mitigations
