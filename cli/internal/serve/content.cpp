#include "serve/content.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logx/logx.h"

namespace vornami::serve {

namespace {

using Clock = std::chrono::steady_clock;

class connSender final : public FrameSender {
 public:
  explicit connSender(WSConn& conn) : conn_(conn) {}
  base::Status SendTunnelFrame(const protocol::TunnelFrame& frame) override { return conn_.SendTunnelFrame(frame); }

 private:
  WSConn& conn_;
};

}  // namespace

std::shared_ptr<FrameSender> SenderOf(WSConn& conn) { return std::make_shared<connSender>(conn); }

// ---- WorkerTunnelClient ----

// The one-slot queue of a waiting fetch.
struct WorkerTunnelClient::slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<protocol::ContentResponse> resp;
  bool closed = false;

  void Put(protocol::ContentResponse r) {
    {
      std::lock_guard lock(m);
      if (resp || closed) return;
      resp = std::move(r);
    }
    cv.notify_all();
  }
  void Shut() {
    {
      std::lock_guard lock(m);
      closed = true;
    }
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock(m);
    cv.notify_all();
  }
};

WorkerTunnelClient::WorkerTunnelClient(std::shared_ptr<FrameSender> sender, std::string bearer,
                                       std::string session_id, std::string request_id)
    : sender_(std::move(sender)),
      bearer_(std::move(bearer)),
      sessionID_(std::move(session_id)),
      requestID_(std::move(request_id)) {}

WorkerTunnelClient::~WorkerTunnelClient() = default;

base::Result<std::pair<std::string, std::string>> WorkerTunnelClient::FetchContent(const base::Context& ctx,
                                                                                   std::string_view ref,
                                                                                   std::string_view tier) {
  if (ref.empty()) return base::Fail("worker_tunnel: content_ref required");
  auto waiter = std::make_shared<slot>();
  int64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("worker_tunnel: client closed");
    seq = nextSeq_++;
    pending_[seq] = waiter;
  }
  struct unregister {
    WorkerTunnelClient* c;
    int64_t seq;
    ~unregister() {
      std::lock_guard lock(c->mu_);
      c->pending_.erase(seq);
    }
  } done{this, seq};

  protocol::ContentRequest req{.session_id = sessionID_,
                               .request_id = requestID_,
                               .content_ref = std::string(ref),
                               .tier = std::string(tier)};
  protocol::TunnelFrame frame{.protocol_version = 3,
                              .frame_type = std::string(protocol::kTunnelContentRequest),
                              .tunnel_id = bearer_,
                              .sequence = seq,
                              .encrypted = false,
                              .payload = base::json::Raw::Trusted(req.ToJSON())};
  const auto start = Clock::now();
  if (auto st = sender_->SendTunnelFrame(frame); !st) return base::WrapFail("worker_tunnel: send", st.error());

  auto hook = ctx.OnCancel([waiter] { waiter->Wake(); });
  const auto deadline = ctx.deadline();
  std::optional<protocol::ContentResponse> resp;
  {
    std::unique_lock lock(waiter->m);
    auto ready = [&] { return waiter->resp.has_value() || waiter->closed || ctx.Done(); };
    if (deadline) {
      waiter->cv.wait_until(lock, *deadline, ready);
    } else {
      waiter->cv.wait(lock, ready);
    }
    if (waiter->resp) {
      resp = std::move(waiter->resp);
    } else if (waiter->closed) {
      return base::Fail("worker_tunnel: client closed");
    }
  }
  if (!resp) return base::Fail(ctx.Err());
  if (!resp->error.empty()) return base::Fail(fmt::format("worker_tunnel: cli rejected: {}", resp->error));
  std::string data = resp->data.value_or(std::string{});
  const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  fetchCount_.fetch_add(1);
  fetchBytes_.fetch_add(static_cast<int64_t>(data.size()));
  fetchWaitSum_.fetch_add(waited);
  int64_t seen = fetchWaitMax_.load();
  while (waited > seen && !fetchWaitMax_.compare_exchange_weak(seen, waited)) {
  }
  return std::pair{std::move(data), std::move(resp->tier_actual)};
}

void WorkerTunnelClient::DeliverResponse(int64_t sequence, protocol::ContentResponse response) {
  std::shared_ptr<slot> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(sequence);
    if (it == pending_.end()) return;
    waiter = std::move(it->second);
    pending_.erase(it);
  }
  waiter->Put(std::move(response));
}

void WorkerTunnelClient::Close() {
  std::map<int64_t, std::shared_ptr<slot>> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    taken.swap(pending_);
  }
  for (auto& [seq, waiter] : taken) waiter->Shut();
}

size_t WorkerTunnelClient::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

TunnelFetchStats WorkerTunnelClient::Stats() const {
  return {.Count = fetchCount_.load(),
          .Bytes = fetchBytes_.load(),
          .WaitSumMs = fetchWaitSum_.load() / 1'000'000,
          .WaitMaxMs = fetchWaitMax_.load() / 1'000'000};
}

// ---- Fetchers ----

base::Result<std::pair<std::string, std::string>> tunnelFetcher::Get(const base::Context& ctx, std::string_view ref,
                                                                     std::string_view tier) {
  return client_->FetchContent(ctx, ref, tier);
}

std::vector<FetchResult> tunnelFetcher::GetMany(const base::Context& ctx, const std::vector<FetchRequest>& requests) {
  std::vector<FetchResult> out(requests.size());
  if (requests.empty()) return out;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < requests.size(); i = next.fetch_add(1)) {
      FetchResult& r = out[i];
      r.ContentRef = requests[i].ContentRef;
      r.Tier = requests[i].Tier;
      auto got = client_->FetchContent(ctx, r.ContentRef, r.Tier);
      if (got) {
        r.Data = std::move(got->first);
        r.TierActual = std::move(got->second);
      } else {
        r.Err = got.error();
      }
    }
  };
  // Threads are not free: a bounded pool, the calling thread one of them.
  const size_t helpers = std::min(parallel_, requests.size()) - 1;
  std::vector<std::jthread> pool;
  pool.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) pool.emplace_back(work);
  work();
  return out;
}

std::optional<std::pair<std::string, std::string>> ContentCache::get(std::string_view ref, std::string_view tier) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::pair{std::string(ref), std::string(tier)});
  if (it == entries_.end()) return std::nullopt;
  ll_.splice(ll_.begin(), ll_, it->second);
  return std::pair{it->second->data, it->second->tierActual};
}

void ContentCache::put(std::string_view ref, std::string_view tier, std::string data, std::string tier_actual) {
  std::lock_guard lock(mu_);
  auto key = std::pair{std::string(ref), std::string(tier)};
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second->data = std::move(data);
    it->second->tierActual = std::move(tier_actual);
    ll_.splice(ll_.begin(), ll_, it->second);
    return;
  }
  ll_.push_front(lruEntry{key.first, key.second, std::move(data), std::move(tier_actual)});
  entries_.emplace(std::move(key), ll_.begin());
  while (ll_.size() > max_) {
    entries_.erase(std::pair{ll_.back().ref, ll_.back().tier});
    ll_.pop_back();
  }
}

size_t ContentCache::Len() const {
  std::lock_guard lock(mu_);
  return ll_.size();
}

base::Result<std::pair<std::string, std::string>> cachingFetcher::Get(const base::Context& ctx, std::string_view ref,
                                                                      std::string_view tier) {
  if (cache_) {
    if (auto hit = cache_->get(ref, tier)) return *hit;
  }
  auto got = inner_->Get(ctx, ref, tier);
  if (got && !got->first.empty() && cache_) cache_->put(ref, tier, got->first, got->second);
  return got;
}

std::vector<FetchResult> cachingFetcher::GetMany(const base::Context& ctx, const std::vector<FetchRequest>& requests) {
  std::vector<FetchResult> out(requests.size());
  std::vector<FetchRequest> misses;
  std::vector<size_t> where;
  for (size_t i = 0; i < requests.size(); ++i) {
    out[i].ContentRef = requests[i].ContentRef;
    out[i].Tier = requests[i].Tier;
    std::optional<std::pair<std::string, std::string>> hit;
    if (cache_) hit = cache_->get(requests[i].ContentRef, requests[i].Tier);
    if (hit) {
      out[i].Data = std::move(hit->first);
      out[i].TierActual = std::move(hit->second);
    } else {
      misses.push_back(requests[i]);
      where.push_back(i);
    }
  }
  if (misses.empty()) return out;
  std::vector<FetchResult> got = inner_->GetMany(ctx, misses);
  for (size_t j = 0; j < where.size(); ++j) {
    FetchResult& r = out[where[j]];
    if (j >= got.size()) {
      // An inner fetcher that answered short must not leave a hole that
      // reads as empty content.
      r.Err = base::Error("fetcher returned no result");
      continue;
    }
    r.TierActual = std::move(got[j].TierActual);
    r.Data = std::move(got[j].Data);
    r.Err = std::move(got[j].Err);
    if (!r.Err && !r.Data.empty() && cache_) cache_->put(r.ContentRef, r.Tier, r.Data, r.TierActual);
  }
  return out;
}

// ---- Tiers ----

namespace {

constexpr std::string_view kFull = "full";

class fullTierPolicy final : public TierPolicy {
 public:
  std::string TierFor(int64_t, int64_t, const std::string&) override { return std::string(kFull); }
};

class pressureAwareTierPolicy final : public TierPolicy {
 public:
  explicit pressureAwareTierPolicy(PressureTier pressure) : pressure_(std::move(pressure)) {}
  std::string TierFor(int64_t index, int64_t count, const std::string&) override {
    if (index >= count - 2) return std::string(kFull);
    if (pressure_ == "medium") return "extracted";
    if (pressure_ == "high") return "summary";
    if (pressure_ == "critical") return "breadcrumb";
    return std::string(kFull);
  }

 private:
  PressureTier pressure_;
};

class frozenTierPolicy final : public TierPolicy {
 public:
  frozenTierPolicy(std::shared_ptr<TierPolicy> base, std::shared_ptr<ServedTierMemory> mem, PressureTier pressure,
                   std::string req_id)
      : base_(std::move(base)), mem_(std::move(mem)), pressure_(std::move(pressure)), reqID_(std::move(req_id)) {}

  std::string TierFor(int64_t index, int64_t count, const std::string& key) override {
    std::string tier = base_->TierFor(index, count, key);
    if (key.empty()) return tier;
    if (auto seen = mem_->recall(key)) {
      if (!(*seen == kFull && pressure_ == "critical" && tier != kFull)) return *seen;
      logx::Printf("[tier-freeze] {}: budget-forced one-way break for {} (full→{} under critical pressure)", reqID_,
                   key, tier);
    }
    mem_->remember(key, tier);
    return tier;
  }

 private:
  std::shared_ptr<TierPolicy> base_;
  std::shared_ptr<ServedTierMemory> mem_;
  PressureTier pressure_;
  std::string reqID_;
};

struct resolveTarget {
  size_t exIdx = 0, msgIdx = 0, cbIdx = 0;
  std::string ref;
  bool intoData = false;
  std::string tier;
};

}  // namespace

std::optional<std::string> ServedTierMemory::recall(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = served_.find(key);
  if (it == served_.end()) return std::nullopt;
  return it->second;
}

void ServedTierMemory::remember(const std::string& key, const std::string& tier) {
  std::lock_guard lock(mu_);
  served_[key] = tier;
}

std::shared_ptr<ServedTierMemory> NewServedTierMemory() { return std::make_shared<ServedTierMemory>(); }

PressureEstimate EstimatePressure(int64_t context_size, const protocol::RequestEnvelope& env) {
  int64_t bytes = 0;
  for (const auto& s : env.system_prompt.sections) bytes += static_cast<int64_t>(s.content.size());
  for (const auto& ex : env.exchanges) {
    for (const auto& m : ex.messages) {
      for (const auto& b : m.content) {
        if (b.type == "text" || b.type == "thinking" || b.type == "composited") {
          bytes += static_cast<int64_t>(b.text.size());
        } else if (b.type == "tool_invocation") {
          bytes += static_cast<int64_t>(b.arguments.text().size());
        }
      }
    }
  }
  const int64_t tools = !env.tools.active_set.empty() ? static_cast<int64_t>(env.tools.active_set.size())
                                                      : static_cast<int64_t>(env.tools.catalogue.size());
  PressureEstimate p;
  p.EstimatedTokens = (bytes + 200 * tools) / 4;
  p.ContextSize = std::max<int64_t>(context_size, 1);
  p.Ratio = static_cast<double>(p.EstimatedTokens) / static_cast<double>(p.ContextSize);
  p.Tier = p.Ratio >= 0.9 ? "critical" : p.Ratio >= 0.75 ? "high" : p.Ratio >= 0.5 ? "medium" : "low";
  return p;
}

std::shared_ptr<TierPolicy> FrozenTierPolicy(int64_t context_size, std::shared_ptr<ServedTierMemory> memory,
                                             const protocol::RequestEnvelope& env) {
  if (context_size <= 0) return std::make_shared<fullTierPolicy>();
  PressureTier tier = EstimatePressure(context_size, env).Tier;
  auto base = std::make_shared<pressureAwareTierPolicy>(tier);
  if (!memory) return base;
  return std::make_shared<frozenTierPolicy>(std::move(base), std::move(memory), tier, env.request_id);
}

base::Result<protocol::RequestEnvelope> ResolveToolOutputRefsWithPolicy(const base::Context& ctx,
                                                                       ContentFetcher* fetcher, TierPolicy* policy,
                                                                       const protocol::RequestEnvelope& env) {
  if (fetcher == nullptr) return env;
  fullTierPolicy full;
  if (policy == nullptr) policy = &full;
  std::vector<resolveTarget> targets;
  const int64_t count = static_cast<int64_t>(env.exchanges.size());
  for (size_t e = 0; e < env.exchanges.size(); ++e) {
    const auto& msgs = env.exchanges[e].messages;
    for (size_t m = 0; m < msgs.size(); ++m) {
      for (size_t c = 0; c < msgs[m].content.size(); ++c) {
        const auto& b = msgs[m].content[c];
        if (b.content_ref.empty()) continue;
        if (b.type == "text" && b.text.empty() && msgs[m].role == "tool_output") {
          targets.push_back({e, m, c, b.content_ref, false,
                             policy->TierFor(static_cast<int64_t>(e), count, msgs[m].invocation_id)});
        } else if ((b.type == "image" || b.type == "document") && b.data.empty()) {
          targets.push_back({e, m, c, b.content_ref, true, std::string(kFull)});
        }
      }
    }
  }
  if (targets.empty()) return env;
  std::vector<FetchRequest> reqs;
  reqs.reserve(targets.size());
  for (const auto& t : targets) reqs.push_back({t.ref, t.tier});
  std::vector<FetchResult> results = fetcher->GetMany(ctx, reqs);
  if (results.size() != reqs.size()) {
    return base::Fail(
        fmt::format("curation: fetcher returned {} results for {} requests", results.size(), reqs.size()));
  }
  std::vector<std::string> failures;
  for (const auto& r : results) {
    if (r.Err) failures.push_back(fmt::format("content_ref {}: {}", r.ContentRef, r.Err->message()));
  }
  if (!failures.empty()) {
    return base::Fail(fmt::format("curation: fetch failed for {} content_ref(s): {}", failures.size(),
                                  fmt::join(failures, "\n")));
  }
  protocol::RequestEnvelope out = env;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto& b = out.exchanges[targets[i].exIdx].messages[targets[i].msgIdx].content[targets[i].cbIdx];
    (targets[i].intoData ? b.data : b.text) = std::move(results[i].Data);
  }
  return out;
}

// ---- Per-session memories of the connection ----

std::shared_ptr<ContentCache> WSConn::contentCacheFor(const std::string& session_id) {
  if (session_id.empty()) return nullptr;
  std::lock_guard lock(sessionMu_);
  auto& entry = sessionLocked(session_id);
  if (!entry.cache) entry.cache = std::make_shared<ContentCache>();
  return entry.cache;
}

std::shared_ptr<ServedTierMemory> WSConn::servedTierMemoryFor(const std::string& session_id) {
  if (session_id.empty()) return nullptr;
  std::lock_guard lock(sessionMu_);
  auto& entry = sessionLocked(session_id);
  if (!entry.tiers) entry.tiers = NewServedTierMemory();
  return entry.tiers;
}

}  // namespace vornami::serve
