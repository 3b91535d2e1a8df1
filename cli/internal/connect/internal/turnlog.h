// Turn log lines and the session summary (turnlog.cpp): one result line per
// answered agent request, a start line on the relay road, and the counts the
// proxy logs as one line when it shuts down.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "connect/relay/logids.h"

namespace vornami::connect {

using std::chrono::nanoseconds;

// What a road fills for formatTurnLine.
struct turnLine {
  int64_t turn = 0;  // 0 or less shows as "?"
  std::string requestID{};
  std::string sessionID{};
  // "DONE", "EMPTY", "TIMEOUT", "CANCELLED", "ERROR" or "INCOMPLETE".
  std::string outcome{};
  nanoseconds total{0};   // start of the answer to its end
  std::string ttft{};     // formatted, or "—"
  bool slowTTFT = false;  // first token after more than 10 s
  std::string plan{};     // formatted, or "—"
  std::string retries{};  // decimal, or "—"
  int64_t tokens = 0;     // output tokens
  int64_t chars = 0;      // bytes of text and thinking output
  std::string ctx{};      // "<n>%" or "—"
  std::string served{};   // "LOCALLY", "REMOTELY" or "?"
  std::string cause{};    // short cause of an unusual outcome
  int64_t exploreStreak = 0;
  bool loop = false;  // the loop breaker acted
};

// The turn number, or "?" when not above 0.
std::string fmtTurnN(int64_t turn);
using relay::outsideID;
using relay::shortID;
// Seconds with one decimal: "1.3s".
std::string fmtDur(nanoseconds d);
// "[turn 3 ▶] req=… sess=… · in=1KB"
std::string formatTurnStart(int64_t turn, std::string_view requestID, std::string_view sessionID,
                            int64_t kilobytes);
// "[turn 3 ✓] req=… sess=… DONE 1.3s · ttft=… · plan=… · …"
std::string formatTurnLine(const turnLine& t);

// Nearest-rank percentile (p in 0..1); 0 for an empty list.
nanoseconds percentile(const std::vector<nanoseconds>& durations, double p);

// Counts of one proxy's whole run. Requests record concurrently; every
// operation holds `mu_`, which guards all the counts.
class sessionAggregator {
 public:
  // One answer: its first-token time when it had one, whether the agent
  // cancelled it, its output tokens.
  void recordTurn(nanoseconds ttft, bool hasTTFT, bool cancelled, int64_t outputTokens);
  // One request answered by the loop breaker.
  void recordLoopBreaker();
  // Bytes moved into the session store; nothing for 0 or less.
  void addOffloadedBytes(int64_t bytes);
  // The "[session] …" line, or "" when no answer was recorded.
  std::string Summary() const;

 private:
  mutable std::mutex mu_;
  int64_t turns_ = 0;
  int64_t cancelled_ = 0;
  std::vector<nanoseconds> ttfts_{};
  int64_t warnTTFT_ = 0;
  int64_t outputTokens_ = 0;
  int64_t loopBreakerFires_ = 0;
  int64_t bytesOffloaded_ = 0;
};

}  // namespace vornami::connect
