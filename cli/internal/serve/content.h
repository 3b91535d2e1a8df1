// Content a task needs from its requester's machine: tool outputs and
// attachments that the envelope carries as references only. They are
// fetched through the requester's reverse tunnel (a "content_request" frame
// out over the node connection, the "content_response" back), cached per
// session, at a tier chosen from the context pressure on this node and kept
// for the rest of the session.
//
//   auto client = std::make_shared<WorkerTunnelClient>(sender, token, session_id, request_id);
//   conn.RegisterTunnelClient(client);
//   cachingFetcher fetcher(std::make_shared<tunnelFetcher>(client), conn.contentCacheFor(session_id));
//   auto policy = FrozenTierPolicy(conn.MaxCtx, conn.servedTierMemoryFor(session_id), env);
//   auto filled = ResolveToolOutputRefsWithPolicy(ctx, &fetcher, policy.get(), env);
//
// Threads: fetches of one task run at once on one client, each waiting on a
// slot of its own; DeliverResponse runs on the connection's message loop and
// never blocks. Caches and tier memories are shared by the tasks of a
// session and lock themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/envelope.h"
#include "protocol/frames.h"
#include "serve/wsconn.h"

namespace vornami::serve {

// Sends one tunnel frame to the relay; the node connection is the real one.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  virtual base::Status SendTunnelFrame(const protocol::TunnelFrame& frame) = 0;
};

// The node connection as a frame sender (it must outlive the sender).
std::shared_ptr<FrameSender> SenderOf(WSConn& conn);

struct TunnelFetchStats {
  int64_t Count = 0;
  int64_t Bytes = 0;
  int64_t WaitSumMs = 0;
  int64_t WaitMaxMs = 0;
};

// One task's fetches through its requester's tunnel.
class WorkerTunnelClient final : public WorkerTunnel {
 public:
  WorkerTunnelClient(std::shared_ptr<FrameSender> sender, std::string bearer, std::string session_id,
                     std::string request_id);
  ~WorkerTunnelClient() override;

  // Waits for the answer as long as ctx lasts; the bytes and the tier served.
  base::Result<std::pair<std::string, std::string>> FetchContent(const base::Context& ctx, std::string_view ref,
                                                                 std::string_view tier);
  // An answer for the fetch numbered `sequence`; dropped when nobody waits
  // for it (unknown, answered, given up, closed). Never blocks.
  void DeliverResponse(int64_t sequence, protocol::ContentResponse response);
  void Deliver(int64_t sequence, protocol::ContentResponse response) override {
    DeliverResponse(sequence, std::move(response));
  }
  // Every waiting fetch ends with "worker_tunnel: client closed", so does
  // every later one.
  void Close() override;
  size_t PendingCount() const;
  TunnelFetchStats Stats() const;
  std::string Bearer() const override { return bearer_; }

 private:
  struct slot;

  std::shared_ptr<FrameSender> sender_;
  const std::string bearer_;
  const std::string sessionID_;
  const std::string requestID_;
  mutable std::mutex mu_;
  bool closed_ = false;
  int64_t nextSeq_ = 1;
  std::map<int64_t, std::shared_ptr<slot>> pending_;
  std::atomic<int64_t> fetchCount_{0};
  std::atomic<int64_t> fetchBytes_{0};
  std::atomic<int64_t> fetchWaitSum_{0};  // nanoseconds
  std::atomic<int64_t> fetchWaitMax_{0};  // nanoseconds
};

struct FetchRequest {
  std::string ContentRef{};
  std::string Tier{};
};

struct FetchResult {
  std::string ContentRef{};
  std::string Tier{};
  std::string TierActual{};
  std::string Data{};
  std::optional<base::Error> Err{};
};

class ContentFetcher {
 public:
  virtual ~ContentFetcher() = default;
  // The bytes and the tier served.
  virtual base::Result<std::pair<std::string, std::string>> Get(const base::Context& ctx, std::string_view ref,
                                                                std::string_view tier) = 0;
  // One result per request, in request order; each carries its own error.
  virtual std::vector<FetchResult> GetMany(const base::Context& ctx, const std::vector<FetchRequest>& requests) = 0;
};

// At most this many fetches of one GetMany run at once.
inline constexpr size_t kMaxParallelFetches = 16;

class tunnelFetcher final : public ContentFetcher {
 public:
  explicit tunnelFetcher(std::shared_ptr<WorkerTunnelClient> client, size_t parallel = kMaxParallelFetches)
      : client_(std::move(client)), parallel_(parallel < 1 ? 1 : parallel) {}
  base::Result<std::pair<std::string, std::string>> Get(const base::Context& ctx, std::string_view ref,
                                                        std::string_view tier) override;
  std::vector<FetchResult> GetMany(const base::Context& ctx, const std::vector<FetchRequest>& requests) override;

 private:
  std::shared_ptr<WorkerTunnelClient> client_;
  size_t parallel_;
};

// Least recently used out, keyed by the reference and the tier asked for.
class ContentCache {
 public:
  explicit ContentCache(size_t max = 128) : max_(max) {}
  // The bytes and the tier served.
  std::optional<std::pair<std::string, std::string>> get(std::string_view ref, std::string_view tier);
  void put(std::string_view ref, std::string_view tier, std::string data, std::string tier_actual);
  size_t Len() const;

 private:
  struct lruEntry {
    std::string ref, tier;  // contentCacheKey
    std::string data, tierActual;  // contentCacheValue
  };
  mutable std::mutex mu_;
  size_t max_;
  std::list<lruEntry> ll_;  // most recent first
  std::map<std::pair<std::string, std::string>, std::list<lruEntry>::iterator, std::less<>> entries_;
};

// Answers from the session's cache first (a null cache finds nothing).
class cachingFetcher final : public ContentFetcher {
 public:
  cachingFetcher(std::shared_ptr<ContentFetcher> inner, std::shared_ptr<ContentCache> cache)
      : inner_(std::move(inner)), cache_(std::move(cache)) {}
  base::Result<std::pair<std::string, std::string>> Get(const base::Context& ctx, std::string_view ref,
                                                        std::string_view tier) override;
  std::vector<FetchResult> GetMany(const base::Context& ctx, const std::vector<FetchRequest>& requests) override;

 private:
  std::shared_ptr<ContentFetcher> inner_;
  std::shared_ptr<ContentCache> cache_;
};

// ---- Tiers ----

using PressureTier = std::string;

class TierPolicy {
 public:
  virtual ~TierPolicy() = default;
  // The tier for a tool output of exchange `index` of `count`; `key` is its
  // invocation id.
  virtual std::string TierFor(int64_t index, int64_t count, const std::string& key) = 0;
};

// Tiers first served to the tool outputs of one session, by invocation id.
class ServedTierMemory {
 public:
  std::optional<std::string> recall(const std::string& key) const;
  void remember(const std::string& key, const std::string& tier);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> served_;
};
std::shared_ptr<ServedTierMemory> NewServedTierMemory();

struct PressureEstimate {
  PressureTier Tier;
  int64_t EstimatedTokens = 0;
  int64_t ContextSize = 0;  // the size used: at least 1
  double Ratio = 0;
};
PressureEstimate EstimatePressure(int64_t context_size, const protocol::RequestEnvelope& env);

// The pressure-aware policy, frozen per key through `memory` when given.
std::shared_ptr<TierPolicy> FrozenTierPolicy(int64_t context_size, std::shared_ptr<ServedTierMemory> memory,
                                             const protocol::RequestEnvelope& env);

// A copy of `env` with every referenced tool output, image and document
// filled in; `env` itself never changes. Without a fetcher, `env` as it is.
base::Result<protocol::RequestEnvelope> ResolveToolOutputRefsWithPolicy(const base::Context& ctx,
                                                                       ContentFetcher* fetcher, TierPolicy* policy,
                                                                       const protocol::RequestEnvelope& env);

}  // namespace vornami::serve
