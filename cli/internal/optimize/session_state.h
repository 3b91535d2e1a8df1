// What the optimizer and the web tools remember between the requests of a
// session: the shadow store, the content layers the network provided, the
// web caches, and the last request body (to measure how much of the prompt
// prefix stayed unchanged, which lets the model server reuse its cache).
//
// Lock order: shadow store before layer cache; session state before layer
// cache. Nothing takes the state's lock while holding the cache's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "optimize/config.h"
#include "optimize/content_layer.h"
#include "optimize/pipeline.h"
#include "optimize/profiles.h"
#include "optimize/shadow.h"
#include "protocol/envelope.h"

namespace vornami::optimize {

struct ServedFetch {
  std::string ContentRef;  // where the fetched page was stored
  int64_t Bytes = 0;
};

// Threads: shared by the requests of one session; mu_ guards layers_.
class SessionLayerCache {
 public:
  // Adds the network's layers; a tier name already stored is never replaced.
  void Merge(const std::vector<protocol::ContentLayer>& layers);
  // A new map of the layers; null when the cache is empty.
  ContentLayersRef GetLayers() const;
  int64_t Count() const;
  // A layer for the reference holds a "summary" or "breadcrumb" tier
  // (revoked or not).
  bool HasSummaryOrBreadcrumb(std::string_view content_ref) const;

 private:
  mutable std::mutex mu_;
  ContentLayerMap layers_;
  // Size of layers_, readable without the lock: the shadow store asks the
  // checker about every entry while it looks for one to evict, and the cache
  // is usually empty.
  std::atomic<int64_t> count_{0};
};

// Threads: shared by the requests of one session; mu_ guards the last body
// and the web caches (Shadow and LayerCache lock themselves).
class SessionState {
 public:
  // A fresh shadow store of `shadow_cap_mb` MiB whose entries may be evicted
  // only once the layer cache covers them (or when the cap forces it).
  explicit SessionState(int64_t shadow_cap_mb);

  const std::shared_ptr<ShadowStore> Shadow;
  const std::shared_ptr<SessionLayerCache> LayerCache;

  std::optional<std::string> FetchDead(std::string_view url) const;
  void RecordFetchDead(std::string_view url, std::string_view reason);
  std::optional<std::string> WebResult(std::string_view key) const;
  void PutWebResult(std::string_view key, std::string_view text);
  std::optional<ServedFetch> FetchServed(std::string_view url) const;
  // The first record of a URL wins.
  void RecordFetchServed(std::string_view url, std::string_view content_ref, int64_t bytes);

  // Attaches the shadow store (when shadowing is on) and hands the session's
  // content layers to the settings.
  void PreparePipeline(Pipeline& pipeline, OptimizeConfig& cfg);

  // Share of the previously measured body that the new one keeps as its
  // prefix (0 when either is empty); remembers the new body.
  double MeasurePrefixPreservation(std::string_view body);

 private:
  mutable std::mutex mu_;
  std::string last_body_;
  std::map<std::string, std::string, std::less<>> dead_urls_;
  std::map<std::string, std::string, std::less<>> web_results_;
  std::map<std::string, ServedFetch, std::less<>> served_;
};

std::shared_ptr<SessionState> NewSessionState(int64_t shadow_cap_mb);

struct SessionPipeline {
  std::unique_ptr<Pipeline> pipeline;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<OptimizeConfig> config;  // the pipeline's own copy
};

// Copies the settings (the built-in ones when null), applies the profile when
// given, builds the pipeline (without a shadow store) and a new state.
SessionPipeline BuildSessionPipeline(const ModelProfile* profile, const OptimizeConfig* settings);

}  // namespace vornami::optimize
