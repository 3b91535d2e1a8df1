/*
 * Pins the exact text of the turn and session lines, including the marks for missing values, slow
 * first tokens and loops. The formatter and percentile tests call plain functions with fixed
 * input. The aggregator tests record turns first and then compare the whole Summary line, once
 * after writes from several threads.
 */
#include "connect/internal/turnlog.h"

#include <gtest/gtest.h>

#include <thread>

namespace vornami::connect {
namespace {

using namespace std::chrono_literals;

TEST(TurnLogTest, SmallFormatters) {
  EXPECT_EQ(fmtTurnN(0), "?");
  EXPECT_EQ(fmtTurnN(-2), "?");
  EXPECT_EQ(fmtTurnN(7), "7");
  EXPECT_EQ(shortID(""), "—");
  EXPECT_EQ(shortID("req_12345678"), "req_12345678");   // 12 bytes
  EXPECT_EQ(shortID("req_123456789"), "req_12345678…");  // 13 bytes
  const std::string sixtyFour(64, 'a');
  // With the default limit, 64 bytes pass unchanged; one byte more is cut and the full length is
  // added.
  EXPECT_EQ(outsideID(sixtyFour), sixtyFour);
  EXPECT_EQ(outsideID(sixtyFour + "b"), sixtyFour + "…(65 bytes)");
  // A character across the cut goes whole or not at all.
  EXPECT_EQ(outsideID(std::string(63, 'a') + "é" + "z"), std::string(63, 'a') + "…(66 bytes)");
  EXPECT_EQ(outsideID("abcdef", 3), "abc…(6 bytes)");
  EXPECT_EQ(fmtDur(0ns), "0.0s");
  EXPECT_EQ(fmtDur(1300ms), "1.3s");
  EXPECT_EQ(fmtDur(61s), "61.0s");
  EXPECT_EQ(fmtDur(1949ms), "1.9s");
  // Integer division gives 1 for 2047 / 1024, so the started second kilobyte is not shown.
  EXPECT_EQ(formatTurnStart(3, "req_1", "", 2047 / 1024), "[turn 3 ▶] req=req_1 sess=— · in=1KB");
}

// The first line has each optional part switched on, which fixes their order, and its cause
// contains quotes to show the escaping.
TEST(TurnLogTest, ResultLines) {
  turnLine t{.turn = 4,
             .requestID = "req_abcdefghijkl",
             .sessionID = "sess_1",
             .outcome = "DONE",
             .total = 12'340ms,
             .ttft = "11.2s",
             .slowTTFT = true,
             .plan = "—",
             .retries = "1",
             .tokens = 120,
             .chars = 480,
             .ctx = "37%",
             .served = "LOCALLY",
             .cause = "relay said \"no\" — twice",
             .exploreStreak = 3,
             .loop = true};
  EXPECT_EQ(formatTurnLine(t),
            "[turn 4 ✓] req=req_abcdefgh… sess=sess_1 DONE 12.3s · ttft=11.2s ⚠ · plan=— · "
            "retries=1 · tok=120 · chars=480 · ctx=37% · served=LOCALLY · explore-streak=3 · ⚠ loop · "
            "cause=\"relay said \\\"no\\\" — twice\"");

  // A streak of 2 is the highest that is still left out, so this line ends after served.
  turnLine plain{.outcome = "CANCELLED", .total = 0ns, .ttft = "—", .plan = "—", .retries = "—",
                 .ctx = "—", .served = "?", .exploreStreak = 2};
  EXPECT_EQ(formatTurnLine(plain),
            "[turn ? ✓] req=— sess=— CANCELLED 0.0s · ttft=— · plan=— · retries=— · tok=0 · "
            "chars=0 · ctx=— · served=?");
}

TEST(TurnLogTest, NearestRankPercentile) {
  using V = std::vector<nanoseconds>;
  // An empty list gives zero instead of reading an element.
  EXPECT_EQ(percentile({}, 0.5), 0ns);
  EXPECT_EQ(percentile(V{4s}, 0.5), 4s);
  EXPECT_EQ(percentile(V{4s}, 0.95), 4s);
  V four{3s, 1s, 4s, 2s};
  EXPECT_EQ(percentile(four, 0.5), 2s);
  EXPECT_EQ(percentile(four, 0.95), 4s);
  EXPECT_EQ(four, (V{3s, 1s, 4s, 2s}));  // the list keeps its order
  V twenty;
  for (int i = 20; i >= 1; --i) twenty.push_back(std::chrono::seconds(i));
  // For 20 values the ranks are 10 and 19, so the 95th percentile is the second largest value and
  // not the maximum.
  EXPECT_EQ(percentile(twenty, 0.5), 10s);
  EXPECT_EQ(percentile(twenty, 0.95), 19s);
}

TEST(SessionAggregatorTest, Summary) {
  sessionAggregator agg;
  EXPECT_EQ(agg.Summary(), "");
  agg.recordTurn(10s, true, false, 100);          // exactly 10 s is not slow
  agg.recordTurn(10s + 1ns, true, true, 0);       // slow, cancelled
  agg.recordTurn(0ns, false, false, -5);          // no first token, no tokens counted
  agg.recordLoopBreaker();
  agg.addOffloadedBytes(0);
  agg.addOffloadedBytes(-10);
  agg.addOffloadedBytes(2048);
  // The two recorded times are 10 s and 10 s plus 1 ns. Their ranks are 1 and 2, and both print as
  // 10.0s, although only the second counts as slow. The negative token count and the byte counts
  // of 0 and -10 add nothing.
  EXPECT_EQ(agg.Summary(),
            "[session] turns=3 · cancelled=1 · ttft_p50=10.0s · ttft_p95=10.0s · ⚠-ttft=1 · "
            "tok=100 · loop-breaker=1 · offloaded=2.0 KB");
}

// The percentiles of an empty list print as 0.0s, while the turn and its tokens still count.
TEST(SessionAggregatorTest, LocalRoadAnswersHaveNoFirstTokenTimes) {
  sessionAggregator agg;
  agg.recordTurn(0ns, false, false, 42);
  EXPECT_EQ(agg.Summary(),
            "[session] turns=1 · cancelled=0 · ttft_p50=0.0s · ttft_p95=0.0s · ⚠-ttft=0 · tok=42 · "
            "loop-breaker=0 · offloaded=0 B");
}

TEST(SessionAggregatorTest, ConcurrentRequestsAllCount) {
  sessionAggregator agg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Summary runs between the writes, so reading while other threads record is exercised as
        // well.
        agg.recordTurn(1s, true, false, 1);
        agg.addOffloadedBytes(1);
        (void)agg.Summary();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with 100 rounds each must give exactly 800 turns, tokens and bytes; a lost
  // update would lower one of them.
  EXPECT_EQ(agg.Summary(),
            "[session] turns=800 · cancelled=0 · ttft_p50=1.0s · ttft_p95=1.0s · ⚠-ttft=0 · tok=800 · "
            "loop-breaker=0 · offloaded=800 B");
}

}  // namespace
}  // namespace vornami::connect
