/*
 * Holds what one session remembers and connects it to a request pipeline. Layers merged into the
 * cache serve two readers: the shadow store asks through a callback whether an entry is covered
 * before evicting it, and PreparePipeline copies them into the settings. BuildSessionPipeline
 * creates pipeline and state but does not join them, so PreparePipeline has to run before a
 * request that should see the store or the layers. Calling it again picks up layers merged since.
 */
#include "optimize/session_state.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "logx/logx.h"

namespace vornami::optimize {

namespace {
// Used when the settings give a cap of zero or less.
constexpr int64_t kDefaultShadowCapMB = 10;
}  // namespace

void SessionLayerCache::Merge(const std::vector<protocol::ContentLayer>& layers) {
  if (layers.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& layer : layers) {
    // A reference seen before keeps its layer and only gains tiers. Merging "extracted" for cr_a,
    // then "extracted" and "summary", leaves the first "extracted" body next to the new "summary".
    auto [it, created] = layers_.try_emplace(layer.content_ref);
    if (created) it->second.ContentRef = layer.content_ref;
    for (const auto& [name, tier] : layer.tiers) {
      if (it->second.Tiers.contains(name)) continue;
      it->second.Tiers.emplace(name, StoredContentTier{
                                         .Name = name,
                                         .Body = tier.body,
                                         .Confidence = tier.confidence.value_or(protocol::TierConfidence{}),
                                         .Revoked = tier.revoked,
                                     });
    }
  }
  // Stored while mu_ is still held, so the count cannot fall out of step with the map. No method
  // here removes a layer, so it never goes back to zero.
  count_.store(static_cast<int64_t>(layers_.size()), std::memory_order_release);
}

ContentLayersRef SessionLayerCache::GetLayers() const {
  std::lock_guard lock(mu_);
  if (layers_.empty()) return nullptr;
  // Copied under the lock: the caller reads its map without locking, and a later Merge does not
  // change it.
  return std::make_shared<ContentLayerMap>(layers_);
}

int64_t SessionLayerCache::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(layers_.size());
}

bool SessionLayerCache::HasSummaryOrBreadcrumb(std::string_view content_ref) const {
  // A Merge still in progress may be missed here; the answer is then the one that held just before
  // it.
  if (count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  auto it = layers_.find(content_ref);
  if (it == layers_.end()) return false;
  return it->second.Tiers.contains("summary") || it->second.Tiers.contains("breadcrumb");
}

SessionState::SessionState(int64_t shadow_cap_mb)
    : Shadow(NewShadowStore(shadow_cap_mb)), LayerCache(std::make_shared<SessionLayerCache>()) {
  // The checker holds the cache, not the state: the store may outlive it.
  Shadow->SetLayerChecker([cache = LayerCache](std::string_view ref) {
    return cache->HasSummaryOrBreadcrumb(ref);
  });
}

std::shared_ptr<SessionState> NewSessionState(int64_t shadow_cap_mb) {
  return std::make_shared<SessionState>(shadow_cap_mb);
}

std::optional<std::string> SessionState::FetchDead(std::string_view url) const {
  std::lock_guard lock(mu_);
  auto it = dead_urls_.find(url);
  if (it == dead_urls_.end()) return std::nullopt;
  return it->second;
}

void SessionState::RecordFetchDead(std::string_view url, std::string_view reason) {
  if (url.empty()) return;
  std::lock_guard lock(mu_);
  // The latest reason replaces the earlier one, whereas RecordFetchServed keeps its first record.
  dead_urls_.insert_or_assign(std::string(url), std::string(reason));
}

std::optional<std::string> SessionState::WebResult(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = web_results_.find(key);
  if (it == web_results_.end()) return std::nullopt;
  return it->second;
}

void SessionState::PutWebResult(std::string_view key, std::string_view text) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  web_results_.insert_or_assign(std::string(key), std::string(text));
}

std::optional<ServedFetch> SessionState::FetchServed(std::string_view url) const {
  std::lock_guard lock(mu_);
  auto it = served_.find(url);
  if (it == served_.end()) return std::nullopt;
  return it->second;
}

void SessionState::RecordFetchServed(std::string_view url, std::string_view content_ref,
                                     int64_t bytes) {
  if (url.empty()) return;
  std::lock_guard lock(mu_);
  served_.try_emplace(std::string(url),
                      ServedFetch{.ContentRef = std::string(content_ref), .Bytes = bytes});
}

void SessionState::PreparePipeline(Pipeline& pipeline, OptimizeConfig& cfg) {
  if (cfg.ContextShadowEnabled) pipeline.Shadow = Shadow;
  ContentLayersRef layers;
  {
    std::lock_guard lock(mu_);
    layers = LayerCache->GetLayers();
  }
  if (layers && !layers->empty()) {
    // This is a snapshot. When the cache is empty, both layer settings stay as the caller had
    // them.
    cfg.ContentLayers = std::move(layers);
    cfg.CompositorEnabled = true;
  }
}

namespace {

// The length of the longest common beginning of a and b. Bodies share most
// of their bytes, so whole blocks are compared first.
size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // With 10000-byte bodies that first differ at 4160, one 4096 block matches, then one 64 block
  // brings i to 4160, and the byte loop stops there at once. i never passes n, so n - i cannot
  // wrap.
  for (size_t block : {size_t{4096}, size_t{64}}) {
    while (n - i >= block && std::memcmp(a.data() + i, b.data() + i, block) == 0) i += block;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

double SessionState::MeasurePrefixPreservation(std::string_view body) {
  // Held from the comparison to the replacement, so concurrent requests each measure against a
  // complete earlier body.
  std::lock_guard lock(mu_);
  double result = 0;
  if (!body.empty() && !last_body_.empty()) {
    // The divisor is the old length, so text appended to an unchanged body still gives 1, while
    // keeping 600 of 800 bytes gives 0.75.
    result = static_cast<double>(CommonPrefix(body, last_body_)) / static_cast<double>(last_body_.size());
  }
  // An empty body is remembered too, which makes the next call return 0.
  last_body_.assign(body);
  return result;
}

SessionPipeline BuildSessionPipeline(const ModelProfile* profile, const OptimizeConfig* settings) {
  auto cfg = std::make_shared<OptimizeConfig>(settings != nullptr ? *settings
                                                                   : DefaultOptimizeConfig());
  // Applied before the pipeline and the store are built, so both start from the adjusted values.
  if (profile != nullptr) ApplyProfile(*cfg, *profile, /*estimates=*/true);
  SessionPipeline out;
  out.pipeline = NewPipeline(cfg);
  out.state = NewSessionState(cfg->ContextShadowMaxMB > 0 ? cfg->ContextShadowMaxMB
                                                          : kDefaultShadowCapMB);
  // The same object the pipeline was given, so passing it to PreparePipeline changes the settings
  // that pipeline runs with.
  out.config = cfg;
  if (profile != nullptr) {
    logx::Debugf("[session] created pipeline: model={} budget={} bpt={:.1f} overhead={} compositor={}",
                 profile->NamePattern, cfg->ContextMaxTokens, cfg->BytesPerToken,
                 cfg->TemplateOverhead, cfg->CompositorEnabled);
  }
  return out;
}

}  // namespace vornami::optimize
