// Content layers: smaller precomputed versions (tiers) of offloaded content
// that the network may provide, keyed by content reference. The settings and
// the request context share one map by reference.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "protocol/envelope.h"

namespace vornami::optimize {

struct StoredContentTier {
  std::string Name{};                   // "name"
  base::json::Raw Body{};             // "body"; summary and breadcrumb hold a JSON string
  protocol::TierConfidence Confidence{};  // "confidence"; all zero when none was given
  bool Revoked = false;               // "revoked"

  void ToJSON(base::json::Writer& w) const;
  static base::Result<StoredContentTier> FromJSON(std::string_view text);
};

struct StoredContentLayer {
  std::string ContentRef{};                          // "content_ref"
  std::map<std::string, StoredContentTier> Tiers{};  // "tiers"; "extracted", "summary", "breadcrumb"

  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;
  static base::Result<StoredContentLayer> FromJSON(std::string_view text);
};

using ContentLayerMap = std::map<std::string, StoredContentLayer, std::less<>>;
// Shared by reference between a settings record, its copies and the request
// context; null means no layers.
using ContentLayersRef = std::shared_ptr<ContentLayerMap>;

}  // namespace vornami::optimize
