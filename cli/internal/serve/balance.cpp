#include "serve/wsconn.h"

namespace vornami::serve {

void WSConn::seedBalance(const WSBalanceSnapshot& snap) {
  std::unique_lock lock(statusMu_);
  cachedBal_ = CachedBalance{.TokensServed = snap.tokens_served,
                             .TokensSelfServed = snap.tokens_self_served,
                             .TokensConsumed = snap.tokens_consumed,
                             .Balance = snap.balance,
                             .UpdatedAt = std::chrono::system_clock::now()};
  // Under the lock on purpose: callbacks arrive one at a time, in order.
  if (OnBalanceUpdate) OnBalanceUpdate(*cachedBal_);
}

void WSConn::handleStatusUpdate(const WSInboundMsg& msg) {
  if (!msg.status_update) return;
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(statusMu_);
  if (const auto& b = msg.status_update->balance) {
    cachedBal_ = CachedBalance{.TokensServed = b->tokens_served,
                               .TokensSelfServed = b->tokens_self_served,
                               .TokensConsumed = b->tokens_consumed,
                               .Balance = b->balance,
                               .UpdatedAt = now};
    if (OnBalanceUpdate) OnBalanceUpdate(*cachedBal_);
  }
  if (const auto& n = msg.status_update->network) {
    cachedNet_ = CachedNetwork{.OnlineNodes = n->online_nodes, .TotalCapacity = n->total_capacity, .UpdatedAt = now};
  }
}

void WSConn::addServedTokens(int64_t n) {
  std::unique_lock lock(statusMu_);
  if (!cachedBal_) return;
  cachedBal_->TokensServed += n;
  cachedBal_->Balance += n;
  cachedBal_->UpdatedAt = std::chrono::system_clock::now();
  if (OnBalanceUpdate) OnBalanceUpdate(*cachedBal_);
}

std::optional<CachedBalance> WSConn::GetCachedBalance() const {
  std::shared_lock lock(statusMu_);
  return cachedBal_;
}

std::optional<CachedNetwork> WSConn::GetCachedNetwork() const {
  std::shared_lock lock(statusMu_);
  return cachedNet_;
}

}  // namespace vornami::serve
