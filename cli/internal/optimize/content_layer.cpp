/*
 * Writes content layers and their tiers as JSON and reads them back. Each layer nests its tiers as
 * an object keyed by tier name, so the layer functions call the tier functions for every entry.
 * Reading skips null members and unknown keys, leaving the defaults in place, and stops at the
 * first value that fails to decode, returning that error in place of a partial record.
 */
#include "optimize/content_layer.h"

#include <utility>

namespace vornami::optimize {

namespace json = base::json;

void StoredContentTier::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("body", Body);
  w.Key("confidence");
  Confidence.ToJSON(w);
  w.Field("revoked", Revoked);
  w.EndObject();
}

base::Result<StoredContentTier> StoredContentTier::FromJSON(std::string_view text) {
  auto obj = json::ScanObject(text);
  if (!obj) return std::unexpected(obj.error());
  StoredContentTier t;
  for (const auto& [key, raw] : *obj) {
    if (raw.IsNull()) continue;
    if (key == "name") {
      auto v = json::DecodeString(raw.text());
      if (!v) return std::unexpected(v.error());
      t.Name = std::move(*v);
    } else if (key == "body") {
      // Kept as the JSON it was found as, with no check of its kind here.
      t.Body = raw;
    } else if (key == "confidence") {
      auto v = protocol::TierConfidence::FromJSON(raw.text());
      if (!v) return std::unexpected(v.error());
      t.Confidence = std::move(*v);
    } else if (key == "revoked") {
      auto v = json::DecodeBool(raw.text());
      if (!v) return std::unexpected(v.error());
      t.Revoked = *v;
    }
  }
  return t;
}

void StoredContentLayer::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("content_ref", ContentRef);
  w.Key("tiers");
  w.BeginObject();
  // The map iterates in name order, so equal layers give the same text whatever order their tiers
  // were added in.
  for (const auto& [name, tier] : Tiers) {
    w.Key(name);
    tier.ToJSON(w);
  }
  w.EndObject();
  w.EndObject();
}

std::string StoredContentLayer::ToJSON() const {
  json::Writer w;
  ToJSON(w);
  return w.Take();
}

base::Result<StoredContentLayer> StoredContentLayer::FromJSON(std::string_view text) {
  auto obj = json::ScanObject(text);
  if (!obj) return std::unexpected(obj.error());
  StoredContentLayer l;
  for (const auto& [key, raw] : *obj) {
    if (raw.IsNull()) continue;
    if (key == "content_ref") {
      auto v = json::DecodeString(raw.text());
      if (!v) return std::unexpected(v.error());
      l.ContentRef = std::move(*v);
    } else if (key == "tiers") {
      auto tiers = json::ScanObject(raw);
      if (!tiers) return std::unexpected(tiers.error());
      for (const auto& [name, tier_raw] : *tiers) {
        auto t = StoredContentTier::FromJSON(tier_raw.text());
        if (!t) return std::unexpected(t.error());
        // The map key is the member name, while the tier's own Name comes from inside its object.
        // emplace keeps the first entry for a name.
        l.Tiers.emplace(name, std::move(*t));
      }
    }
  }
  return l;
}

}  // namespace vornami::optimize
