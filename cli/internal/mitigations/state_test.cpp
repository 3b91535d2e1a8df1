#include "mitigations/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mitigations/internal/request.h"
#include "mitigations/internal/testing.h"
#include "mitigations/mitigations.h"

namespace vornami::mitigations {
namespace {

using testing::Conversation;
using testing::ReadInput;
using testing::StringKey;

constexpr int64_t kStart = 1'800'000'000;

// A clock the test moves by hand, readable from the sweeper's thread.
struct ManualClock {
  std::atomic<int64_t> now{kStart};
  ConversationState::Clock Fn() {
    return [this] { return now.load(); };
  }
};

TEST(StateTest, SweepDropsIdleTurnsAndCheckpointsOnly) {
  ManualClock clock;
  ConversationState state(clock.Fn());
  state.LoadOrCreateTurns("idle")->lastSeen.store(kStart);
  state.LoadOrCreateTurns("busy")->lastSeen.store(kStart + 31 * 60);
  state.StoreCheckpoint("idle", kStart);
  state.StoreCheckpoint("busy", kStart + 31 * 60);
  ASSERT_TRUE(state.MarkSufficientEvidence("idle"));
  ASSERT_TRUE(state.MarkMainFile("idle", "src/main.go"));
  ASSERT_TRUE(state.MarkPlanModeRelaxLogged("idle"));
  EXPECT_EQ(state.IncrementGrepOutputModeHint("idle"), 1u);

  clock.now = kStart + 30 * 60;  // exactly at the idle limit: kept
  state.Sweep();
  EXPECT_EQ(state.TurnEntries(), 2u);
  EXPECT_EQ(state.CheckpointEntries(), 2u);

  clock.now = kStart + 31 * 60;
  state.Sweep();
  EXPECT_FALSE(state.LoadTurns("idle"));
  EXPECT_TRUE(state.LoadTurns("busy"));
  EXPECT_FALSE(state.CheckpointFiredAt("idle"));
  EXPECT_EQ(state.CheckpointFiredAt("busy"), kStart + 31 * 60);
  // The other memories stay for the life of the process.
  EXPECT_TRUE(state.SufficientEvidenceFired("idle"));
  EXPECT_FALSE(state.MarkSufficientEvidence("idle"));
  EXPECT_TRUE(state.MainFileDetected("idle", "src/main.go"));
  EXPECT_FALSE(state.MarkPlanModeRelaxLogged("idle"));
  EXPECT_EQ(state.IncrementGrepOutputModeHint("idle"), 2u);
}

// A sweep right after an entry is handed out, before its caller touches
// it, keeps it: a new entry and one idle up to the limit alike. Dropping it
// granted a conversation's planner rescue twice when two requests raced.
TEST(StateTest, AnEntryHandedOutIsNotSweptBeforeItsCallerTouchesIt) {
  ManualClock clock;
  ConversationState state(clock.Fn());
  state.LoadOrCreateTurns("idle")->lastSeen.store(kStart - ConversationState::kIdleSeconds - 1);
  auto fresh = state.LoadOrCreateTurns("new");
  auto idle = state.LoadOrCreateTurns("idle");
  state.Sweep();
  EXPECT_EQ(state.LoadTurns("new"), fresh);
  EXPECT_EQ(state.LoadTurns("idle"), idle);
}

TEST(StateTest, AnEntryHeldWhileSweptStaysUsable) {
  ManualClock clock;
  ConversationState state(clock.Fn());
  auto held = state.LoadOrCreateTurns("c");
  clock.now = kStart + 3600;
  state.Sweep();
  held->budgetUsed.fetch_add(3);  // still valid
  auto fresh = state.LoadOrCreateTurns("c");
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->budgetUsed.load(), 0);
}

TEST(StateTest, SmallMaps) {
  ConversationState state;
  EXPECT_EQ(state.IncrementGrepOutputModeHint(""), 1u);
  EXPECT_EQ(state.IncrementGrepOutputModeHint("_default"), 2u);  // the empty fingerprint's key
  state.StoreCheckpoint("c", 5);
  state.StoreCheckpoint("c", 9);
  EXPECT_EQ(state.CheckpointFiredAt("c"), 9);
  EXPECT_FALSE(state.FirstMainFile("c"));
  state.MarkMainFile("cc", "z.go");  // another conversation whose name extends this one
  state.MarkMainFile("c", "b.go");
  state.MarkMainFile("c", "a.go");
  EXPECT_EQ(state.FirstMainFile("c"), "a.go");
  EXPECT_EQ(state.FirstMainFile("cc"), "z.go");
}

TEST(StateTest, IdleConversationStartsAFreshBudget) {
  ManualClock clock;
  ConversationState state(clock.Fn());
  Conversation c;
  c.User("fix the parser bug").Tools({"Read", "Edit"}).Reads(12, {"a.go", "b.go", "c.go"});
  Request r = c.Build();
  ASSERT_TRUE(ApplyMitigations(r, state));
  const std::string fp = conversationFingerprint(c.Build());
  ASSERT_TRUE(state.LoadTurns(fp));
  EXPECT_EQ(state.LoadTurns(fp)->lastSeen.load(), kStart);

  clock.now = kStart + 31 * 60;
  state.Sweep();
  EXPECT_FALSE(state.LoadTurns(fp));
}

TEST(StateTest, SweeperRunsOnItsTicker) {
  ManualClock clock;
  ConversationState state(clock.Fn());
  state.LoadOrCreateTurns("c")->lastSeen.store(kStart);
  StateSweeper sweeper(state, std::chrono::milliseconds(1));
  clock.now = kStart + 31 * 60;
  // Waits for the condition, not for a time: a loaded machine only slows it.
  // The count goes up after the sweep, so both are awaited.
  for (int i = 0; i < 10'000 && (state.TurnEntries() > 0 || sweeper.Sweeps() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(state.TurnEntries(), 0u);
  EXPECT_GT(sweeper.Sweeps(), 0u);
}

TEST(StateTest, SweeperStopsAtOnce) {
  ConversationState state;
  // Destroying it mid-wait must not wait out the five-minute interval.
  StateSweeper sweeper(state);
  EXPECT_EQ(sweeper.Sweeps(), 0u);
}

// Eight request tasks apply the mitigations to the same hundred
// conversations at once, beside a sweeper that never stops sweeping.
TEST(StateTest, ConcurrentConversations) {
  ConversationState state;
  StateSweeper sweeper(state, std::chrono::milliseconds(1));

  constexpr int kConversations = 100;
  constexpr int kThreads = 8;
  std::vector<Request> requests;
  for (int i = 0; i < kConversations; ++i) {
    Conversation c;
    c.User(fmt::format("fix bug {} in the parser", i)).Tools({"Read", "Edit", "Write"});
    switch (i % 4) {
      case 0:  // at the budget: one rescue among the racers
        c.Reads(25, {"a.go", "b.go", "c.go"});
        break;
      case 1:
        c.Reads(10, {"a.go", "b.go"});
        break;
      case 2:  // the redundancy ceiling
        for (int k = 0; k < 4; ++k) c.Exchange(fmt::format("d{}", k), "Read", ReadInput("a.go"));
        break;
      default:
        c.Reads(3, {"a.go"}).Exchange("w", "Write", R"({"file_path":"/r/.claude/plans/p.md","content":"x"})");
    }
    requests.push_back(c.Build());
  }

  std::vector<std::vector<Request>> results(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      results[t].resize(kConversations);
      for (int k = 0; k < kConversations; ++k) {
        const int i = (k + t * 13) % kConversations;
        Request r = requests[i];
        ApplyMitigations(r, state);
        results[t][i] = std::move(r);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();

  for (int i = 0; i < kConversations; ++i) {
    int rescues = 0;
    for (int t = 0; t < kThreads; ++t) {
      const Request& r = results[t][i];
      rescues += r.contains("x_planner_rescue_requested");
      if (i % 4 == 1) {
        EXPECT_EQ(StringKey(r, "x_loop_signal"), "phase1-redirect") << i;
      }
      if (i % 4 == 2) {
        EXPECT_THAT(StringKey(r, "x_loop_breaker_response"), ::testing::HasSubstr("redundancy_ceiling")) << i;
      }
    }
    EXPECT_EQ(rescues, i % 4 == 0 ? 1 : 0) << i;
  }
  // The ceiling ends the turn before the loop breaker, and a fresh plan is
  // nudged before it: only the exploring conversations have a budget.
  EXPECT_EQ(state.TurnEntries(), 50u);
}

}  // namespace
}  // namespace vornami::mitigations
