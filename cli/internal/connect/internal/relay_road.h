// The relay road's pieces (relay_road.cpp, pipe_relay.cpp, offload.cpp):
// the sizes and tiers the door computes for an envelope, and how the relay's
// answer stream is read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "connect/proxy.h"
#include "protocol/envelope.h"
#include "protocol/frames.h"
#include "translate/vornami/frame_translator.h"

namespace vornami::connect {

// Bytes of the tool outputs that offload would move (text blocks of at
// least `threshold` bytes, 1 when 0 or less, without a reference).
int64_t WouldBeOffloadedBytes(const protocol::RequestEnvelope& env, int64_t threshold);
// "low", "medium" (from 0.70), "high" (above 0.85), "critical" (from 0.95).
std::string pressureTier(double ratio);

// One frame of the relay's stream: its data lines decoded as a streaming
// frame; nothing for a comment; "parse streaming frame: %w" when the data
// does not decode.
base::Result<std::optional<protocol::StreamingFrame>> parseSSEFrame(std::string_view frame);

// The relay's "no node available" errors, worded for the private and group
// modes; the message unchanged (and false) otherwise.
std::pair<std::string, bool> rewriteRestrictedNoNodeError(std::string_view privacyMode, std::string_view message);

class sseWriter;

// The agent's side of one relay answer, opened before the envelope is
// posted: the message start goes out at once, pings follow until the first
// content, and the watchdog ends an answer that stays silent or runs too
// long, also while the relay has not answered the post yet (an agent with
// a short time-out keeps waiting; a silent relay cannot hold it forever).
// Pings and watchdog run on the one relayTicker thread of the process, not
// on threads of their own.
//
// Threads: the request's handler uses it; the ticker's thread calls tick(),
// which writes pings through the writer and cancels relayContext(). mu_
// guards the ping flags (a ping is written under it, so none follows
// stopPings), dataMu_ the time of the last bytes and the verdict; the
// ticker holds one of them at a time.
class relayAnswer {
 public:
  relayAnswer(const base::Context& agent, std::shared_ptr<sseWriter> sse, const relayTimings& timing,
              const std::string& clientModel, const std::string& requestID);
  ~relayAnswer();
  relayAnswer(const relayAnswer&) = delete;
  relayAnswer& operator=(const relayAnswer&) = delete;

  // The post and the answer's reads run under it: the agent's context,
  // cancelled by the watchdog as well.
  const base::Context& relayContext() const { return relay_; }
  // Bytes came from the relay.
  void touch();
  // The first text, thinking or tool call: no more pings.
  void contentArrived();
  // Ends the pings: none is written after it returns.
  void stopPings();
  // "absolute", "frame", or empty while the watchdog has not fired.
  std::string timeoutReason();
  // Ends the answer with the watchdog's verdict (a timeout error); false
  // when it has none.
  bool writeTimeout();

  // The ticker's call: a ping and a watchdog check when due; the next time
  // it is due, or nothing once pings and watchdog are both over.
  std::optional<std::chrono::steady_clock::time_point> tick(std::chrono::steady_clock::time_point now);

  translatevornami::FrameTranslator tr = translatevornami::NewFrameTranslator();
  bool startSent = false;
  const std::chrono::steady_clock::time_point start;
  const relayTimings timing;

 private:
  // The watchdog's check; true once it has ended the answer.
  bool watch(std::chrono::steady_clock::time_point now);

  const base::Context agent_;
  const base::Context relay_;
  std::shared_ptr<sseWriter> sse_;

  std::mutex mu_;
  bool firstContent_ = false;
  bool stopPings_ = false;

  // The ticker's own, touched by tick() alone.
  std::chrono::steady_clock::time_point nextPing_;
  std::chrono::steady_clock::time_point nextWatch_;
  bool pingsOver_ = false;
  bool watchOver_ = false;

  std::mutex dataMu_;
  std::chrono::steady_clock::time_point lastData_;
  std::string reason_{};
};

// The one thread that runs the pings and watchdogs of every relay answer:
// each answer is due at its next ping or watchdog check. Ticks must not
// block for long (a ping is one small write).
// Threads: answers add and remove themselves from their request's task;
// the ticker's thread calls tick(). mu_ guards the schedule.
class relayTicker {
 public:
  // Started on first use; lives as long as the process.
  static relayTicker& Shared();

  void Add(relayAnswer* answer, std::chrono::steady_clock::time_point due);
  // Once it returns, tick() of `answer` is neither running nor called again.
  void Remove(relayAnswer* answer);

 private:
  relayTicker() = default;
  void run();

  std::mutex mu_;
  std::condition_variable cv_;  // the schedule changed, or a tick ended
  std::multimap<std::chrono::steady_clock::time_point, relayAnswer*> due_;
  std::unordered_map<relayAnswer*, std::multimap<std::chrono::steady_clock::time_point, relayAnswer*>::iterator>
      where_;
  relayAnswer* running_ = nullptr;
  bool runningRemoved_ = false;
};

}  // namespace vornami::connect
